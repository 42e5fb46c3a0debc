/*
 * Runs a private dbus-daemon for tests. It writes a configuration with an all-allowing policy into
 * a fresh temporary directory, spawns the daemon, and reads the daemon's address from a pipe. It
 * then points DBUS_SYSTEM_BUS_ADDRESS at that address and saves any earlier value. The destructor
 * stops and reaps the daemon, restores or unsets the variable, and removes the directory.
 */
#include "tovra/dbus/private_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

// The daemon gets the current environment through posix_spawnp.
extern char** environ;

namespace tovra::dbus::testing {

namespace {

// The @SOCKET@ placeholder is replaced with a socket path inside the temporary directory before
// the file is written.
const char* daemon_config =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow send_type="signal"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
)";

}  // namespace

std::expected<std::unique_ptr<PrivateBus>, std::string> PrivateBus::start() {
    // The object is owned from the start, so every early return runs the destructor, which removes
    // the temporary directory.
    std::unique_ptr<PrivateBus> bus(new PrivateBus());
    char tmpl[] = "/tmp/tovra-bus-XXXXXX";
    if (!::mkdtemp(tmpl)) return std::unexpected("mkdtemp failed");
    bus->dir_ = tmpl;
    std::string socket = bus->dir_ + "/system_bus_socket";
    std::string config = daemon_config;
    // 8 is the length of "@SOCKET@".
    config.replace(config.find("@SOCKET@"), 8, socket);
    std::string config_path = bus->dir_ + "/bus.conf";
    std::ofstream(config_path) << config;

    int pipefd[2];
    // O_CLOEXEC keeps both pipe ends out of the child. The dup2 onto descriptor 3 makes a copy
    // without that flag, so the daemon can print to it.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 3);
    std::string config_arg = "--config-file=" + config_path;
    std::vector<char*> argv = {
        const_cast<char*>("dbus-daemon"),       config_arg.data(),
        const_cast<char*>("--nofork"),          const_cast<char*>("--nopidfile"),
        const_cast<char*>("--print-address=3"), nullptr};
    // posix_spawnp looks up dbus-daemon on PATH.
    int rc = ::posix_spawnp(&bus->pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipefd[1]);
    if (rc != 0) {
        ::close(pipefd[0]);
        // Resetting the pid keeps the destructor from signalling a process that was never started.
        bus->pid_ = -1;
        return std::unexpected("cannot start dbus-daemon");
    }
    // The daemon prints its address once it listens.
    std::string line;
    pollfd p{pipefd[0], POLLIN, 0};
    // Reads until a full line has arrived. Each wait lasts at most 10 seconds, and a timeout, an
    // error or end of file ends the loop.
    while (line.find('\n') == std::string::npos) {
        if (::poll(&p, 1, 10000) <= 0) break;
        char buf[256];
        auto n = ::read(pipefd[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipefd[0]);
    auto nl = line.find('\n');
    // Without a newline the start counts as failed, and the destructor then stops the spawned
    // daemon.
    if (nl == std::string::npos) return std::unexpected("dbus-daemon did not start");
    bus->address_ = line.substr(0, nl);
    // The earlier value is saved so the destructor can put it back.
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
        bus->had_old_ = true;
        bus->old_address_ = old;
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address_.c_str(), 1);
    return bus;
}

// SIGTERM followed by waitpid, so the daemon is reaped and not left as a zombie.
PrivateBus::~PrivateBus() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (had_old_) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", old_address_.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    // The error_code overload reports a failed removal without throwing from the destructor.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace tovra::dbus::testing
