#include "headset/session/writer.hpp"

#include <fmt/format.h>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace tovra_app_lib::session {

namespace rt = tovra::rt;
using transport::TransportError;

std::string debug_duration(rt::Duration d) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(d).count();
    if (ns % 1'000'000'000 == 0) {
        return fmt::format("{}s", ns / 1'000'000'000);
    }
    if (ns >= 1'000'000'000) {
        return fmt::format("{}s", static_cast<double>(ns) / 1e9);
    }
    if (ns % 1'000'000 == 0) {
        return fmt::format("{}ms", ns / 1'000'000);
    }
    if (ns >= 1'000'000) {
        return fmt::format("{}ms", static_cast<double>(ns) / 1e6);
    }
    return fmt::format("{}µs", static_cast<double>(ns) / 1e3);
}

std::optional<WriteJob> LeaseLine::submit(WriteJob job) {
    std::lock_guard lock(mutex_);
    if (!writer_) {
        return job;
    }
    auto sent = writer_->send(std::move(job));
    if (!sent) {
        return std::move(sent.error().value);
    }
    return std::nullopt;
}

void LeaseLine::close() {
    std::lock_guard lock(mutex_);
    writer_.reset();
}

namespace {

void report(rt::mpsc::UnboundedSender<WriterFailed>& failures, std::string text,
            std::uint64_t generation) {
    WriterFailed failed;
    failed.error = std::move(text);
    failed.generation = generation;
    (void)failures.send(std::move(failed));
}

// The writer's own handle, for its send limit to end it: the handle exists only once the task
// has been spawned, and an end asked for before that is carried out when it arrives.
class WriterSelf {
  public:
    void set(rt::JoinHandle<void> handle) {
        std::lock_guard lock(mutex_);
        handle_ = std::move(handle);
        if (abort_wanted_) {
            handle_.abort();
        }
    }
    void abort() {
        std::lock_guard lock(mutex_);
        abort_wanted_ = true;
        handle_.abort();
    }

  private:
    std::mutex mutex_;
    rt::JoinHandle<void> handle_;
    bool abort_wanted_ = false;
};

// The time limit on the send in progress. One timer serves the writer's whole life: a send only
// notes when it began, and the timer, armed for the oldest unchecked send, re-arms itself for the
// send in progress when it fires early. A run of quick writes so costs no timer work per frame.
// Everything here runs on the writer's strand (the timer is made with its executor).
class SendLimit : public std::enable_shared_from_this<SendLimit> {
  public:
    SendLimit(const rt::Executor& strand, rt::Duration limit, std::shared_ptr<WriterSelf> self)
        : timer_(strand), limit_(limit), self_(std::move(self)) {}

    void begin() {
        began_ = rt::Clock::now();
        sending_ = true;
        if (!armed_) {
            arm(began_ + limit_);
        }
    }
    void end() { sending_ = false; }
    // The limit ran out on the send in progress: the writer is being ended.
    bool expired() const { return expired_; }

  private:
    void arm(rt::Instant at) {
        armed_ = true;
        timer_.expires_at(at);
        timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            if (auto self = weak.lock()) {
                self->on_timer(ec);
            }
        });
    }

    void on_timer(boost::system::error_code ec) {
        armed_ = false;
        if (ec || !sending_) {
            return;
        }
        if (rt::Clock::now() - began_ < limit_) {
            arm(began_ + limit_);
            return;
        }
        // Cut the send off where it waits; the writer answers its job when it resumes or unwinds.
        expired_ = true;
        self_->abort();
    }

    rt::asio::steady_timer timer_;
    rt::Duration limit_;
    std::shared_ptr<WriterSelf> self_;
    rt::Instant began_{};
    bool sending_ = false;
    bool armed_ = false;
    bool expired_ = false;
};

rt::Task<void> writer_loop(rt::Duration limit, rt::mpsc::Receiver<WriteJob> jobs,
                           std::shared_ptr<transport::Transport> link,
                           rt::mpsc::UnboundedSender<WriterFailed> failures,
                           std::uint64_t generation, std::shared_ptr<WriterSelf> self) {
    auto watch =
        std::make_shared<SendLimit>(co_await rt::asio::this_coro::executor, limit, std::move(self));
    while (auto job = co_await jobs.recv()) {
        auto started = rt::Clock::now();
        watch->begin();
        std::optional<transport::Result<>> sent;
        try {
            sent.emplace(co_await link->send(job->bytes));
        } catch (const boost::system::system_error&) {
            if (!watch->expired()) {
                throw;  // the session ended the writer: the job goes unanswered with it
            }
        }
        watch->end();
        if (!watch->expired()) {
            // A send that answers its own cancellation when the session ends the writer: the job
            // goes unanswered with the writer, as when the end comes while it waits.
            auto state = co_await rt::asio::this_coro::cancellation_state;
            if (state.cancelled() != rt::asio::cancellation_type::none) {
                co_return;
            }
        }
        transport::Result<> outcome;
        // A send cut off at the limit may answer its own cancellation error: that is the time-out.
        if (watch->expired() || (!*sent && rt::Clock::now() - started >= limit)) {
            outcome = std::unexpected(TransportError::send_failed("write did not complete within " +
                                                                  debug_duration(limit)));
        } else {
            outcome = std::move(*sent);
        }
        std::optional<TransportError> failure;
        if (!outcome) {
            failure = outcome.error();
        }
        if (job->reply) {
            (void)std::move(*job->reply).send(std::move(outcome));
        }
        if (failure) {
            report(failures, failure->message(), generation);
            co_return;  // the receiver goes with the frame: queued jobs are dropped unsent
        }
    }
}

}  // namespace

rt::JoinHandle<void> spawn_writer(rt::Runtime& runtime, rt::Duration write_timeout,
                                  rt::mpsc::Receiver<WriteJob> jobs,
                                  std::shared_ptr<transport::Transport> transport,
                                  rt::mpsc::UnboundedSender<WriterFailed> failures,
                                  std::uint64_t generation) {
    auto self = std::make_shared<WriterSelf>();
    auto handle = runtime.spawn(writer_loop(write_timeout, std::move(jobs), std::move(transport),
                                            std::move(failures), generation, self));
    self->set(handle);
    return handle;
}

}  // namespace tovra_app_lib::session
