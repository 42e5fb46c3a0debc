#include "tovra/bluez_rig/logind.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

extern char** environ;

#ifndef TOVRA_LOGIND_STANDIN
#error "TOVRA_LOGIND_STANDIN must name logind_standin.py"
#endif

namespace tovra::bluez_rig {

using namespace std::chrono_literals;

std::expected<std::unique_ptr<Logind>, std::string> Logind::start(bool own_bus) {
    std::unique_ptr<Logind> logind(new Logind());
    // With own_bus false no bus is started, and the connection below goes to whichever system bus
    // is exported at that time.
    if (own_bus) {
        auto bus = dbus::testing::PrivateBus::start();
        if (!bus) return std::unexpected(bus.error());
        logind->bus_ = std::move(*bus);
    }

    int in[2];
    // O_CLOEXEC keeps both ends from leaking into other children. The dup2 action gives the
    // spawned script only the read end, as its fd 0.
    if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"),
                               const_cast<char*>(TOVRA_LOGIND_STANDIN), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, "/usr/bin/python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    if (rc != 0) {
        ::close(in[1]);
        return std::unexpected("cannot start the logind stand-in");
    }
    // From here on, any early return destroys logind, and its destructor closes the pipe and reaps
    // the child.
    logind->pid_ = pid;
    logind->stdin_fd_ = in[1];

    auto conn = dbus::Connection::system();
    if (!conn) return std::unexpected(conn.error().text());
    logind->conn_ = std::move(*conn);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!logind->conn_->name_owner("org.freedesktop.login1")) {
        if (std::chrono::steady_clock::now() > deadline)
            return std::unexpected("the logind stand-in did not start");
        std::this_thread::sleep_for(20ms);
    }
    return logind;
}

Logind::~Logind() {
    // The connection is dropped before the child is ended and before the bus goes away.
    conn_.reset();
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    if (pid_ > 0) {
        int status = 0;
        // Closing stdin is the first request to exit. The child gets up to 250 polls of 20 ms,
        // about 5 s, to exit, and is then killed with SIGKILL and reaped.
        for (int i = 0; i < 250 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(20ms);
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    // The private bus, if any, is dropped last, after nothing uses it any more.
    bus_.reset();
}

std::vector<Inhibitor> Logind::inhibitors() {
    auto call = dbus::Message::method_call("org.freedesktop.login1", "/org/freedesktop/login1",
                                           "org.freedesktop.login1.Manager", "ListInhibitors");
    auto reply = conn_->call(std::move(call), 10s);
    if (!reply) throw std::runtime_error("ListInhibitors: " + reply.error().text());
    std::vector<Inhibitor> out;
    const auto args = reply->args();
    // Each array item of the first reply argument is a struct whose first four string fields fill
    // what, who, why and mode in that order.
    for (const auto& item : args.at(0).get_if<dbus::Array>()->items) {
        const auto& f = item.get_if<dbus::Struct>()->fields;
        out.push_back({*f.at(0).as_string(), *f.at(1).as_string(), *f.at(2).as_string(),
                       *f.at(3).as_string()});
    }
    return out;
}

std::expected<void, std::string> Logind::refuse_inhibit() {
    auto call = dbus::Message::method_call("org.freedesktop.login1", "/org/freedesktop/login1",
                                           "org.freedesktop.DBus.Mock", "AddMethod");
    // Redefines Inhibit through the mock's AddMethod with four string arguments and a
    // file-descriptor result. The new body raises an AccessDenied D-Bus error on every later call.
    call << std::string("org.freedesktop.login1.Manager") << std::string("Inhibit")
         << std::string("ssss") << std::string("h")
         << std::string(
                "raise dbus.exceptions.DBusException('Permission denied', "
                "name='org.freedesktop.DBus.Error.AccessDenied')");
    auto reply = conn_->call(std::move(call), 10s);
    if (!reply) return std::unexpected("AddMethod: " + reply.error().text());
    return {};
}

bool Logind::wait_inhibitors(const std::function<bool(const std::vector<Inhibitor>&)>& pred,
                             std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Each poll is a full ListInhibitors call, which throws on a D-Bus failure rather than
    // returning false.
    while (!pred(inhibitors())) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace tovra::bluez_rig
