/*
 * Builds the request payloads and decodes the reply, event and status-page payloads carried in
 * tunnel reports. Requests are written with detail::Writer. Decoders check exact length and
 * leading code, then read fixed little-endian offsets. Status pages share page_head's checks. The
 * decode_* functions return std::optional and drop the reason, while parse_core, parse_lease and
 * parse_target return the Violation of the first broken rule; decode_core and decode_lease wrap
 * the first two. Device addresses travel in a permuted byte order, and all-zero or all-0xFF wire
 * bytes mean no peer.
 */
#include "tovra/dongle_protocol/tunnel2_payload.hpp"

#include <algorithm>
#include <array>

#include "bytes.hpp"

namespace tovra::dongle_protocol::tunnel2_payload {

using detail::Bytes;
using detail::le16;
using detail::le32;
using detail::le64;

namespace {

// Exact payload length each decoder requires; decode_status_head treats STATUS_HEAD_LEN as a
// minimum.
constexpr std::size_t REPLY_LEN = 10;
constexpr std::size_t OPEN_REPLY_LEN = 14;
constexpr std::size_t STATUS_HEAD_LEN = 11;
constexpr std::size_t CORE_LEN = 35;
constexpr std::size_t TX_LEN = 40;
constexpr std::size_t LEASE_LEN = 40;
constexpr std::size_t TARGET_LEN = 32;
constexpr std::size_t LINK_UP_LEN = 32;
constexpr std::size_t LINK_DOWN_LEN = 18;
constexpr std::size_t TX_ACCEPTED_LEN = 24;
constexpr std::size_t CONTROL_COMPLETE_LEN = 24;

// The only reason a target page may give when nothing is offered.
constexpr std::uint8_t TARGET_NOT_OFFERED_REASON = 20;
// The full set of reason codes parse_target accepts; any other value gives TARGET_UNKNOWN_REASON.
constexpr std::array<std::uint8_t, 13> TARGET_REASONS{0,  1,  4,  17, 18, 19, 20,
                                                      22, 23, 25, 32, 33, 34};

// Fixed-extent view of 6 bytes for peer_from_wire; at + 6 must not pass the end, so callers pass
// length-checked payloads.
std::span<const std::uint8_t, 6> six(Bytes b, std::size_t at) {
    return b.subspan(at).first<6>();
}

bool has_code(Bytes p, std::size_t len, std::uint8_t code) {
    return p.size() == len && p[0] == code;
}

// The head every status page shares: code 3, status 0 and the page, checked in that order.
std::expected<void, Violation> page_head(Bytes p, std::size_t len, std::uint8_t page_no) {
    if (p.size() != len) {
        return std::unexpected(Violation::EXACT_PAYLOAD_LENGTH);
    }
    if (p[0] != request::STATUS) {
        return std::unexpected(Violation::WRONG_CODE);
    }
    if (p[10] != page_no) {
        return std::unexpected(Violation::WRONG_PAGE_FOR_PAYLOAD_TYPE);
    }
    if (p[1] != 0) {
        return std::unexpected(Violation::NON_OK_STATUS_REQUIRES_PREFIX_ONLY);
    }
    return {};
}

}  // namespace

std::vector<std::uint8_t> nonce_request(std::uint8_t code, std::uint64_t nonce) {
    return detail::Writer(9).u8(code).u64(nonce).take();
}

std::vector<std::uint8_t> lease_request(std::uint8_t code, std::uint64_t nonce,
                                        std::uint32_t value) {
    return detail::Writer(13).u8(code).u64(nonce).u32(value).take();
}

// 14 bytes: the STATUS code, nonce, page number and a 32-bit value.
std::vector<std::uint8_t> status_request(std::uint64_t nonce, std::uint8_t page_no,
                                         std::uint32_t value) {
    return detail::Writer(14).u8(request::STATUS).u64(nonce).u8(page_no).u32(value).take();
}

// Gives 20 bytes: code, nonce, six address bytes, route and lease. An absent address is sent as
// six zeros, which peer_from_wire reads back as no peer. Address bytes a0–a5 go out as a1, a0, a2,
// a5, a4, a3.
std::vector<std::uint8_t> open_request(std::uint64_t nonce, const std::optional<Address>& address,
                                       std::uint8_t route, std::uint32_t lease_id) {
    std::array<std::uint8_t, 6> wire{};
    if (address) {
        const auto& a = *address;
        wire = {a[1], a[0], a[2], a[5], a[4], a[3]};
    }
    return detail::Writer(20)
        .u8(request::OPEN)
        .u64(nonce)
        .bytes(wire)
        .u8(route)
        .u32(lease_id)
        .take();
}

// The byte swap is its own inverse, so the order used by open_request restores a0–a5.
std::optional<Address> peer_from_wire(std::span<const std::uint8_t, 6> w) {
    if (detail::all_equal(w, 0x00) || detail::all_equal(w, 0xFF)) {
        return std::nullopt;
    }
    return Address{w[1], w[0], w[2], w[5], w[4], w[3]};
}

// For example, cmd 3 and result 0 give "Reply { cmd: 3, result: 0 }".
std::string debug_text(const Reply& r) {
    std::string s = "Reply { cmd: ";
    detail::append_decimal(s, r.cmd);
    s += ", result: ";
    detail::append_decimal(s, r.result);
    s += " }";
    return s;
}

std::string_view name(Violation v) {
    switch (v) {
        case Violation::EXACT_PAYLOAD_LENGTH:
            return "EXACT_PAYLOAD_LENGTH";
        case Violation::WRONG_CODE:
            return "WRONG_CODE";
        case Violation::ZERO_NONCE:
            return "ZERO_NONCE";
        case Violation::END_REQUIRES_LEASE_ID:
            return "END_REQUIRES_LEASE_ID";
        case Violation::ABSENT_PEER_MUST_BE_ZERO:
            return "ABSENT_PEER_MUST_BE_ZERO";
        case Violation::ABSENT_LIMITS_MUST_BE_ZERO:
            return "ABSENT_LIMITS_MUST_BE_ZERO";
        case Violation::ACCEPTED_VALID_NOT_BOOLEAN:
            return "ACCEPTED_VALID_NOT_BOOLEAN";
        case Violation::ABSENT_ACCEPTED_TUPLE_MUST_BE_ZERO:
            return "ABSENT_ACCEPTED_TUPLE_MUST_BE_ZERO";
        case Violation::ABSENT_PENDING_TUPLE_MUST_BE_ZERO:
            return "ABSENT_PENDING_TUPLE_MUST_BE_ZERO";
        case Violation::ABSENT_PENDING_CONTROL_MUST_BE_ZERO:
            return "ABSENT_PENDING_CONTROL_MUST_BE_ZERO";
        case Violation::ABSENT_LAST_CONTROL_MUST_BE_ZERO:
            return "ABSENT_LAST_CONTROL_MUST_BE_ZERO";
        case Violation::ABSENT_LEASE_MUST_BE_ZERO:
            return "ABSENT_LEASE_MUST_BE_ZERO";
        case Violation::WRONG_PAGE_FOR_PAYLOAD_TYPE:
            return "WRONG_PAGE_FOR_PAYLOAD_TYPE";
        case Violation::NON_OK_STATUS_REQUIRES_PREFIX_ONLY:
            return "NON_OK_STATUS_REQUIRES_PREFIX_ONLY";
        case Violation::OK_STATUS_REQUIRES_FULL_PAGE:
            return "OK_STATUS_REQUIRES_FULL_PAGE";
        case Violation::WRONG_STATUS_COMMAND:
            return "WRONG_STATUS_COMMAND";
        case Violation::TARGET_UNKNOWN_SCHEMA:
            return "TARGET_UNKNOWN_SCHEMA";
        case Violation::TARGET_NOT_BOOLEAN:
            return "TARGET_NOT_BOOLEAN";
        case Violation::TARGET_UNKNOWN_REASON:
            return "TARGET_UNKNOWN_REASON";
        case Violation::TARGET_ABSENT_MUST_BE_ZERO:
            return "TARGET_ABSENT_MUST_BE_ZERO";
        case Violation::TARGET_INVALID_REASON:
            return "TARGET_INVALID_REASON";
        case Violation::TARGET_INVALID_IDENTITY:
            return "TARGET_INVALID_IDENTITY";
        case Violation::TARGET_UNKNOWN_ROUTE:
            return "TARGET_UNKNOWN_ROUTE";
        case Violation::TARGET_INVALID_TICKET:
            return "TARGET_INVALID_TICKET";
    }
    return "UNKNOWN";
}

// Any 10-byte payload is accepted, and cmd is whatever byte 0 holds.
std::optional<Reply> decode_reply(std::span<const std::uint8_t> p) {
    if (p.size() != REPLY_LEN) {
        return std::nullopt;
    }
    return Reply{p[0], p[1]};
}

std::optional<OpenReply> decode_open_reply(std::span<const std::uint8_t> p) {
    if (!has_code(p, OPEN_REPLY_LEN, request::OPEN)) {
        return std::nullopt;
    }
    return OpenReply{p[1], le64(p, 2), le32(p, 10)};
}

// Accepts any length from 11 bytes up, so it can read the head of every page, including a non-OK
// reply that carries only the prefix.
std::optional<StatusHead> decode_status_head(std::span<const std::uint8_t> p) {
    if (p.size() < STATUS_HEAD_LEN || p[0] != request::STATUS) {
        return std::nullopt;
    }
    return StatusHead{p[1], le64(p, 2), p[10]};
}

// Address bytes are 13–18; an all-zero or all-0xFF address decodes as absent.
std::optional<LinkUp> decode_link_up(std::span<const std::uint8_t> p) {
    if (!has_code(p, LINK_UP_LEN, event::LINK_UP)) {
        return std::nullopt;
    }
    LinkUp e;
    e.request_id = le32(p, 1);
    e.nonce = le64(p, 5);
    e.address = peer_from_wire(six(p, 13));
    e.frame_limit = le16(p, 19);
    e.stream_param = le16(p, 21);
    e.opaque = p[23];
    e.grant_end = le32(p, 24);
    e.opaque_tail = le32(p, 28);
    return e;
}

std::optional<LinkDown> decode_link_down(std::span<const std::uint8_t> p) {
    if (!has_code(p, LINK_DOWN_LEN, event::LINK_DOWN)) {
        return std::nullopt;
    }
    return LinkDown{p[1], le32(p, 2), le64(p, 6), le32(p, 14)};
}

std::optional<TxAccepted> decode_tx_accepted(std::span<const std::uint8_t> p) {
    if (!has_code(p, TX_ACCEPTED_LEN, event::TX_ACCEPTED)) {
        return std::nullopt;
    }
    TxAccepted e;
    e.first = le32(p, 1);
    e.accepted = le32(p, 5);
    e.length = le16(p, 9);
    e.opaque = le32(p, 11);
    e.grant_end = le32(p, 15);
    e.status = p[19];
    e.revision = le32(p, 20);
    return e;
}

std::optional<ControlComplete> decode_control_complete(std::span<const std::uint8_t> p) {
    if (!has_code(p, CONTROL_COMPLETE_LEN, event::CONTROL_COMPLETE)) {
        return std::nullopt;
    }
    ControlComplete e;
    e.request_id = le32(p, 1);
    e.nonce = le64(p, 5);
    e.opaque = p[13];
    e.result = p[14];
    e.lease_id = le32(p, 15);
    e.lease_state = p[19];
    e.opaque_tail = le32(p, 20);
    return e;
}

// Accepted flag at 31 must be 0 or 1, and when it is 0 the accepted tuple at 25–30 must be zero.
// States other than 2 and 3 are not pending, so the pending tuple at 32–39 must be zero; any
// broken rule gives nullopt.
std::optional<TxPage> decode_tx(std::span<const std::uint8_t> p) {
    if (!page_head(p, TX_LEN, page::TX)) {
        return std::nullopt;
    }
    const std::uint8_t state = p[11];
    const std::uint8_t accepted_flag = p[31];
    if (accepted_flag > 1) {
        return std::nullopt;
    }
    if (accepted_flag == 0 && (le32(p, 25) != 0 || le16(p, 29) != 0)) {
        return std::nullopt;
    }
    const bool pending = state == 2 || state == 3;
    if (!pending && (le32(p, 32) != 0 || le32(p, 36) != 0)) {
        return std::nullopt;
    }
    TxPage t;
    t.nonce = le64(p, 2);
    t.state = state;
    t.failure = p[12];
    t.revision = le32(p, 13);
    t.next_counter = le32(p, 17);
    t.grant_end = le32(p, 21);
    if (accepted_flag == 1) {
        t.accepted = TxPage::Accepted{le32(p, 25), le16(p, 29)};
    }
    if (pending) {
        t.pending = TxPage::Pending{le32(p, 32), le32(p, 36)};
    }
    return t;
}

std::expected<CorePage, Violation> parse_core(std::span<const std::uint8_t> p) {
    if (auto head = page_head(p, CORE_LEN, page::CORE); !head) {
        return std::unexpected(head.error());
    }
    // Flag bit 0 marks a peer at 14–19, and bit 1 marks limits at 20–24; absent fields must be all
    // zero.
    const std::uint8_t flags = p[12];
    if ((flags & 0x01) == 0 && !detail::all_equal(p.subspan(14, 6), 0)) {
        return std::unexpected(Violation::ABSENT_PEER_MUST_BE_ZERO);
    }
    if ((flags & 0x02) == 0 && !detail::all_equal(p.subspan(20, 5), 0)) {
        return std::unexpected(Violation::ABSENT_LIMITS_MUST_BE_ZERO);
    }
    CorePage c;
    c.nonce = le64(p, 2);
    c.opaque11 = p[11];
    c.flags = flags;
    c.opaque13 = p[13];
    // With bit 0 set, the peer still decodes as absent if its bytes are all zero or all 0xFF.
    c.peer = peer_from_wire(six(p, 14));
    c.limit_value = le32(p, 20);
    c.limit_byte = p[24];
    c.caps = le16(p, 25);
    c.open_ticket = le32(p, 27);
    c.opaque31 = le32(p, 31);
    return c;
}

std::expected<LeasePage, Violation> parse_lease(std::span<const std::uint8_t> p) {
    if (auto head = page_head(p, LEASE_LEN, page::LEASE); !head) {
        return std::unexpected(head.error());
    }
    const std::uint8_t state = p[11];
    // Lease state 0 means no lease, so bytes 12–35 must be zero; bytes 36–39 are not checked.
    if (state == 0 && !detail::all_equal(p.subspan(12, 24), 0)) {
        return std::unexpected(Violation::ABSENT_LEASE_MUST_BE_ZERO);
    }
    LeasePage l;
    l.nonce = le64(p, 2);
    l.state = state;
    l.lease_id = le32(p, 12);
    l.holder = le64(p, 16);
    l.opaque24 = le32(p, 24);
    l.opaque28 = p[28];
    l.address = peer_from_wire(six(p, 29));
    l.opaque35 = p[35];
    l.opaque36 = le32(p, 36);
    return l;
}

// Uses its own check order instead of page_head: length, nonzero nonce, code, status, page, then
// schema 1. So a zero nonce is reported before a wrong code.
std::expected<TargetPage, Violation> parse_target(std::span<const std::uint8_t> p) {
    const auto fail = [](Violation v) { return std::unexpected(v); };
    if (p.size() != TARGET_LEN) {
        return fail(Violation::EXACT_PAYLOAD_LENGTH);
    }
    if (le64(p, 2) == 0) {
        return fail(Violation::ZERO_NONCE);
    }
    if (p[0] != request::STATUS) {
        return fail(Violation::WRONG_STATUS_COMMAND);
    }
    if (p[1] != 0) {
        return fail(Violation::NON_OK_STATUS_REQUIRES_PREFIX_ONLY);
    }
    if (p[10] != page::TARGET) {
        return fail(Violation::WRONG_PAGE_FOR_PAYLOAD_TYPE);
    }
    if (p[11] != 1) {
        return fail(Violation::TARGET_UNKNOWN_SCHEMA);
    }
    const std::uint8_t offered = p[12];
    const std::uint8_t identity_kind = p[13];
    const auto wire = six(p, 14);
    const std::uint8_t route = p[20];
    const std::uint8_t ready = p[21];
    const std::uint8_t reason = p[22];
    const std::uint8_t upgrade = p[23];
    const std::uint32_t ticket = le32(p, 24);
    // These three bytes must be 0 or 1; identity_kind and route are checked separately below.
    if (offered > 1 || ready > 1 || upgrade > 1) {
        return fail(Violation::TARGET_NOT_BOOLEAN);
    }
    if (std::ranges::find(TARGET_REASONS, reason) == TARGET_REASONS.end()) {
        return fail(Violation::TARGET_UNKNOWN_REASON);
    }
    const auto peer = peer_from_wire(wire);
    // An offered target needs identity kind 1, a real peer and a known route. ready is 1 exactly
    // when reason is 0 and exactly when the ticket is nonzero, so ready 0 with reason 22 and
    // ticket 0 passes.
    if (offered == 1) {
        if (identity_kind != 1 || !peer) {
            return fail(Violation::TARGET_INVALID_IDENTITY);
        }
        if (route != ROUTE_CLASSIC && route != ROUTE_LE) {
            return fail(Violation::TARGET_UNKNOWN_ROUTE);
        }
        if ((ready == 1) != (reason == 0)) {
            return fail(Violation::TARGET_INVALID_REASON);
        }
        if ((ready == 1) != (ticket != 0)) {
            return fail(Violation::TARGET_INVALID_TICKET);
        }
    } else {
        // upgrade must equal ready, which is already required to be 0, so upgrade must be 0 too.
        if (identity_kind != 0 || !detail::all_equal(wire, 0) || route != 0 || ready != 0 ||
            upgrade != ready || ticket != 0) {
            return fail(Violation::TARGET_ABSENT_MUST_BE_ZERO);
        }
        if (reason != TARGET_NOT_OFFERED_REASON) {
            return fail(Violation::TARGET_INVALID_REASON);
        }
    }
    TargetPage t;
    t.nonce = le64(p, 2);
    t.schema = p[11];
    t.offered = offered == 1;
    t.identity_kind = identity_kind;
    t.peer = peer;
    t.route = route;
    t.ready = ready == 1;
    t.reason = reason;
    t.upgrade = upgrade == 1;
    t.ticket = ticket;
    // Bytes 28–31 are kept as read and are not checked.
    t.trailing = le32(p, 28);
    return t;
}

// Same checks as parse_core; only the reason for a failure is dropped.
std::optional<CorePage> decode_core(std::span<const std::uint8_t> p) {
    auto r = parse_core(p);
    if (!r) {
        return std::nullopt;
    }
    return std::move(*r);
}

std::optional<LeasePage> decode_lease(std::span<const std::uint8_t> p) {
    auto r = parse_lease(p);
    if (!r) {
        return std::nullopt;
    }
    return std::move(*r);
}

}  // namespace tovra::dongle_protocol::tunnel2_payload
