/*
 * Frames and unframes the fixed-length tunnel reports. decode checks a raw report for one
 * direction field by field and copies out its payload. encode writes a Report into a zero-padded
 * array, and fragment splits a message into consecutive data reports of at most MAX_PAYLOAD bytes.
 * HostTx::send allows one message in flight, keeps its counters within grant_end and 32 bits, and
 * then fragments it. RxStream::push accepts inbound reports only in exact counter order.
 */
#include "tovra/dongle_protocol/tunnel2.hpp"

#include <algorithm>

#include "bytes.hpp"

namespace tovra::dongle_protocol::tunnel2 {

using detail::le32;

std::string_view name(DecodeError e) {
    switch (e) {
        case DecodeError::EXACT_REPORT_LENGTH:
            return "EXACT_REPORT_LENGTH";
        case DecodeError::DIRECTION_REPORT_ID:
            return "DIRECTION_REPORT_ID";
        case DecodeError::UNSUPPORTED_MAJOR:
            return "UNSUPPORTED_MAJOR";
        case DecodeError::UNKNOWN_KIND:
            return "UNKNOWN_KIND";
        case DecodeError::EVENT_DIRECTION:
            return "EVENT_DIRECTION";
        case DecodeError::UNKNOWN_STREAM:
            return "UNKNOWN_STREAM";
        case DecodeError::KIND_STREAM_MISMATCH:
            return "KIND_STREAM_MISMATCH";
        case DecodeError::INVALID_FLAGS:
            return "INVALID_FLAGS";
        case DecodeError::PAYLOAD_LENGTH:
            return "PAYLOAD_LENGTH";
        case DecodeError::EMPTY_DATA:
            return "EMPTY_DATA";
        case DecodeError::EMPTY_EVENT:
            return "EMPTY_EVENT";
        case DecodeError::NONZERO_PADDING:
            return "NONZERO_PADDING";
        case DecodeError::ZERO_COUNTER:
            return "ZERO_COUNTER";
        case DecodeError::ZERO_BOOT_PAIR:
            return "ZERO_BOOT_PAIR";
        case DecodeError::ZERO_SESSION:
            return "ZERO_SESSION";
        case DecodeError::NON_CANONICAL_FRAGMENT:
            return "NON_CANONICAL_FRAGMENT";
    }
    return "UNKNOWN";
}

std::string_view name(SendBlock b) {
    switch (b) {
        case SendBlock::InFlight:
            return "InFlight";
        case SendBlock::NoGrant:
            return "NoGrant";
        case SendBlock::Drained:
            return "Drained";
    }
    return "SendBlock";
}

// Header layout: report id, major, kind, stream, 32-bit counter at 4, flags at 8, payload length
// at 9, boot pair at 10, ticket at 18. Checks run in a fixed order, so the first broken rule names
// the error.
std::expected<Report, DecodeError> decode(Direction direction, std::span<const std::uint8_t> b) {
    using E = DecodeError;
    const auto fail = [](E e) { return std::unexpected(e); };
    const bool to_dongle = direction == Direction::HostToDongle;

    if (b.size() != REPORT_LEN) {
        return fail(E::EXACT_REPORT_LENGTH);
    }
    // The report id is REPORT_ID_BASE plus the direction's enumerator value, so a report decoded
    // for the wrong direction fails here.
    if (b[0] != REPORT_ID_BASE + static_cast<std::uint8_t>(direction)) {
        return fail(E::DIRECTION_REPORT_ID);
    }
    if (b[1] != MAJOR) {
        return fail(E::UNSUPPORTED_MAJOR);
    }
    const std::uint8_t kind = b[2];
    if (kind != KIND_CONTROL && kind != KIND_DATA && kind != KIND_EVENT) {
        return fail(E::UNKNOWN_KIND);
    }
    if (kind == KIND_EVENT && to_dongle) {
        return fail(E::EVENT_DIRECTION);
    }
    const std::uint8_t stream = b[3];
    if (stream > 2) {
        return fail(E::UNKNOWN_STREAM);
    }
    // Control reports must use stream 0, and data and event reports streams 1 or 2.
    if ((kind == KIND_CONTROL) != (stream == 0)) {
        return fail(E::KIND_STREAM_MISMATCH);
    }
    const std::uint8_t flags = b[8];
    const bool outbound_data = to_dongle && kind == KIND_DATA;
    // Only host-to-dongle data may set flags, and only values 0–3; every other report must carry
    // 0.
    if (outbound_data ? flags >= 4 : flags != 0) {
        return fail(E::INVALID_FLAGS);
    }
    const std::size_t len = b[9];
    if (len > MAX_PAYLOAD) {
        return fail(E::PAYLOAD_LENGTH);
    }
    if (kind == KIND_DATA && len == 0) {
        return fail(E::EMPTY_DATA);
    }
    if (kind == KIND_EVENT && len == 0) {
        return fail(E::EMPTY_EVENT);
    }
    // Every byte after the payload must be zero, so each report has one encoding.
    if (!detail::all_equal(b.subspan(HEADER_LEN + len), 0)) {
        return fail(E::NONZERO_PADDING);
    }
    const std::uint32_t counter = le32(b, 4);
    if (counter == 0) {
        return fail(E::ZERO_COUNTER);
    }
    const std::uint64_t boot_pair = detail::le64(b, 10);
    const std::uint32_t ticket = le32(b, 18);
    // A zero boot pair is allowed only on a control report whose ticket is also zero.
    if (boot_pair == 0 && (kind != KIND_CONTROL || ticket != 0)) {
        return fail(E::ZERO_BOOT_PAIR);
    }
    if (kind != KIND_CONTROL && ticket == 0) {
        return fail(E::ZERO_SESSION);
    }
    // Outbound fragments other than the last must be full, which is the split that fragment
    // produces.
    if (outbound_data && (flags & FLAG_LAST) == 0 && len != MAX_PAYLOAD) {
        return fail(E::NON_CANONICAL_FRAGMENT);
    }
    Report r;
    r.payload.assign(b.begin() + HEADER_LEN, b.begin() + HEADER_LEN + len);
    r.counter = counter;
    r.identity = Identity{boot_pair, ticket};
    r.kind = kind;
    r.stream = stream;
    r.flags = flags;
    return r;
}

// An oversized payload is a contract failure rather than an error value; the array starts zeroed,
// so bytes past the payload are the padding that decode requires. No other field is checked.
ReportBytes encode(Direction direction, const Report& report) {
    if (report.payload.size() > MAX_PAYLOAD) {
        detail::contract_failure("tunnel2 payload over 41 bytes");
    }
    ReportBytes out{};
    detail::Writer w(REPORT_LEN);
    w.u8(REPORT_ID_BASE + static_cast<std::uint8_t>(direction))
        .u8(MAJOR)
        .u8(report.kind)
        .u8(report.stream)
        .u32(report.counter)
        .u8(report.flags)
        .u8(static_cast<std::uint8_t>(report.payload.size()))
        .u64(report.identity.boot_pair)
        .u32(report.identity.ticket)
        .bytes(report.payload);
    const auto head = w.take();
    std::ranges::copy(head, out.begin());
    return out;
}

// n is the ceiling of size / MAX_PAYLOAD, so an empty payload gives no reports. With a 41-byte
// limit, a 90-byte message gives fragments of 41, 41 and 8 bytes at counters first to first + 2,
// flagged FIRST, none and LAST. A single fragment carries both flags.
std::vector<Report> fragment(std::span<const std::uint8_t> payload, const Identity& identity,
                             std::uint32_t first) {
    const std::size_t n = (payload.size() + MAX_PAYLOAD - 1) / MAX_PAYLOAD;
    if (n != 0 && std::uint64_t{first} + n - 1 > 0xFFFFFFFFULL) {
        detail::contract_failure("tunnel2 fragment counters past 32 bits");
    }
    std::vector<Report> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        Report r;
        const auto chunk = payload.subspan(i * MAX_PAYLOAD,
                                           std::min(MAX_PAYLOAD, payload.size() - i * MAX_PAYLOAD));
        r.payload.assign(chunk.begin(), chunk.end());
        r.counter = static_cast<std::uint32_t>(first + i);
        r.identity = identity;
        r.kind = KIND_DATA;
        r.stream = 1;
        r.flags =
            static_cast<std::uint8_t>((i == 0 ? FLAG_FIRST : 0) | (i + 1 == n ? FLAG_LAST : 0));
        out.push_back(std::move(r));
    }
    return out;
}

