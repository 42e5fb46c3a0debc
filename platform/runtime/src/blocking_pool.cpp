#include "tovra/runtime/detail/blocking_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace tovra::rt::detail {

BlockingPool::BlockingPool(std::size_t max_threads, Duration idle)
    : max_threads_(std::max<std::size_t>(1, max_threads)), idle_time_(idle) {}

BlockingPool::~BlockingPool() {
    join();
}

void BlockingPool::post(Job job) {
    std::vector<std::thread> ended;
    {
        std::unique_lock lock(mutex_);
        if (joined_) {
            lock.unlock();
            return;  // the job is destroyed here, outside the lock
        }
        jobs_.push_back(std::move(job));
        if (idle_ > 0) {
            // Counted as called at once: a second job arriving before this thread wakes must not
            // count on the same thread. Woken after the unlock, so it does not wake into the lock.
            --idle_;
            ++calls_;
            lock.unlock();
            cv_.notify_one();
            return;
        }
        if (alive_ < max_threads_) {
            ended = take_ended();
            try {
                threads_.emplace_back([this] { run(); });
                ++alive_;
            } catch (const std::system_error&) {
                // No thread to be had: the job waits for a running one, as beyond the cap.
            }
        }
    }
    for (auto& t : ended) {
        t.join();
    }
}

void BlockingPool::run() {
    ::pthread_setname_np(::pthread_self(), thread_name);
    std::vector<std::thread> ended;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!jobs_.empty()) {
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            job = nullptr;  // its captures go before the thread waits again
            lock.lock();
            continue;
        }
        if (stopping_) {
            break;
        }
        ++idle_;
        const auto until = std::chrono::steady_clock::now() + idle_time_;
        cv_.wait_until(lock, until, [this] { return calls_ > 0 || stopping_; });
        if (calls_ > 0) {
            --calls_;  // the caller took this thread off the idle count
            continue;
        }
        --idle_;
        if (stopping_) {
            continue;
        }
        // Idle for the whole idle time: this thread ends, and joins those that ended before it
        // so that at most one ended thread waits to be joined.
        ended = take_ended();
        break;
    }
    --alive_;
    ended_.push_back(std::this_thread::get_id());
    lock.unlock();
    for (auto& t : ended) {
        t.join();
    }
}

std::vector<std::thread> BlockingPool::take_ended() {
    std::vector<std::thread> out;
    for (auto id : ended_) {
        auto it = std::find_if(threads_.begin(), threads_.end(),
                               [id](const std::thread& t) { return t.get_id() == id; });
        if (it != threads_.end()) {
            out.push_back(std::move(*it));
            threads_.erase(it);
        }
    }
    ended_.clear();
    return out;
}

void BlockingPool::join() {
    std::unique_lock lock(mutex_);
    if (joined_) {
        return;
    }
    stopping_ = true;
    cv_.notify_all();
    // A job still running may post another, which may start a thread: join until none is left.
    while (!threads_.empty()) {
        std::vector<std::thread> round = std::move(threads_);
        threads_.clear();
        ended_.clear();
        lock.unlock();
        for (auto& t : round) {
            t.join();
        }
        lock.lock();
    }
    joined_ = true;
    std::deque<Job> dropped = std::move(jobs_);
    lock.unlock();
}

}  // namespace tovra::rt::detail
