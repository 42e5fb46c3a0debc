#pragma once
// STREAM_V2: the opt-in and batch requests, their replies, the CAPACITY and BATCH_DONE events,
// the interior-size rule and the ledger of one upload batch.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tovra::dongle_protocol::stream2 {

inline constexpr std::size_t ENABLE_REQUEST_LEN = 18;
inline constexpr std::size_t BATCH_REQUEST_LEN = 23;
inline constexpr std::size_t REFUSAL_LEN = 10;
inline constexpr std::size_t ENABLE_REPLY_LEN = 38;
inline constexpr std::size_t BATCH_REPLY_LEN = 41;
inline constexpr std::size_t CAPACITY_LEN = 39;
inline constexpr std::size_t DONE_LEN = 34;
inline constexpr std::size_t FRAGMENT_BYTES = 41;

inline constexpr std::uint8_t OP_BEGIN = 1;
inline constexpr std::uint8_t OP_STATUS = 2;
inline constexpr std::uint8_t OP_CANCEL = 3;

inline constexpr std::uint8_t BATCH_STATE_ACTIVE = 1;
inline constexpr std::uint8_t BATCH_STATE_DONE = 2;

// Prints as its name; Refused as "REFUSED(0x05)".
struct StreamError {
    enum class Kind : std::uint8_t {
        REFUSED,  // status
        STREAM_ENABLE38,
        STREAM_ENABLE_SHAPE,
        STREAM_ENABLE_LIMITS,
        BATCH_SCOPE,
        BATCH_OPERATION,
        SHORT_REFUSAL,
        BATCH_REPLY41,
        BATCH_REPLY_SHAPE,
        BATCH_REPLY_SCOPE_PREFIX,
        INCOMPLETE_SUCCESS,
        CAPACITY39,
        CAPACITY_SHAPE,
        CAPACITY_GRANTS,
        DONE34,
        DONE_SCOPE_PREFIX,
        SCOPE_MISMATCH,
        STALE_GRANT,
        DEVICE_COUNTER_AHEAD,
        QUEUE_LIMIT,
        NO_PENDING_RECEIPT,
        FIFO_RECEIPT_MISMATCH,
        PREFIX_ROLLBACK,
        PREFIX_AHEAD,
        PREFIX_BYTES,
        BATCH_FAILED,
        BATCH_INCOMPLETE,
        LIMITS,
    };
    Kind kind = Kind::LIMITS;
    std::uint8_t status = 0;  // REFUSED only

    StreamError() = default;
    StreamError(Kind k) : kind(k) {}  // NOLINT: a bare kind converts
    static StreamError refused(std::uint8_t status) {
        StreamError e(Kind::REFUSED);
        e.status = status;
        return e;
    }

    std::string message() const;
    friend bool operator==(const StreamError&, const StreamError&) = default;
};

struct EnableReply {
    std::uint64_t owner = 0;
    std::uint32_t lease = 0;
    std::uint16_t logical = 0;
    std::uint16_t native = 0;
    std::uint8_t children = 0;
    std::uint8_t initial_window = 0;
    std::uint8_t max_window = 0;
    std::uint8_t slots = 0;
    std::uint32_t next_hid = 0;
    std::uint32_t hid_grant = 0;
    std::uint16_t deadline_ms = 0;
    std::uint32_t revision = 0;
    friend bool operator==(const EnableReply&, const EnableReply&) = default;
};
// "EnableReply { owner: 1, lease: 2, … }", fields in declaration order, decimal values.
std::string debug_text(const EnableReply& r);

struct BatchReply {
    std::uint64_t owner = 0;
    std::uint8_t state = 0;
    std::uint32_t lease = 0;
    std::uint32_t batch = 0;
    std::uint32_t planned = 0;
    std::uint32_t accepted = 0;
    std::uint32_t accepted_parent = 0;
    std::uint32_t parent_grant = 0;
    std::uint32_t revision = 0;
    std::uint8_t slots = 0;
    friend bool operator==(const BatchReply&, const BatchReply&) = default;
};
std::string debug_text(const BatchReply& r);

struct Capacity {
    std::uint64_t owner = 0;
    std::uint32_t lease = 0;
    std::uint32_t batch = 0;
    std::uint32_t accepted_parent = 0;
    std::uint32_t parent_grant = 0;
    std::uint32_t next_hid = 0;
    std::uint32_t hid_grant = 0;
    std::uint32_t revision = 0;
    std::uint8_t slots = 0;
    friend bool operator==(const Capacity&, const Capacity&) = default;
};

struct BatchDone {
    std::uint64_t owner = 0;
    std::uint32_t lease = 0;
    std::uint32_t batch = 0;
    std::uint8_t result = 0;  // 0 success
    std::uint32_t planned = 0;
    std::uint32_t accepted = 0;
    std::uint32_t accepted_parent = 0;
    std::uint32_t revision = 0;
    friend bool operator==(const BatchDone&, const BatchDone&) = default;
};

