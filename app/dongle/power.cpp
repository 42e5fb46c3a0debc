#include "dongle/power.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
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

void warn_not_blocked(const std::string& error) {
    tovra::log::warn(power_log, "sleep is not blocked during the update",
                     {{"program", program}, {"error", error}});
}

// Waits for the child to end. An end before the release means the lock was never taken or is
// gone (no logind, the request refused): the update would otherwise go on believing it held.
// The child is left for the release to reap.
void watch_child(int pidfd, std::shared_ptr<std::atomic<bool>> releasing) {
    pollfd p{pidfd, POLLIN, 0};
    int ready = 0;
    while ((ready = ::poll(&p, 1, -1)) < 0 && errno == EINTR) {
    }
    if (ready > 0 && !releasing->load()) {
        siginfo_t info{};
        std::string how = "ended";
        if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid != 0) {
            how = info.si_code == CLD_EXITED ? fmt::format("exited with status {}", info.si_status)
                                             : fmt::format("ended by signal {}", info.si_status);
        }
        warn_not_blocked(how);
    }
    ::close(pidfd);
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
        warn_not_blocked(std::strerror(rc));
        return KeepAwake(std::nullopt, std::move(options));
    }
    HoldProcess hold{pid, fds[1], std::make_shared<std::atomic<bool>>(false), {}};
    // The pidfd names this child even once its number is reaped and reused. Without one (an
    // old kernel, no descriptors left) the lock is held unwatched.
    if (const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); pidfd >= 0) {
        try {
            hold.watcher = std::thread(watch_child, pidfd, hold.releasing);
        } catch (const std::system_error&) {
            ::close(pidfd);
        }
    }
    return KeepAwake(std::move(hold), std::move(options));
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
    HoldProcess hold = std::move(*hold_);
    hold_.reset();
    hold.releasing->store(true);
    // End of file for "cat": it ends, and systemd-inhibit with it, which drops the lock.
    ::close(hold.stdin_fd);
    end_child(hold.pid);
    // The child is gone, so the watcher is past its wait.
    if (hold.watcher.joinable()) {
        hold.watcher.join();
    }
}

void KeepAwake::end_child(pid_t pid) const {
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
