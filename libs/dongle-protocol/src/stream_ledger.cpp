/*
 * Tracks one batch's parent messages on the host side, keyed by the owner, lease and batch given
 * at construction. queue gives each parent the next ordinal and a contiguous run of fragment
 * counters, and pushes it onto a FIFO bounded by slots and by the parent and counter grants.
 * receipt pops the front in order, and recover_prefix retires as many front entries as a reply's
 * accepted counts cover. finish checks a completion notice, retires the rest and requires every
 * planned byte to be receipted. begin_grant and raise_grants only raise their limits, so stale
 * updates cannot shrink them.
 */
#include <algorithm>

#include "tovra/dongle_protocol/stream2.hpp"

namespace tovra::dongle_protocol::stream2 {

namespace {

// The last counter must stay below this so that last + 1, which becomes next_hid_, still fits in
// 32 bits.
constexpr std::uint64_t U32_MAX = 0xFFFFFFFFULL;

std::unexpected<StreamError> ledger_fail(StreamError::Kind k) {
    return std::unexpected(StreamError(k));
}

}  // namespace

// Slots are clamped to 1–4, so 0 becomes 1 and 9 becomes 4; other arguments are stored as given.
StreamLedger::StreamLedger(std::uint64_t owner, std::uint32_t lease, std::uint32_t batch,
                           std::uint32_t planned, std::uint32_t next_hid, std::uint32_t hid_grant,
                           std::uint8_t slots)
    : owner_(owner),
      lease_(lease),
      batch_(batch),
      planned_(planned),
      slots_(std::clamp<std::size_t>(slots, 1, 4)),
      next_hid_(next_hid),
      hid_grant_(hid_grant) {}

void StreamLedger::begin_grant(std::uint32_t parent_grant) {
    parent_grant_ = std::max(parent_grant_, parent_grant);
}

// Each value is raised on its own with max, so a reordered older update leaves newer limits in
// place.
void StreamLedger::raise_grants(std::uint32_t revision, std::uint32_t hid_grant,
                                std::uint32_t parent_grant) {
    revision_ = std::max(revision_, revision);
    hid_grant_ = std::max(hid_grant_, hid_grant);
    parent_grant_ = std::max(parent_grant_, parent_grant);
}

// Counter count is the ceiling of len / FRAGMENT_BYTES with a minimum of 1, so an empty message
// still uses one counter; 2 × FRAGMENT_BYTES + 1 bytes give 3 counters, ending at next_hid_ + 2.
std::uint64_t StreamLedger::last_counter(std::uint64_t len) const {
    const std::uint64_t count =
        std::max<std::uint64_t>(1, len / FRAGMENT_BYTES + (len % FRAGMENT_BYTES != 0));
    return std::uint64_t{next_hid_} + count - 1;
}

bool StreamLedger::can_queue(std::uint64_t len) const {
    // The next ordinal may equal parent_grant_ but not pass it.
    if (fifo_.size() >= slots_ || next_ordinal_ > parent_grant_) {
        return false;
    }
    // The counter after the last one must exist too: it becomes next_hid.
    const std::uint64_t last = last_counter(len);
    return last <= hid_grant_ && last < U32_MAX;
}

std::expected<Parent, StreamError> StreamLedger::queue(std::uint64_t len, std::uint32_t bytes) {
    // The byte total is summed in 64 bits; for example, planned 100, queued 80 and bytes 30 make
    // 110, which gives QUEUE_LIMIT.
    if (!can_queue(len) || bytes == 0 || std::uint64_t{queued_} + bytes > planned_) {
        return ledger_fail(StreamError::Kind::QUEUE_LIMIT);
    }
    // This fits in 32 bits because can_queue required last < U32_MAX.
    const auto last = static_cast<std::uint32_t>(last_counter(len));
    const Parent p{len, static_cast<std::uint32_t>(next_ordinal_), next_hid_, last, bytes};
    fifo_.push_back(p);
    // Moves past the run so the next parent's counters follow on directly.
    next_hid_ = last + 1;
    ++next_ordinal_;
    queued_ += bytes;
    return p;
}

std::expected<void, StreamError> StreamLedger::scope(std::uint64_t owner, std::uint32_t lease,
                                                     std::uint32_t batch) const {
    if (owner != owner_ || lease != lease_ || batch != batch_) {
        return ledger_fail(StreamError::Kind::SCOPE_MISMATCH);
    }
    return {};
}

// Only the front parent can be receipted; a mismatch in first, last or len leaves the FIFO
// unchanged.
std::expected<Parent, StreamError> StreamLedger::receipt(std::uint32_t first, std::uint32_t last,
                                                         std::uint64_t len) {
    if (fifo_.empty()) {
        return ledger_fail(StreamError::Kind::NO_PENDING_RECEIPT);
    }
    const Parent p = fifo_.front();
    if (p.first != first || p.last != last || p.len != len) {
        return ledger_fail(StreamError::Kind::FIFO_RECEIPT_MISMATCH);
    }
    fifo_.pop_front();
    receipted_ += p.bytes;
    last_receipted_ = p.ordinal;
    return p;
}

// Retires accepted_parent − last_receipted_ front entries. For example, last_receipted_ 3,
// receipted_ 500 and a FIFO of ordinals 4, 5 and 6 at 100 bytes each, with a reply of 5 and 700,
// retire ordinals 4 and 5. A reply total of 650 gives PREFIX_BYTES, a parent of 2 gives
// PREFIX_ROLLBACK, and a parent of 7 gives PREFIX_AHEAD.
std::expected<std::vector<Parent>, StreamError> StreamLedger::recover_prefix(
    std::uint32_t accepted_parent, std::uint32_t accepted) {
    if (accepted_parent < last_receipted_ || accepted < receipted_) {
        return ledger_fail(StreamError::Kind::PREFIX_ROLLBACK);
    }
    const std::size_t count = accepted_parent - last_receipted_;
    if (count > fifo_.size()) {
        return ledger_fail(StreamError::Kind::PREFIX_AHEAD);
    }
    // The total is checked before anything is removed, so a failed check leaves the ledger
    // unchanged.
    std::uint64_t total = receipted_;
    for (std::size_t i = 0; i < count; ++i) {
        total += fifo_[i].bytes;
    }
    if (total != accepted) {
        return ledger_fail(StreamError::Kind::PREFIX_BYTES);
    }
    std::vector<Parent> retired(fifo_.begin(), fifo_.begin() + static_cast<std::ptrdiff_t>(count));
    fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<std::ptrdiff_t>(count));
    for (const auto& p : retired) {
        receipted_ += p.bytes;
        last_receipted_ = p.ordinal;
    }
    return retired;
}

// Checks run in order: scope, success and plan, prefix recovery, then completeness. If only the
// last check fails, the parents retired by recover_prefix stay retired.
std::expected<std::vector<Parent>, StreamError> StreamLedger::finish(const BatchDone& done) {
    if (!scope(done.owner, done.lease, done.batch)) {
        return ledger_fail(StreamError::Kind::SCOPE_MISMATCH);
    }
    if (done.result != 0 || done.planned != planned_) {
        return ledger_fail(StreamError::Kind::BATCH_FAILED);
    }
    auto retired = recover_prefix(done.accepted_parent, done.accepted);
    if (!retired) {
        return retired;
    }
    if (!fifo_.empty() || receipted_ != planned_) {
        return ledger_fail(StreamError::Kind::BATCH_INCOMPLETE);
    }
    return retired;
}

}  // namespace tovra::dongle_protocol::stream2