std::expected<std::vector<Report>, SendBlock> HostTx::send(std::span<const std::uint8_t> message) {
    // An empty message returns no reports and changes no state, even when drained or in flight.
    if (message.empty()) {
        return std::vector<Report>{};
    }
    if (next == 0 || drained) {
        return std::unexpected(SendBlock::Drained);
    }
    if (in_flight) {
        return std::unexpected(SendBlock::InFlight);
    }
    const std::uint64_t n = (message.size() + MAX_PAYLOAD - 1) / MAX_PAYLOAD;
    const std::uint64_t last = std::uint64_t{next} + n - 1;
    // Running past 32-bit counters counts as Drained rather than NoGrant, since no later grant
    // could help.
    if (last > 0xFFFFFFFFULL) {
        return std::unexpected(SendBlock::Drained);
    }
    if (last > grant_end) {
        return std::unexpected(SendBlock::NoGrant);
    }
    auto reports = fragment(message, identity, next);
    // While this is set, send returns InFlight for every further non-empty message.
    in_flight = Pending{next, static_cast<std::uint32_t>(last)};
    // The counter after 0xFFFFFFFF does not exist: 0 marks the counters exhausted.
    next = last == 0xFFFFFFFFULL ? 0 : static_cast<std::uint32_t>(last + 1);
    return reports;
}

// For example, with expected 5: counter 3 returns an empty vector (duplicate or old), 7 returns
// Gap{5}, and 5 returns its payload and moves expected to 6. expected is assigned in 64 bits, so
// counter 0xFFFFFFFF does not wrap it to 0.
std::expected<std::vector<std::uint8_t>, RxStream::Gap> RxStream::push(const Report& report) {
    if (report.counter < expected) {
        return std::vector<std::uint8_t>{};
    }
    if (report.counter > expected) {
        return std::unexpected(Gap{static_cast<std::uint32_t>(expected)});
    }
    expected = std::uint64_t{report.counter} + 1;
    return report.payload;
}

}  // namespace tovra::dongle_protocol::tunnel2
