#pragma once
// The runtime's pool for blocking calls. A job never waits for a free thread because other jobs
// are long (a download holding its thread for minutes must not hold up a two-millisecond D-Bus
// call): when a job arrives and no thread is idle, a new thread starts, up to a cap beyond which
// jobs queue. A thread idle for the idle time ends.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tovra::rt::detail {

class BlockingPool {
  public:
    using Job = std::move_only_function<void()>;
    using Duration = std::chrono::steady_clock::duration;
    // The name of every pool thread (as in /proc/self/task/*/comm).
    static constexpr const char* thread_name = "tovra-blocking";

    BlockingPool(std::size_t max_threads, Duration idle);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs the job on a pool thread. After join() has returned, the job is dropped unrun.
    void post(Job job);
    // Runs every job posted until it returns to its end (also those posted meanwhile) and joins
    // every thread. Idempotent.
    void join();

  private:
    void run();
    // Takes the threads that have ended out of the list (under the lock); the caller joins them.
    std::vector<std::thread> take_ended();

    const std::size_t max_threads_;
    const Duration idle_time_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    std::vector<std::thread> threads_;
    std::vector<std::thread::id> ended_;
    std::size_t alive_ = 0;  // threads that have not ended
    std::size_t idle_ = 0;   // threads waiting for a job and not yet called
    std::size_t calls_ = 0;  // idle threads called to a job that have not woken yet
    bool stopping_ = false;
    bool joined_ = false;
};

}  // namespace tovra::rt::detail
