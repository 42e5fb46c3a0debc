/*
 * Supplies process, configuration and measurement helpers for audio tests. Child forks and execs a
 * program with a merged environment and optional output files; it is reaped either by wait or by
 * its destructor, which kills it first. AlsaConfig points alsa-lib at a generated config file
 * while it lives and restores the earlier setting afterwards. PulseServer runs a private
 * pulseaudio daemon with a null sink and waits for its socket to accept connections. Its Recording
 * runs parec on that sink's monitor into a file that stop reads back as float samples. The /proc
 * readers report name matches, voluntary switches and CPU time for threads of the current process.
 */
#include "tovra/audio_rig/rig.hpp"

#include <alsa/asoundlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tovra::audio_rig {

namespace fs = std::filesystem;

namespace {

fs::path make_temp_dir(const char* prefix) {
    // mkdtemp fills in the six X characters in place and creates the directory with owner-only
    // access, so the string itself becomes the returned path.
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

void write_text(const fs::path& p, const std::string& text) {
    // Binary mode writes the text byte for byte, and the stream state is checked after the write
    // so that a failed open or write both throw.
    std::ofstream out(p, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string quoted(const fs::path& p) {
    return "\"" + p.string() + "\"";
}

// A successful connect means a listener is already bound to the path. This is how PulseServer
// tells that the daemon is ready, not merely that the socket file exists.
bool socket_answers(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most sizeof sun_path - 1 bytes, so the zeroed addr keeps a terminating NUL even
    // for a long path.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

template <class F>
bool poll_until(F&& f, std::chrono::steady_clock::duration limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the first sleep, so a condition that already holds returns
    // true at once. After that it is tested every 5 ms until the deadline passes.
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::optional<fs::path>& stdout_to, const std::optional<fs::path>& stderr_to) {
    // Everything the child needs is made before fork: after it only async-signal-safe calls.
    std::vector<std::string> envs;
    // Builds the child's environment. Each inherited entry is dropped when an entry in env starts
    // with the same "KEY=" prefix, and env is appended at the end. For example, inherited
    // HOME=/root together with env HOME=/tmp/x/home leaves only the latter.
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        // The key keeps its '=' so that "HOME=" does not match an added "HOMEDIR=..." entry.
        const auto key = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& add : env) replaced = replaced || add.rfind(key, 0) == 0;
        if (!replaced) envs.push_back(std::move(entry));
    }
    for (const auto& add : env) envs.push_back(add);
    std::vector<char*> cargv, cenv;
    // The char pointers point into argv and envs, which stay alive until execvpe replaces the
    // child, so no copies are needed.
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    int out_fd = -1, err_fd = -1;
    if (stdout_to)
        out_fd = ::open(stdout_to->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (stderr_to)
        err_fd = ::open(stderr_to->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The pid is taken before fork so the child can tell whether its parent is still the one that
    // forked it.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // PR_SET_PDEATHSIG only covers a parent that dies after the call. If the parent already
        // died between fork and prctl, the child has been reparented and exits with 127 instead of
        // running unsupervised.
        if (::getppid() != parent) ::_exit(127);
        if (out_fd >= 0) ::dup2(out_fd, 1);
        if (err_fd >= 0) ::dup2(err_fd, 2);
        ::execvpe(cargv[0], cargv.data(), cenv.data());
        ::_exit(127);
    }
    // The parent's copies are no longer needed once the child holds them as stdout and stderr.
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
}

Child::~Child() {
    // A child not yet reaped is killed with SIGKILL and then reaped, so destroying a Child never
    // leaves a running process or a zombie behind.
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        wait();
    }
}

// Once the child is reaped its pid may belong to another process, so no signal is sent.
void Child::signal(int sig) const {
    if (!reaped_) ::kill(pid_, sig);
}

int Child::wait() {
    // A second wait returns 0 rather than the real status, which only the first call receives.
    if (reaped_) return 0;
    int status = 0;
    // Retries only when a signal interrupts waitpid. reaped_ is set after any other outcome as
    // well.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
}

AlsaConfig::AlsaConfig(const std::string& text) : dir_(make_temp_dir("tovra-alsa")) {
    // The previous value is kept so the destructor can restore it, or unset the variable if it was
    // absent.
    if (const char* p = std::getenv("ALSA_CONFIG_PATH")) previous_ = p;
    write_text(dir_ / "asound.conf", text);
    ::setenv("ALSA_CONFIG_PATH", (dir_ / "asound.conf").c_str(), 1);
    // Drops alsa-lib's cached global configuration so that the next PCM open reads the file named
    // by ALSA_CONFIG_PATH.
    snd_config_update_free_global();
}

AlsaConfig::~AlsaConfig() {
    if (previous_)
        ::setenv("ALSA_CONFIG_PATH", previous_->c_str(), 1);
    else
        ::unsetenv("ALSA_CONFIG_PATH");
    // Frees the cache again so later opens do not keep using the removed file.
    snd_config_update_free_global();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string AlsaConfig::file_over_null(const fs::path& capture) {
    // Generates a default PCM of type file over a null slave, so whatever is played is written raw
    // into capture while no sound device is used.
    return "pcm.!default {\n  type file\n  slave.pcm { type null }\n  file " + quoted(capture) +
           "\n  format \"raw\"\n}\n";
}

std::string AlsaConfig::file_over_s16(const fs::path& capture) {
    // Same as file_over_null except the slave is a linear plugin with an S16_LE null slave, so the
    // default device's chain ends in S16_LE.
    return "pcm.!default {\n  type file\n  slave.pcm {\n    type linear\n    slave {\n"
           "      pcm { type null }\n      format S16_LE\n    }\n  }\n  file " +
           quoted(capture) + "\n  format \"raw\"\n}\n";
}

std::string AlsaConfig::pulse(const std::string& server) {
    return "pcm.!default {\n  type pulse\n  server \"" + server + "\"\n}\n";
}

template <class T>
std::vector<T> read_samples(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string bytes = buf.str();
    // The size is rounded down to whole samples. For example, 10 bytes read as float give 2
    // samples, and the last 2 bytes are ignored. A missing file yields an empty vector.
    std::vector<T> out(bytes.size() / sizeof(T));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}
// Explicit instantiations, because the template body lives only in this file.
template std::vector<float> read_samples<float>(const fs::path&);
template std::vector<std::int16_t> read_samples<std::int16_t>(const fs::path&);

PulseServer::PulseServer(std::uint32_t rate) : dir_(make_temp_dir("tovra-pulse")), rate_(rate) {
    // A private HOME, config home and runtime dir keep the daemon away from the user's own
    // PulseAudio setup. The runtime dir gets owner-only permissions.
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    const fs::path socket = dir_ / "native";
    server_ = "unix:" + socket.string();
    // Runs without the default script (-n) in the foreground. It loads only a stereo float32le
    // null sink named rig at the given rate and a native-protocol socket with anonymous access.
    // stdout is left inherited and stderr goes to pulseaudio.log.
    daemon_.emplace(
        std::vector<std::string>{
            "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
            "--disable-shm=yes", "--log-target=stderr", "-L",
            "module-null-sink sink_name=rig rate=" + std::to_string(rate) +
                " channels=2 format=float32le",
            "-L", "module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1"},
        std::vector<std::string>{"HOME=" + (dir_ / "home").string(),
                                 "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                                 "XDG_CONFIG_HOME=" + (dir_ / "home").string()},
        std::nullopt, dir_ / "pulseaudio.log");
    // Waits up to 20 s for the socket to accept a connection. On timeout the exception names the
    // log file.
    if (!poll_until([&] { return socket_answers(socket); }, std::chrono::seconds(20)))
        throw std::runtime_error("pulseaudio did not start; see " +
                                 (dir_ / "pulseaudio.log").string());
}

PulseServer::~PulseServer() {
    // Destroying the Child kills and reaps the daemon before its directory, socket and log are
    // removed.
    daemon_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void PulseServer::kill() {
    // After this the Child is reaped, so the later destructor neither signals nor waits again.
    daemon_->signal(SIGKILL);
    daemon_->wait();
}

PulseServer::Recording::Recording(const PulseServer& server, fs::path file)
    : file_(std::move(file)) {
    // Records the monitor of the rig sink in the same format, rate and channel count as the sink,
    // with 10 ms latency, as raw interleaved samples into file_ via parec's stdout.
    parec_.emplace(
        std::vector<std::string>{"parec", "--server=" + server.server(), "-d", "rig.monitor",
                                 "--format=float32le", "--rate=" + std::to_string(server.rate()),
                                 "--channels=2", "--raw", "--latency-msec=10"},
        std::vector<std::string>{"HOME=" + (server.dir_ / "home").string()}, file_);
}

std::uint64_t PulseServer::Recording::bytes() const {
    std::error_code ec;
    const auto n = fs::file_size(file_, ec);
    // A file not yet created counts as 0 bytes instead of throwing.
    return ec ? 0 : n;
}

bool PulseServer::Recording::started(std::chrono::steady_clock::duration limit) const {
    return poll_until([&] { return bytes() > 0; }, limit);
}

std::vector<float> PulseServer::Recording::stop() {
    // SIGINT, then reap, so that parec has exited before the file is read.
    parec_->signal(SIGINT);
    parec_->wait();
    return read_samples<float>(file_);
}

std::vector<pid_t> threads_named(const std::string& name) {
    // The kernel keeps only 15 characters of a thread name, so longer names are compared by their
    // first 15 characters.
    const std::string want = name.substr(0, 15);
    std::vector<pid_t> out;
    DIR* tasks = ::opendir("/proc/self/task");
    while (auto* e = ::readdir(tasks)) {
        // Skips the "." and ".." entries. The other entries are thread ids.
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        std::getline(comm, line);
        if (line == want) out.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    ::closedir(tasks);
    return out;
}

std::uint64_t voluntary_switches(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stoull(line.substr(line.find(':') + 1));
    }
    // 0 is returned when the file cannot be read or has no such line.
    return 0;
}

std::chrono::nanoseconds thread_cpu(pid_t tid) {
    // utime and stime, fields 14 and 15 of stat, in clock ticks.
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // Parsing starts after the last ')' because the command name inside the parentheses can
    // contain spaces. The text after ") " begins at field 3.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i >= 14) ticks += std::stoull(field);
    // Ticks are converted with the clock tick rate. For example, 250 ticks at 100 per second give
    // 2,500,000,000 ns.
    return std::chrono::nanoseconds(ticks * 1'000'000'000ull /
                                    static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK)));
}

}  // namespace tovra::audio_rig
