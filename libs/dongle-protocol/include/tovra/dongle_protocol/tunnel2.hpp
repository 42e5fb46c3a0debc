#pragma once
// The tunnel collection's 63-byte report, the fragmenting of host messages, the host's sender
// window of one session and the in-order check of inbound data.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tovra/dongle_protocol/common.hpp"

namespace tovra::dongle_protocol::tunnel2 {

inline constexpr std::uint8_t REPORT_ID_BASE = 0x23;  // plus the direction
inline constexpr std::uint8_t MAJOR = 2;
inline constexpr std::size_t HEADER_LEN = 22;
inline constexpr std::size_t MAX_PAYLOAD = 41;

inline constexpr std::uint8_t KIND_CONTROL = 1;
inline constexpr std::uint8_t KIND_DATA = 2;
inline constexpr std::uint8_t KIND_EVENT = 3;

inline constexpr std::uint8_t FLAG_FIRST = 0x01;
inline constexpr std::uint8_t FLAG_LAST = 0x02;

enum class Direction : std::uint8_t { HostToDongle = 0, DongleToHost = 1 };

// A session is named by the dongle's boot pair and the ticket it was opened with. The boot pair's
// two u32 halves sit at offsets 10 and 14 and read together as one little-endian u64.
struct Identity {
    std::uint64_t boot_pair = 0;
    std::uint32_t ticket = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
};

struct Report {
    std::vector<std::uint8_t> payload;  // at most MAX_PAYLOAD bytes
    std::uint32_t counter = 0;
    Identity identity;
    std::uint8_t kind = 0;
    std::uint8_t stream = 0;
    std::uint8_t flags = 0;
    friend bool operator==(const Report&, const Report&) = default;
};

// Why a report was refused, by code; the checks run in this order.
enum class DecodeError : std::uint8_t {
    EXACT_REPORT_LENGTH = 0,
    DIRECTION_REPORT_ID = 1,
    UNSUPPORTED_MAJOR = 2,
    UNKNOWN_KIND = 3,
    EVENT_DIRECTION = 4,
    UNKNOWN_STREAM = 5,
    KIND_STREAM_MISMATCH = 6,
    INVALID_FLAGS = 7,
    PAYLOAD_LENGTH = 8,
    EMPTY_DATA = 9,
    EMPTY_EVENT = 10,
    NONZERO_PADDING = 11,
    ZERO_COUNTER = 12,
    ZERO_BOOT_PAIR = 13,
    ZERO_SESSION = 14,
    NON_CANONICAL_FRAGMENT = 15,
};
std::string_view name(DecodeError e);

std::expected<Report, DecodeError> decode(Direction direction, std::span<const std::uint8_t> bytes);

// A payload over MAX_PAYLOAD bytes is a programming error and stops the program.
ReportBytes encode(Direction direction, const Report& report);

// The data reports (kind 2, stream 1) of one message, counters from `first` on. Callers keep the
// last counter within 32 bits (HostTx::send checks it); an empty message gives no reports.
std::vector<Report> fragment(std::span<const std::uint8_t> payload, const Identity& identity,
                             std::uint32_t first);

enum class SendBlock : std::uint8_t { InFlight, NoGrant, Drained };
std::string_view name(SendBlock b);

// The host's sender window of one session. Acknowledgements and grant updates are applied to
// the fields by the session that owns it.
struct HostTx {
    struct Pending {
        std::uint32_t first = 0;
        std::uint32_t last = 0;
        friend bool operator==(const Pending&, const Pending&) = default;
    };

    std::optional<Pending> in_flight;
    Identity identity;
    std::uint32_t next = 1;  // 0: the counters are exhausted
    std::uint32_t grant_end = 0;
    std::uint32_t revision = 0;
    bool drained = false;

    // The reports of one message, recorded as in flight. An empty message sends nothing and
    // changes nothing.
    std::expected<std::vector<Report>, SendBlock> send(std::span<const std::uint8_t> message);

    friend bool operator==(const HostTx&, const HostTx&) = default;
};

// The in-order check of one session's inbound data.
struct RxStream {
    struct Gap {
        std::uint32_t expected = 0;
        friend bool operator==(const Gap&, const Gap&) = default;
    };

    // Wider than a counter so the one after 0xFFFFFFFF does not wrap back to an old value.
    std::uint64_t expected = 1;

    // The bytes to deliver, empty for a repeat (a counter already seen), or the gap.
    std::expected<std::vector<std::uint8_t>, Gap> push(const Report& report);
};

}  // namespace tovra::dongle_protocol::tunnel2
