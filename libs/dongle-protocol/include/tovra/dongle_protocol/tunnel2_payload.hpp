#pragma once
// What tunnel control and event reports carry: the host's requests, the dongle's replies, its
// status pages and its events.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovra/dongle_protocol/common.hpp"

namespace tovra::dongle_protocol::tunnel2_payload {

namespace request {
inline constexpr std::uint8_t OPEN = 1;
inline constexpr std::uint8_t CLOSE = 2;
inline constexpr std::uint8_t STATUS = 3;
inline constexpr std::uint8_t BEGIN = 4;
inline constexpr std::uint8_t END = 5;
inline constexpr std::uint8_t HEARTBEAT = 6;
inline constexpr std::uint8_t STREAM_ENABLE = 7;
inline constexpr std::uint8_t BATCH = 8;
}  // namespace request

namespace page {
inline constexpr std::uint8_t CORE = 0;
inline constexpr std::uint8_t TX = 1;
inline constexpr std::uint8_t LEASE = 3;
inline constexpr std::uint8_t TARGET = 4;
}  // namespace page

namespace event {
inline constexpr std::uint8_t LINK_UP = 1;
inline constexpr std::uint8_t LINK_DOWN = 2;
inline constexpr std::uint8_t TX_ACCEPTED = 3;
inline constexpr std::uint8_t CONTROL_COMPLETE = 4;
inline constexpr std::uint8_t CAPACITY = 5;
inline constexpr std::uint8_t BATCH_DONE = 6;
}  // namespace event

inline constexpr std::uint8_t ROUTE_CLASSIC = 1;
inline constexpr std::uint8_t ROUTE_LE = 2;

// CORE capability bits.
namespace caps {
inline constexpr std::uint16_t CLASSIC_TARGET = 1U << 0;
inline constexpr std::uint16_t UPGRADE = 1U << 1;
inline constexpr std::uint16_t LE_TARGET = 1U << 2;
inline constexpr std::uint16_t TARGET_PAGE = 1U << 3;
inline constexpr std::uint16_t STREAM_V2 = (1U << 4) | (1U << 5);  // both bits
}  // namespace caps

inline constexpr std::uint8_t TX_STATE_DRAINED = 4;
inline constexpr std::uint8_t TX_STATE_FAILED = 5;

// [code, nonce]: CLOSE and BEGIN.
std::vector<std::uint8_t> nonce_request(std::uint8_t code, std::uint64_t nonce);
// [code, nonce, value]: END and HEARTBEAT with a lease id.
std::vector<std::uint8_t> lease_request(std::uint8_t code, std::uint64_t nonce,
                                        std::uint32_t value);
std::vector<std::uint8_t> status_request(std::uint64_t nonce, std::uint8_t page,
                                         std::uint32_t value);
// The address is given in display order and sent in wire order; none is sent as six zeros.
std::vector<std::uint8_t> open_request(std::uint64_t nonce, const std::optional<Address>& address,
                                       std::uint8_t route, std::uint32_t lease_id);

// An address in wire order turned into display order; all zero or all 0xFF is none.
std::optional<Address> peer_from_wire(std::span<const std::uint8_t, 6> wire);

struct Reply {
    std::uint8_t cmd = 0;
    std::uint8_t result = 0;
    friend bool operator==(const Reply&, const Reply&) = default;
};
// "Reply { cmd: 6, result: 3 }"
std::string debug_text(const Reply& r);

struct OpenReply {
    std::uint8_t result = 0;
    std::uint64_t nonce = 0;
    std::uint32_t ticket = 0;
    friend bool operator==(const OpenReply&, const OpenReply&) = default;
};

struct StatusHead {
    std::uint8_t status = 0;
    std::uint64_t nonce = 0;
    std::uint8_t page = 0;
    friend bool operator==(const StatusHead&, const StatusHead&) = default;
};

// The opaqueN fields sit at offset N and are carried, not interpreted.
struct CorePage {
    std::uint64_t nonce = 0;
    std::uint8_t opaque11 = 0;
    std::uint8_t flags = 0;  // bit 0 a peer is present, bit 1 limits are present
    std::uint8_t opaque13 = 0;
    std::optional<Address> peer;  // none when all zero or all 0xFF
    std::uint32_t limit_value = 0;
    std::uint8_t limit_byte = 0;
    std::uint16_t caps = 0;
    std::uint32_t open_ticket = 0;
    std::uint32_t opaque31 = 0;
    friend bool operator==(const CorePage&, const CorePage&) = default;
};

struct TxPage {
    struct Accepted {
        std::uint32_t counter = 0;
        std::uint16_t length = 0;
        friend bool operator==(const Accepted&, const Accepted&) = default;
    };
    struct Pending {
        std::uint32_t first = 0;
        std::uint32_t second = 0;
        friend bool operator==(const Pending&, const Pending&) = default;
    };
    std::uint64_t nonce = 0;
    std::uint8_t state = 0;    // TX_STATE_DRAINED, TX_STATE_FAILED; 2 and 3 carry the pending pair
    std::uint8_t failure = 0;  // meaningful in TX_STATE_FAILED
    std::uint32_t revision = 0;
    std::uint32_t next_counter = 0;  // the counter the dongle expects next
    std::uint32_t grant_end = 0;
    std::optional<Accepted> accepted;  // present with the accepted flag
    std::optional<Pending> pending;    // present in states 2 and 3
    friend bool operator==(const TxPage&, const TxPage&) = default;
};

struct LeasePage {
    std::uint64_t nonce = 0;
    std::uint8_t state = 0;  // 0 none, 2 held
    std::uint32_t lease_id = 0;
    std::uint64_t holder = 0;  // the boot nonce of the link that took the lease
    std::uint32_t opaque24 = 0;
    std::uint8_t opaque28 = 0;
    std::optional<Address> address;  // none when all zero or all 0xFF
    std::uint8_t opaque35 = 0;
    std::uint32_t opaque36 = 0;
    friend bool operator==(const LeasePage&, const LeasePage&) = default;
};

struct TargetPage {
    std::uint64_t nonce = 0;
    std::uint8_t schema = 0;
    bool offered = false;
    std::uint8_t identity_kind = 0;
    std::optional<Address> peer;
    std::uint8_t route = 0;
    bool ready = false;
    std::uint8_t reason = 0;
    bool upgrade = false;
    std::uint32_t ticket = 0;
    std::uint32_t trailing = 0;
    friend bool operator==(const TargetPage&, const TargetPage&) = default;
};

struct LinkUp {
    std::uint32_t request_id = 0;  // the OPEN's counter
    std::uint64_t nonce = 0;
    std::optional<Address> address;  // none when all zero or all 0xFF
    std::uint16_t frame_limit = 0;
    std::uint16_t stream_param = 0;
    std::uint8_t opaque = 0;
    std::uint32_t grant_end = 0;
    std::uint32_t opaque_tail = 0;
    friend bool operator==(const LinkUp&, const LinkUp&) = default;
};

struct LinkDown {
    std::uint8_t reason = 0;
    std::uint32_t opaque_a = 0;
    std::uint64_t opaque_b = 0;
    std::uint32_t opaque_c = 0;
    friend bool operator==(const LinkDown&, const LinkDown&) = default;
};

struct TxAccepted {
    std::uint32_t first = 0;
    std::uint32_t accepted = 0;  // the message's last counter
    std::uint16_t length = 0;
    std::uint32_t opaque = 0;
    std::uint32_t grant_end = 0;
    std::uint8_t status = 0;  // TX_STATE_DRAINED when drained
    std::uint32_t revision = 0;
    friend bool operator==(const TxAccepted&, const TxAccepted&) = default;
};

struct ControlComplete {
    std::uint32_t request_id = 0;
    std::uint64_t nonce = 0;
    std::uint8_t opaque = 0;
    std::uint8_t result = 0;
    std::uint32_t lease_id = 0;
    std::uint8_t lease_state = 0;
    std::uint32_t opaque_tail = 0;
    friend bool operator==(const ControlComplete&, const ControlComplete&) = default;
};

// Why a status page was refused, by code.
enum class Violation : std::uint8_t {
    EXACT_PAYLOAD_LENGTH = 0,
    WRONG_CODE = 1,
    ZERO_NONCE = 2,
    END_REQUIRES_LEASE_ID = 3,
    ABSENT_PEER_MUST_BE_ZERO = 4,
    ABSENT_LIMITS_MUST_BE_ZERO = 5,
    ACCEPTED_VALID_NOT_BOOLEAN = 6,
    ABSENT_ACCEPTED_TUPLE_MUST_BE_ZERO = 7,
    ABSENT_PENDING_TUPLE_MUST_BE_ZERO = 8,
    ABSENT_PENDING_CONTROL_MUST_BE_ZERO = 9,
    ABSENT_LAST_CONTROL_MUST_BE_ZERO = 10,
    ABSENT_LEASE_MUST_BE_ZERO = 11,
    WRONG_PAGE_FOR_PAYLOAD_TYPE = 12,
    NON_OK_STATUS_REQUIRES_PREFIX_ONLY = 13,
    OK_STATUS_REQUIRES_FULL_PAGE = 14,
    WRONG_STATUS_COMMAND = 15,
    TARGET_UNKNOWN_SCHEMA = 16,
    TARGET_NOT_BOOLEAN = 17,
    TARGET_UNKNOWN_REASON = 18,
    TARGET_ABSENT_MUST_BE_ZERO = 19,
    TARGET_INVALID_REASON = 20,
    TARGET_INVALID_IDENTITY = 21,
    TARGET_UNKNOWN_ROUTE = 22,
    TARGET_INVALID_TICKET = 23,
};
std::string_view name(Violation v);

std::optional<Reply> decode_reply(std::span<const std::uint8_t> payload);
std::optional<OpenReply> decode_open_reply(std::span<const std::uint8_t> payload);
std::optional<StatusHead> decode_status_head(std::span<const std::uint8_t> payload);
std::optional<LinkUp> decode_link_up(std::span<const std::uint8_t> payload);
std::optional<LinkDown> decode_link_down(std::span<const std::uint8_t> payload);
std::optional<TxAccepted> decode_tx_accepted(std::span<const std::uint8_t> payload);
std::optional<ControlComplete> decode_control_complete(std::span<const std::uint8_t> payload);
std::optional<TxPage> decode_tx(std::span<const std::uint8_t> payload);

std::expected<CorePage, Violation> parse_core(std::span<const std::uint8_t> payload);
std::expected<LeasePage, Violation> parse_lease(std::span<const std::uint8_t> payload);
std::expected<TargetPage, Violation> parse_target(std::span<const std::uint8_t> payload);
std::optional<CorePage> decode_core(std::span<const std::uint8_t> payload);
std::optional<LeasePage> decode_lease(std::span<const std::uint8_t> payload);

}  // namespace tovra::dongle_protocol::tunnel2_payload
