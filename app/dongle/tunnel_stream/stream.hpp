#pragma once
// The batched upload of one tunnel session (STREAM_V2): the session's `BatchStream`. The update
// opts in once under its upgrade lease, then brackets each batch of upgrade data with
// begin_batch and settle; the transport admits and writes the parents, and the link's reader hands
// CAPACITY and BATCH_DONE here. The books live in the session's batch state; every rule that
// finds them inconsistent ends the session.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dongle/tunnel/session.hpp"
#include "link/transport.hpp"
#include "tovra/runtime/task.hpp"
#include "tovra/runtime/watch.hpp"

namespace tovra_app_lib::dongle::tunnel {

class Link;

// What one outgoing frame is to the stream.
struct FrameClass {
    enum class Kind : std::uint8_t { DataParent, Abort, Other };
    Kind kind = Kind::Other;
    std::uint32_t bytes = 0;  // the image bytes a parent carries
    friend bool operator==(const FrameClass&, const FrameClass&) = default;
};

// An upgrade DATA packet with data is a parent, an upgrade ABORT an abort, anything else other.
FrameClass classify(std::span<const std::uint8_t> frame);

struct StreamTimings {
    // Added to the dongle's own receipt deadline.
    std::chrono::steady_clock::duration receipt_margin = std::chrono::seconds(3);
    // Silence after which a waiter asks the dongle for the batch's STATUS, and the longest wait.
    std::chrono::steady_clock::duration silence = std::chrono::seconds(1);
};

// The largest parent the host offers in the opt-in, and the largest deadline it takes.
inline constexpr std::uint16_t HOST_LOGICAL = 1024;
inline constexpr std::uint32_t LARGEST_DEADLINE_MS = 15000;

// Ends the session (with a warning) and answers SendFailed "dongle stream: {what}: {detail}".
transport::TransportError fault(Session& session, std::string_view what, std::string_view detail);

// Whose batch a request is for: the link's boot nonce, the lease and the batch id.
struct BatchScope {
    std::uint64_t owner = 0;
    std::uint32_t lease = 0;
    std::uint32_t batch = 0;
};
inline BatchScope scope_of(const tovra::dongle_protocol::stream2::StreamLedger& ledger) {
    return {ledger.owner(), ledger.lease(), ledger.batch()};
}

// One batch request (BEGIN, STATUS or CANCEL, `name` in the faults) for the run's scope, and its
// reply; "{name} not encodable", "{name} unanswered" and "{name} refused" fault the session.
tovra::rt::Task<transport::Result<tovra::dongle_protocol::stream2::BatchReply>> batch_exchange(
    std::shared_ptr<Link> link, std::shared_ptr<Session> session, BatchScope scope,
    std::uint8_t operation, std::uint32_t value, std::string name);

// Ends the session when dropped armed: an operation abandoned half-way leaves no half-begun or
// half-settled batch behind a live session.
class EndOnDrop {
  public:
    explicit EndOnDrop(std::shared_ptr<Session> session) : session_(std::move(session)) {}
    EndOnDrop(const EndOnDrop&) = delete;
    EndOnDrop& operator=(const EndOnDrop&) = delete;
    ~EndOnDrop();
    void disarm() { armed_ = false; }

  private:
    std::shared_ptr<Session> session_;
    bool armed_ = true;
};

// The link reader's events of a stream session.
void on_capacity(Session& session, std::span<const std::uint8_t> payload);
void on_batch_done(Session& session, std::span<const std::uint8_t> payload);

class TunnelStream final : public transport::BatchStream {
  public:
    TunnelStream(std::weak_ptr<Link> link, std::shared_ptr<Session> session,
                 std::uint16_t stream_limit, StreamTimings timings = {});

    tovra::rt::Task<transport::Result<std::uint32_t>> enable(std::uint32_t max_rx) override;
    tovra::rt::Task<transport::Result<>> begin_batch(std::uint32_t planned) override;
    std::uint32_t unaccepted() const override;
    tovra::rt::Task<transport::Result<>> settle() override;

    // The link while it exists and is open, else Disconnected "dongle tunnel closed".
    transport::Result<std::shared_ptr<Link>> link() const;
    // Opts in (once); without `max_rx` only an opted-in stream passes.
    tovra::rt::Task<transport::Result<std::uint32_t>> ensure_enabled(
        std::optional<std::uint32_t> max_rx);
    // Waits until the current run has completed or been cancelled, then clears it.
    tovra::rt::Task<transport::Result<>> settle_batch();
    // One wait for news on `progress`, asking the dongle for STATUS after a silence.
    tovra::rt::Task<transport::Result<>> wait_or_recover(
        tovra::rt::watch::Receiver<std::uint64_t>& progress);
    // Applies a batch reply (after STATUS or CANCEL) to the run.
    transport::Result<> mark(const tovra::dongle_protocol::stream2::BatchReply& reply);

    const std::shared_ptr<Session>& session() const { return session_; }
    const StreamTimings& timings() const { return timings_; }

  private:
    tovra::rt::Task<transport::Result<>> recover(std::shared_ptr<Link> link);

    std::weak_ptr<Link> link_;
    std::shared_ptr<Session> session_;
    std::uint16_t stream_limit_;
    StreamTimings timings_;
};

}  // namespace tovra_app_lib::dongle::tunnel
