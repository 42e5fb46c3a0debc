/*
 * Builds the streaming-batch request messages and checks the reply, capacity and completion
 * messages that come back. Requests are written field by field with detail::Writer, and each
 * parser reads fixed little-endian offsets into a record. Each parser checks in a fixed order:
 * exact length first, then shape bytes (code, status, markers), then value limits. It returns the
 * StreamError kind of the first rule that fails. Enable and batch replies of refusal length are
 * sent to refusal before the full-length check. StreamError::message and the debug_text overloads
 * turn errors and records into text, and parse_enable_reply's limit check uses interior_image.
 */
#include "tovra/dongle_protocol/stream2.hpp"

#include <string_view>

#include "bytes.hpp"

namespace tovra::dongle_protocol::stream2 {

using detail::Bytes;
using detail::le16;
using detail::le32;
using detail::le64;
using K = StreamError::Kind;

namespace {

// Leading code byte of each message; the request builders write it first and the parsers require
// it at byte 0.
constexpr std::uint8_t ENABLE_CODE = 7;
constexpr std::uint8_t BATCH_CODE = 8;
constexpr std::uint8_t CAPACITY_CODE = 5;
constexpr std::uint8_t DONE_CODE = 6;

// Returns the enumerator's own spelling; a value outside the listed enumerators falls through to
// "UNKNOWN".
std::string_view kind_name(K k) {
    switch (k) {
        case K::REFUSED:
            return "REFUSED";
        case K::STREAM_ENABLE38:
            return "STREAM_ENABLE38";
        case K::STREAM_ENABLE_SHAPE:
            return "STREAM_ENABLE_SHAPE";
        case K::STREAM_ENABLE_LIMITS:
            return "STREAM_ENABLE_LIMITS";
        case K::BATCH_SCOPE:
            return "BATCH_SCOPE";
        case K::BATCH_OPERATION:
            return "BATCH_OPERATION";
        case K::SHORT_REFUSAL:
            return "SHORT_REFUSAL";
        case K::BATCH_REPLY41:
            return "BATCH_REPLY41";
        case K::BATCH_REPLY_SHAPE:
            return "BATCH_REPLY_SHAPE";
        case K::BATCH_REPLY_SCOPE_PREFIX:
            return "BATCH_REPLY_SCOPE_PREFIX";
        case K::INCOMPLETE_SUCCESS:
            return "INCOMPLETE_SUCCESS";
        case K::CAPACITY39:
            return "CAPACITY39";
        case K::CAPACITY_SHAPE:
            return "CAPACITY_SHAPE";
        case K::CAPACITY_GRANTS:
            return "CAPACITY_GRANTS";
        case K::DONE34:
            return "DONE34";
        case K::DONE_SCOPE_PREFIX:
            return "DONE_SCOPE_PREFIX";
        case K::SCOPE_MISMATCH:
            return "SCOPE_MISMATCH";
        case K::STALE_GRANT:
            return "STALE_GRANT";
        case K::DEVICE_COUNTER_AHEAD:
            return "DEVICE_COUNTER_AHEAD";
        case K::QUEUE_LIMIT:
            return "QUEUE_LIMIT";
        case K::NO_PENDING_RECEIPT:
            return "NO_PENDING_RECEIPT";
        case K::FIFO_RECEIPT_MISMATCH:
            return "FIFO_RECEIPT_MISMATCH";
        case K::PREFIX_ROLLBACK:
            return "PREFIX_ROLLBACK";
        case K::PREFIX_AHEAD:
            return "PREFIX_AHEAD";
        case K::PREFIX_BYTES:
            return "PREFIX_BYTES";
        case K::BATCH_FAILED:
            return "BATCH_FAILED";
        case K::BATCH_INCOMPLETE:
            return "BATCH_INCOMPLETE";
        case K::LIMITS:
            return "LIMITS";
    }
    return "UNKNOWN";
}

// Wraps a kind so parsers can return it directly as the error side of any std::expected result
// type.
std::unexpected<StreamError> fail(K k) {
    return std::unexpected(StreamError(k));
}

// A 10-byte refusal [code, status, nonce]: REFUSED only when both status and nonce are set.
StreamError refusal(Bytes b) {
    // Status sits at byte 1 and the nonce at bytes 2–9; a zero in either makes the refusal a
    // SHORT_REFUSAL, which carries no status.
    if (b[1] != 0 && le64(b, 2) != 0) {
        return StreamError::refused(b[1]);
    }
    return StreamError(K::SHORT_REFUSAL);
}

// "{:?}" of a record: "Name { field: value, … }".
class DebugText {
  public:
    // s_ holds the text so far and first_ makes field put ", " only between fields; for example,
    // DebugText("A").field("x", 1).field("y", 2).done() gives "A { x: 1, y: 2 }".
    explicit DebugText(std::string_view type) : s_(type) { s_ += " { "; }
    DebugText& field(std::string_view name, std::uint64_t value) {
        if (!first_) {
            s_ += ", ";
        }
        first_ = false;
        s_ += name;
        s_ += ": ";
        detail::append_decimal(s_, value);
        return *this;
    }
    std::string done() { return s_ + " }"; }

