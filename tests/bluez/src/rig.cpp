#include "tovra/bluez_rig/rig.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

extern char** environ;

#ifndef TOVRA_FAKE_BLUEZ
#error "TOVRA_FAKE_BLUEZ must name fake_bluez.py"
#endif

namespace tovra::bluez_rig {

using namespace std::chrono_literals;
using dbus::Value;

std::expected<std::unique_ptr<Rig>, std::string> Rig::start() {
    std::unique_ptr<Rig> rig(new Rig());
    auto bus = dbus::testing::PrivateBus::start();
    if (!bus) return std::unexpected(bus.error());
    rig->bus_ = std::move(*bus);

    // The service ends when its standard input closes, so it never outlives the test.
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only the read end becomes the child's stdin. The write end stays here, so closing it ends
    // the service.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"),
                               const_cast<char*>(TOVRA_FAKE_BLUEZ), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, "/usr/bin/python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    if (rc != 0) {
        ::close(in[1]);
        return std::unexpected("cannot start the stand-in Bluetooth service");
    }
    // After this point early returns destroy rig, and its destructor reaps the spawned service.
    rig->pid_ = pid;
    rig->stdin_fd_ = in[1];

    auto conn = dbus::Connection::system();
    if (!conn) return std::unexpected(conn.error().text());
    rig->control_ = std::move(*conn);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // Polls every 20 ms, for up to 20 s, until the service owns org.bluez.
    while (!rig->control_->name_owner("org.bluez")) {
        if (std::chrono::steady_clock::now() > deadline)
            return std::unexpected("the stand-in Bluetooth service did not start");
        std::this_thread::sleep_for(20ms);
    }
    return rig;
}

Rig::~Rig() {
    control_.reset();
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    if (pid_ > 0) {
        int status = 0;
        // The service gets up to 100 polls of 20 ms, about 2 s, after its stdin closes, and is
        // then killed with SIGKILL and reaped.
        for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(20ms);
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
}

dbus::Result<dbus::Message> Rig::control(const std::string& method, std::vector<Value> args) {
    auto msg = dbus::Message::method_call("org.bluez", "/com/tovra/FakeBluez",
                                          "com.tovra.FakeBluez", method);
    for (const auto& a : args) msg.append(a);
    auto reply = control_->call(std::move(msg), 10s);
    // A failed call throws, so the Result returned always holds a reply. This is why the callers
    // below dereference it directly.
    if (!reply) throw std::runtime_error("rig " + method + ": " + reply.error().text());
    return reply;
}

void Rig::add_adapter(const std::string& name, bool powered) {
    control("AddAdapter", {Value(name), Value(powered)});
}
void Rig::set_powered(const std::string& name, bool powered) {
    control("SetPowered", {Value(name), Value(powered)});
}
void Rig::remove_adapter(const std::string& name) {
    control("RemoveAdapter", {Value(name)});
}

void Rig::add_device(const std::string& adapter, const std::string& address, const DeviceProps& p) {
    // Paired, Alias and Connected are always sent. Name is added only when set, which leaves the
    // device without a Name property otherwise.
    std::vector<std::pair<std::string, Value>> props = {{"Paired", Value(p.paired_)},
                                                        {"Alias", Value(p.alias_)},
                                                        {"Connected", Value(p.connected_)}};
    if (p.name_) props.emplace_back("Name", Value(*p.name_));
    control("AddDevice", {Value(adapter), Value(address), Value::string_dict(std::move(props))});
}

void Rig::set_mode(const std::string& address, const std::string& uuid, const std::string& mode) {
    control("SetMode", {Value(address), Value(uuid), Value(mode)});
}

void Rig::set_simulator(const std::string& address, const std::vector<std::string>& argv) {
    // Each argument becomes a string value in an "as" array. An empty argv sends an empty array.
    std::vector<Value> items(argv.begin(), argv.end());
    control("SetSimulator", {Value(address), Value::array("s", std::move(items))});
}

void Rig::fail_calls(const std::string& method, std::uint32_t answered, const std::string& name,
                     const std::string& message) {
    control("FailCalls", {Value(method), Value(answered), Value(name), Value(message)});
}

namespace {
std::vector<std::string> strings(const dbus::Message& reply) {
    std::vector<std::string> out;
    auto args = reply.args();
    // The first reply argument is read as an array of strings.
    for (const auto& v : args.at(0).get_if<dbus::Array>()->items) out.push_back(*v.as_string());
    return out;
}
}  // namespace

std::vector<std::string> Rig::events() {
    return strings(*control("Events", {}));
}
std::vector<std::string> Rig::profiles() {
    return strings(*control("Profiles", {Value("")}));
}

std::vector<std::uint8_t> Rig::headset_received(const std::string& address) {
    auto args = control("HeadsetReceived", {Value(address)})->args();
    std::vector<std::uint8_t> out;
    // The first reply argument is read as an array of bytes, copied in order.
    for (const auto& v : args.at(0).get_if<dbus::Array>()->items)
        out.push_back(*v.get_if<std::uint8_t>());
    return out;
}

void Rig::headset_send(const std::string& address, std::uint32_t count) {
    control("HeadsetSend", {Value(address), Value(count)});
}

bool Rig::headset_closed(const std::string& address) {
    auto args = control("HeadsetClosed", {Value(address)})->args();
    return *args.at(0).as_bool();
}

void Rig::headset_hang_up(const std::string& address) {
    control("HeadsetHangUp", {Value(address)});
}

}  // namespace tovra::bluez_rig
