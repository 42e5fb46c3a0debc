#pragma once
// Audio rigs for machines without a sound card, on ALSA's own plug-ins.
//
// AlsaConfig points ALSA_CONFIG_PATH at a configuration the test writes: a `file` plug-in over a
// `null` device captures the exact samples the output writes, unpaced; over a `linear` S16 slave
// it forces the output's I16 path. PulseServer runs a private PulseAudio (own HOME and
// XDG_RUNTIME_DIR, no default script, one null sink, the native protocol) that the `pulse`
// plug-in plays into in real time; parec records the sink's monitor, and killing the server
// takes the device away.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovra::audio_rig {

// A child process; SIGKILLed and reaped when dropped (and when the test process dies).
class Child {
  public:
    // `stdout_to`: a file that receives the child's standard output. `env`: "K=V" entries added
    // to this process's environment.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
          const std::optional<std::filesystem::path>& stdout_to = std::nullopt,
          const std::optional<std::filesystem::path>& stderr_to = std::nullopt);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    void signal(int sig) const;
    // Waits for the exit; the status as waitpid gives it.
    int wait();
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// ALSA_CONFIG_PATH set to a file holding `text` while this lives; ALSA's cached configuration is
// dropped on both ends so the next open reads it.
class AlsaConfig {
  public:
    explicit AlsaConfig(const std::string& text);
    ~AlsaConfig();
    AlsaConfig(const AlsaConfig&) = delete;
    AlsaConfig& operator=(const AlsaConfig&) = delete;

    // The default device as a file plug-in over a null device: raw samples in the output's
    // format, as fast as the output writes them.
    static std::string file_over_null(const std::filesystem::path& capture);
    // The same behind a linear S16 slave: only integer formats are taken, so the output picks I16.
    static std::string file_over_s16(const std::filesystem::path& capture);
    // The default device as the pulse plug-in on `server` ("unix:/…/native").
    static std::string pulse(const std::string& server);

  private:
    std::filesystem::path dir_;
    std::optional<std::string> previous_;
};

// The samples of a raw file of one type.
template <class T>
std::vector<T> read_samples(const std::filesystem::path& file);

// A private PulseAudio with one null sink "rig" at `rate`, 2 channels, float samples.
class PulseServer {
  public:
    explicit PulseServer(std::uint32_t rate = 48000);
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    const std::string& server() const { return server_; }
    std::uint32_t rate() const { return rate_; }
    // SIGKILL: every client loses its stream.
    void kill();

    // parec on the sink's monitor: float32le, 2 channels at the sink's rate.
    class Recording {
      public:
        Recording(const PulseServer& server, std::filesystem::path file);
        // Returns once parec has delivered its first bytes.
        bool started(std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) const;
        std::uint64_t bytes() const;
        // Ends parec and answers what it recorded.
        std::vector<float> stop();

      private:
        std::filesystem::path file_;
        std::optional<Child> parec_;
    };

  private:
    std::filesystem::path dir_;
    std::string server_;
    std::uint32_t rate_;
    std::optional<Child> daemon_;
};

// Threads of this process whose kernel name is `name` (the kernel keeps 15 bytes). A snapshot:
// a thread lingers here for a moment after pthread_join returns (the kernel wakes the joiner before
// it removes the thread), so a check that threads are gone waits for it.
std::vector<pid_t> threads_named(const std::string& name);
// The kernel's count of voluntary context switches of one thread of this process.
std::uint64_t voluntary_switches(pid_t tid);
// CPU time of one thread of this process.
std::chrono::nanoseconds thread_cpu(pid_t tid);

}  // namespace tovra::audio_rig
