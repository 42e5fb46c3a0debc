#include "headset/session/writer.hpp"

#include <fmt/format.h>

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

rt::Task<void> writer_loop(rt::Duration limit, rt::mpsc::Receiver<WriteJob> jobs,
                           std::shared_ptr<transport::Transport> link,
                           rt::mpsc::UnboundedSender<WriterFailed> failures,
                           std::uint64_t generation) {
    while (auto job = co_await jobs.recv()) {
        auto started = rt::Clock::now();
        auto sent = co_await rt::timeout(limit, link->send(job->bytes));
        transport::Result<> outcome;
        // A send cut off at the limit may answer its own cancellation error: that is the time-out.
        if (!sent || (!*sent && rt::Clock::now() - started >= limit)) {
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
    return runtime.spawn(writer_loop(write_timeout, std::move(jobs), std::move(transport),
                                     std::move(failures), generation));
}

}  // namespace tovra_app_lib::session