std::vector<std::uint8_t> enable_request(std::uint64_t nonce, std::uint32_t lease,
                                         std::uint16_t logical);
std::expected<std::vector<std::uint8_t>, StreamError> batch_request(std::uint64_t nonce,
                                                                    std::uint32_t lease,
                                                                    std::uint32_t batch,
                                                                    std::uint8_t operation,
                                                                    std::uint32_t value);

std::expected<EnableReply, StreamError> parse_enable_reply(std::span<const std::uint8_t> bytes);
std::expected<BatchReply, StreamError> parse_batch_reply(std::span<const std::uint8_t> bytes);
std::expected<Capacity, StreamError> parse_capacity(std::span<const std::uint8_t> bytes);
std::expected<BatchDone, StreamError> parse_done(std::span<const std::uint8_t> bytes);

// The largest whole number of native PDU bodies that fits in one parent, or none.
std::optional<std::uint16_t> interior_image(std::uint16_t logical, std::uint16_t native);

// One whole message in flight.
struct Parent {
    std::uint64_t len = 0;  // sets the fragment count
    std::uint32_t ordinal = 0;
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::uint32_t bytes = 0;  // image bytes, counted against `planned`
    friend bool operator==(const Parent&, const Parent&) = default;
};

// The book of one upload batch. Every operation that fails leaves it as it was, except finish's
// BATCH_INCOMPLETE, which comes after the parents the done record accounts for were retired.
class StreamLedger {
  public:
    // `slots` 0 counts as 1, above 4 as 4.
    StreamLedger(std::uint64_t owner, std::uint32_t lease, std::uint32_t batch,
                 std::uint32_t planned, std::uint32_t next_hid, std::uint32_t hid_grant,
                 std::uint8_t slots);

    // Raises the parent grant; never lowers it.
    void begin_grant(std::uint32_t parent_grant);
    // Raises the revision, the fragment grant and the parent grant; never lowers any of them.
    void raise_grants(std::uint32_t revision, std::uint32_t hid_grant, std::uint32_t parent_grant);

    // Whether the slots, the parent grant and the fragment grant allow a parent of `len` now.
    bool can_queue(std::uint64_t len) const;
    std::expected<Parent, StreamError> queue(std::uint64_t len, std::uint32_t bytes);
    std::expected<void, StreamError> scope(std::uint64_t owner, std::uint32_t lease,
                                           std::uint32_t batch) const;
    std::expected<Parent, StreamError> receipt(std::uint32_t first, std::uint32_t last,
                                               std::uint64_t len);
    std::expected<std::vector<Parent>, StreamError> recover_prefix(std::uint32_t accepted_parent,
                                                                   std::uint32_t accepted);
    std::expected<std::vector<Parent>, StreamError> finish(const BatchDone& done);

    std::uint64_t owner() const { return owner_; }
    std::uint32_t lease() const { return lease_; }
    std::uint32_t batch() const { return batch_; }
    std::uint32_t planned() const { return planned_; }
    std::size_t slots() const { return slots_; }
    std::uint32_t next_hid() const { return next_hid_; }
    std::uint32_t hid_grant() const { return hid_grant_; }
    std::uint32_t parent_grant() const { return parent_grant_; }
    std::uint32_t revision() const { return revision_; }
    // Wider than an ordinal: after ordinal 0xFFFFFFFF no later parent can be granted.
    std::uint64_t next_ordinal() const { return next_ordinal_; }
    std::uint32_t queued() const { return queued_; }
    std::uint32_t receipted() const { return receipted_; }
    std::uint32_t last_receipted() const { return last_receipted_; }
    const std::deque<Parent>& in_flight() const { return fifo_; }

    friend bool operator==(const StreamLedger&, const StreamLedger&) = default;

  private:
    // The last fragment counter of a parent of `len` from next_hid_, in 64 bits.
    std::uint64_t last_counter(std::uint64_t len) const;

    std::uint64_t owner_ = 0;
    std::uint32_t lease_ = 0;
    std::uint32_t batch_ = 0;
    std::uint32_t planned_ = 0;
    std::size_t slots_ = 1;
    std::uint32_t next_hid_ = 0;
    std::uint32_t hid_grant_ = 0;
    std::uint32_t parent_grant_ = 0;
    std::uint32_t revision_ = 0;
    std::uint64_t next_ordinal_ = 1;
    std::uint32_t queued_ = 0;
    std::uint32_t receipted_ = 0;
    std::uint32_t last_receipted_ = 0;
    std::deque<Parent> fifo_;
};

}  // namespace tovra::dongle_protocol::stream2