  private:
    std::string s_;
    bool first_ = true;
};

// The fragment counter check `grant` ≥ `next` − 1, in 64 bits.
bool grant_covers(std::uint32_t grant, std::uint32_t next) {
    return std::uint64_t{grant} + 1 >= next;
}

}  // namespace

// REFUSED prints the status as two lowercase hex digits from its high and low nibble, so status
// 0x2A gives "REFUSED(0x2a)"; every other kind prints its name.
std::string StreamError::message() const {
    if (kind == K::REFUSED) {
        static constexpr char digits[] = "0123456789abcdef";
        std::string s = "REFUSED(0x";
        s += digits[status >> 4];
        s += digits[status & 0x0F];
        s += ')';
        return s;
    }
    return std::string(kind_name(kind));
}

std::string debug_text(const EnableReply& r) {
    return DebugText("EnableReply")
        .field("owner", r.owner)
        .field("lease", r.lease)
        .field("logical", r.logical)
        .field("native", r.native)
        .field("children", r.children)
        .field("initial_window", r.initial_window)
        .field("max_window", r.max_window)
        .field("slots", r.slots)
        .field("next_hid", r.next_hid)
        .field("hid_grant", r.hid_grant)
        .field("deadline_ms", r.deadline_ms)
        .field("revision", r.revision)
        .done();
}

std::string debug_text(const BatchReply& r) {
    return DebugText("BatchReply")
        .field("owner", r.owner)
        .field("state", r.state)
        .field("lease", r.lease)
        .field("batch", r.batch)
        .field("planned", r.planned)
        .field("accepted", r.accepted)
        .field("accepted_parent", r.accepted_parent)
        .field("parent_grant", r.parent_grant)
        .field("revision", r.revision)
        .field("slots", r.slots)
        .done();
}

// Writes code, nonce, lease, the marker 0x02, logical, then the fixed bytes 0x20 and 0x01; unlike
// batch_request, it checks no argument.
std::vector<std::uint8_t> enable_request(std::uint64_t nonce, std::uint32_t lease,
                                         std::uint16_t logical) {
    return detail::Writer(ENABLE_REQUEST_LEN)
        .u8(ENABLE_CODE)
        .u64(nonce)
        .u32(lease)
        .u8(0x02)
        .u16(logical)
        .u8(0x20)
        .u8(0x01)
        .take();
}

std::expected<std::vector<std::uint8_t>, StreamError> batch_request(std::uint64_t nonce,
                                                                    std::uint32_t lease,
                                                                    std::uint32_t batch,
                                                                    std::uint8_t operation,
                                                                    std::uint32_t value) {
    // Zero scope identifiers are rejected before the operation is looked at, so a bad nonce and a
    // bad operation together report BATCH_SCOPE.
    if (nonce == 0 || lease == 0 || batch == 0) {
        return fail(K::BATCH_SCOPE);
    }
    // OP_BEGIN needs a nonzero value, OP_STATUS and OP_CANCEL need value zero, and any other code
    // fails; for example, OP_CANCEL with value 5 gives BATCH_OPERATION.
    const bool op_ok = operation == OP_BEGIN                                ? value != 0
                       : (operation == OP_STATUS || operation == OP_CANCEL) ? value == 0
                                                                            : false;
    if (!op_ok) {
        return fail(K::BATCH_OPERATION);
    }
    return detail::Writer(BATCH_REQUEST_LEN)
        .u8(BATCH_CODE)
        .u64(nonce)
        .u32(lease)
        .u8(0x02)
        .u8(operation)
        .u32(batch)
        .u32(value)
        .take();
}

std::expected<EnableReply, StreamError> parse_enable_reply(std::span<const std::uint8_t> b) {
    // A refusal-sized message is checked only for its code; with the right code, refusal then
    // decides between REFUSED and SHORT_REFUSAL.
    if (b.size() == REFUSAL_LEN) {
        if (b[0] != ENABLE_CODE) {
            return fail(K::STREAM_ENABLE38);
        }
        return std::unexpected(refusal(b));
    }
    if (b.size() != ENABLE_REPLY_LEN) {
        return fail(K::STREAM_ENABLE38);
    }
    // All fields are read before any check; byte 1 is the status, and bytes 10 and 11 are fixed
    // markers tested below.
    EnableReply r;
    r.owner = le64(b, 2);
    r.lease = le32(b, 12);
    r.logical = le16(b, 16);
    r.native = le16(b, 18);
    r.children = b[20];
    r.initial_window = b[21];
    r.max_window = b[22];
    r.slots = b[23];
    r.next_hid = le32(b, 24);
    r.hid_grant = le32(b, 28);
    r.deadline_ms = le16(b, 32);
    r.revision = le32(b, 34);
    // Shape rules: zero status, markers 2 and 1, at least one child, 1–4 slots, and an initial
    // window no larger than the maximum.
    if (b[0] != ENABLE_CODE || b[1] != 0 || b[10] != 2 || b[11] != 1 || r.children == 0 ||
        r.slots < 1 || r.slots > 4 || r.initial_window > r.max_window) {
        return fail(K::STREAM_ENABLE_SHAPE);
    }
    // Native 9 passes its own range check but still fails interior_image, which rounds it down to
    // 8; the grant must also reach next_hid − 1.
    if (r.owner == 0 || r.lease == 0 || r.logical < 14 || r.logical > 1024 || r.native < 9 ||
        r.native > 251 || r.next_hid == 0 || !grant_covers(r.hid_grant, r.next_hid) ||
        !interior_image(r.logical, r.native)) {
        return fail(K::STREAM_ENABLE_LIMITS);
    }
    return r;
}

// Same refusal routing as parse_enable_reply; byte 10 is a marker, state is byte 11, and the
// 32-bit fields run from offset 12 to 39, with slots at 40.
std::expected<BatchReply, StreamError> parse_batch_reply(std::span<const std::uint8_t> b) {
    if (b.size() == REFUSAL_LEN) {
        if (b[0] != BATCH_CODE) {
            return fail(K::BATCH_REPLY41);
        }
        return std::unexpected(refusal(b));
    }
    if (b.size() != BATCH_REPLY_LEN) {
        return fail(K::BATCH_REPLY41);
    }
    BatchReply r;
    r.owner = le64(b, 2);
    r.state = b[11];
    r.lease = le32(b, 12);
    r.batch = le32(b, 16);
    r.planned = le32(b, 20);
    r.accepted = le32(b, 24);
    r.accepted_parent = le32(b, 28);
    r.parent_grant = le32(b, 32);
    r.revision = le32(b, 36);
    r.slots = b[40];
    // Here slots must be exactly 4, while the enable reply allows 1–4.
    if (b[0] != BATCH_CODE || b[1] != 0 || b[10] != 2 || r.state > 5 || r.slots != 4) {
        return fail(K::BATCH_REPLY_SHAPE);
    }
    // Progress may not exceed its bound: accepted bytes stay within planned, and accepted parents
    // within the parent grant.
    if (r.owner == 0 || r.lease == 0 || r.batch == 0 || r.planned == 0 || r.accepted > r.planned ||
        r.accepted_parent > r.parent_grant) {
        return fail(K::BATCH_REPLY_SCOPE_PREFIX);
    }
    // A finished state with partial acceptance is rejected; for example, planned 100 and accepted
    // 60 give INCOMPLETE_SUCCESS.
    if (r.state == BATCH_STATE_DONE && r.accepted != r.planned) {
        return fail(K::INCOMPLETE_SUCCESS);
    }
    return r;
}

// Capacity messages have no status byte and no refusal form, so fields start at offset 1, and the
// marker 2 is the final byte, at 38.
std::expected<Capacity, StreamError> parse_capacity(std::span<const std::uint8_t> b) {
    if (b.size() != CAPACITY_LEN) {
        return fail(K::CAPACITY39);
    }
    Capacity c;
    c.owner = le64(b, 1);
    c.lease = le32(b, 9);
    c.batch = le32(b, 13);
    c.accepted_parent = le32(b, 17);
    c.parent_grant = le32(b, 21);
    c.next_hid = le32(b, 25);
    c.hid_grant = le32(b, 29);
    c.revision = le32(b, 33);
    c.slots = b[37];
    // Slots may be 0 here, unlike in the enable reply.
    if (b[0] != CAPACITY_CODE || c.owner == 0 || c.lease == 0 || c.batch == 0 || c.slots > 4 ||
        b[38] != 2) {
        return fail(K::CAPACITY_SHAPE);
    }
    // Same grant rules as the enable reply, applied to updated values.
    if (c.accepted_parent > c.parent_grant || c.next_hid == 0 ||
        !grant_covers(c.hid_grant, c.next_hid)) {
        return fail(K::CAPACITY_GRANTS);
    }
    return c;
}

// Result at byte 17 is 0 for success; there is no status byte, so fields start at offset 1.
std::expected<BatchDone, StreamError> parse_done(std::span<const std::uint8_t> b) {
    if (b.size() != DONE_LEN) {
        return fail(K::DONE34);
    }
    BatchDone d;
    d.owner = le64(b, 1);
    d.lease = le32(b, 9);
    d.batch = le32(b, 13);
    d.result = b[17];
    d.planned = le32(b, 18);
    d.accepted = le32(b, 22);
    d.accepted_parent = le32(b, 26);
    d.revision = le32(b, 30);
    if (b[0] != DONE_CODE || d.owner == 0 || d.lease == 0 || d.batch == 0 || d.planned == 0 ||
        d.accepted > d.planned) {
        return fail(K::DONE_SCOPE_PREFIX);
    }
    // Only a successful result must be complete; a nonzero result with partial acceptance parses,
    // and StreamLedger::finish then rejects it as BATCH_FAILED.
    if (d.result == 0 && d.accepted != d.planned) {
        return fail(K::INCOMPLETE_SUCCESS);
    }
    return d;
}

// Rounds native down to even, takes step = n − 8 and room = logical − 13, and returns the largest
// multiple of step within room. For example, logical 100 and native 41 give n 40, step 32, room 87
// and size 64, while logical 20 gives room 7 and so nullopt.
std::optional<std::uint16_t> interior_image(std::uint16_t logical, std::uint16_t native) {
    if (native < 8) {
        return std::nullopt;
    }
    const unsigned n = native & ~1U;
    if (logical < 14 || logical > 1024 || n < 9 || n > 250) {
        return std::nullopt;
    }
    const unsigned step = n - 8;
    const unsigned room = logical - 13U;
    const unsigned size = room / step * step;
    if (size == 0) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(size);
}

}  // namespace tovra::dongle_protocol::stream2
