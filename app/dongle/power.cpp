#include "dongle/power.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tovra/log/log.hpp"

extern char** environ;

namespace tovra_app_lib::dongle {

namespace {

constexpr std::string_view power_log = "tovra_app_lib::dongle::power";
constexpr const char* program = "systemd-inhibit";

// Starts the program with its standard input from `stdin_fd`, output and errors to /dev/null and
// no other descriptor of ours. The error number on failure.
int spawn(int stdin_fd, pid_t& pid) {
    std::vector<std::string> args = {program,           "--what=idle:sleep",
                                     "--who=Tovra App", "--why=Dongle firmware update",
                                     "--mode=block",    "cat"};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
        return rc;
    }
    int rc = posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
    if (rc == 0) {
        rc = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (rc == 0) {
        rc = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (rc == 0) {
        rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    }
    if (rc == 0) {
        rc = posix_spawnp(&pid, program, &actions, nullptr, argv.data(), environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

}  // namespace

KeepAwake KeepAwake::start(KeepAwakeOptions options) {
    int fds[2];
    int rc = 0;
    pid_t pid = -1;
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        rc = errno;
    } else {
        rc = spawn(fds[0], pid);
        ::close(fds[0]);
        if (rc != 0) {
            ::close(fds[1]);
        }
    }
    if (rc != 0) {
        tovra::log::warn(power_log, "sleep is not blocked during the update",
                         {{"program", program}, {"error", std::strerror(rc)}});
        return KeepAwake(std::nullopt, std::move(options));
    }
    return KeepAwake(HoldProcess{pid, fds[1]}, std::move(options));
}

KeepAwake::KeepAwake(KeepAwake&& other) noexcept
    : hold_(std::exchange(other.hold_, std::nullopt)), options_(std::move(other.options_)) {}

KeepAwake& KeepAwake::operator=(KeepAwake&& other) noexcept {
    if (this != &other) {
        release();
        hold_ = std::exchange(other.hold_, std::nullopt);
        options_ = std::move(other.options_);
    }
    return *this;
}

KeepAwake::~KeepAwake() {
    release();
}

void KeepAwake::release() {
    if (!hold_) {
        return;
    }
    const auto [pid, fd] = *hold_;
    hold_.reset();
    // End of file for "cat": it ends, and systemd-inhibit with it, which drops the lock.
    ::close(fd);
    for (int i = 0; i < options_.release_tries; ++i) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return;
        }
        // Reaped elsewhere: the number may belong to another process by now.
        if (r < 0 && errno == ECHILD) {
            return;
        }
        std::this_thread::sleep_for(options_.release_interval);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace tovra_app_lib::dongle
