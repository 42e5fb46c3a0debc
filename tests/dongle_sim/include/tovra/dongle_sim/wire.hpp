#pragma once
// The dongle simulator's own codec: it reads what the host sends (control requests, tunnel
// reports and tunnel requests) and writes what a dongle answers (control frames and records,
// tunnel reports, replies, status pages and events). It is written from the wire layouts alone
// and shares nothing with libs/dongle-protocol, so each side checks the other.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tovra::dongle_sim::wire {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// A Bluetooth address as printed: 12:34:56:78:9A:BC is {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}.
using Mac = std::array<std::uint8_t, 6>;

// NAP (u16), UAP (u8), LAP (u24), each little-endian.
Bytes mac_to_wire(const Mac& mac);
Mac mac_from_wire(ByteView six);

// The control collection (report ids 0x21 in, 0x22 out).

struct ControlRequest {
    std::uint8_t opcode = 0;
    std::uint16_t request_id = 0;
    Bytes payload;
};
// A 63-byte request report: id 0x21, major 2, kind 1, status 0, at most 55 payload bytes and
// zero padding. The error names the first field that is off.
std::expected<ControlRequest, std::string> read_control_request(ByteView report);

// A 63-byte inbound frame (id 0x22, major 2) of kind 2 (response) or 3 (event).
Bytes control_frame(std::uint8_t kind, std::uint8_t opcode, std::uint16_t request_id,
                    std::uint8_t status, ByteView payload);

struct InfoRecord {
    std::uint8_t major = 2;
    std::uint8_t opaque5 = 0;
    std::array<std::uint8_t, 3> firmware{0xFF, 0xFF, 0xFF};
    std::uint8_t variant = 1;
    std::uint8_t channel = 2;
    std::uint8_t trust = 0;
    std::uint16_t opaque12 = 0xFFFF;
    std::uint16_t opaque14 = 0;
    std::uint8_t opaque16 = 0;
    std::uint32_t build = 0;
    std::optional<Mac> address;  // absent: six 0xFF
    std::uint32_t commands = 0;
    std::uint32_t codec_bits = 0;
    std::uint32_t opaque36 = 0;
    std::uint32_t capabilities = 0;
};
Bytes info_record(const InfoRecord& r);

struct StatusRecord {
    std::uint32_t sequence = 0;
    std::uint32_t valid = 0;
    std::uint8_t mode = 0, transport_policy = 0, requested_mode = 0, requested_transport_policy = 0;
    std::uint8_t opaque12 = 0, connection = 0, active_transport = 0, codec = 0;
    std::uint16_t state = 0, opaque18 = 0;
    std::uint32_t opaque20 = 0, radio_rate = 0xFFFFFFFF, bitrate = 0xFFFFFFFF, opaque32 = 0;
    std::uint16_t remembered = 0xFFFF;
    std::uint8_t opaque38 = 0, pending = 0;
    std::uint16_t pending_id = 0, done_id = 0;
    std::uint8_t done_opcode = 0, done_result = 0, done_scope = 0, done_reason = 0;
};
Bytes status_record(const StatusRecord& r);

struct PeerRecord {
    bool connected = false;
    std::uint8_t transport = 0;
    std::optional<Mac> address;               // sets flag bit 1
    std::optional<std::string> name;          // sets flag bit 2; at most 40 bytes are written
    std::optional<std::uint8_t> name_length;  // overrides the written length byte
};
Bytes peer_record(const PeerRecord& r);

Bytes completion_record(std::uint8_t opcode, std::uint8_t reason, std::uint8_t scope,
                        std::uint32_t value);

struct MicMuteRecord {
    std::uint8_t schema = 1, enabled = 0, host_hid = 0, uac = 0, headset_hfp = 0, local_gate = 0,
                 paths = 0;
};
Bytes mic_mute_record(const MicMuteRecord& r);

// The tunnel collection (report ids 0x23 host to dongle, 0x24 dongle to host).

struct TunnelFrame {
    std::uint8_t report_id = 0x24;
    std::uint8_t kind = 0;
    std::uint8_t stream = 0;
    std::uint32_t counter = 0;
    std::uint8_t flags = 0;
    std::uint32_t boot_first = 0;   // boot pair, first half
    std::uint32_t boot_second = 0;  // boot pair, second half
    std::uint32_t ticket = 0;
    Bytes payload;
};
// A 63-byte tunnel report of major 2 with its length at most 41 and zero padding. Kinds, streams,
// flags and identities are left to the caller, which knows what it expects.
std::expected<TunnelFrame, std::string> read_tunnel_frame(ByteView report);
Bytes tunnel_frame(const TunnelFrame& f);

// A control request carried by a tunnel report from the host. Fields a code does not carry
// stay 0.
struct TunnelRequest {
    std::uint8_t code = 0;
    std::uint64_t nonce = 0;
    std::optional<Mac> address;  // OPEN: none for six zeros
    std::uint8_t route = 0;      // OPEN
    std::uint32_t lease = 0;     // OPEN, END, HEARTBEAT, STREAM_V2 opt-in, batch
    std::uint8_t page = 0;       // STATUS
    std::uint32_t value = 0;     // STATUS, batch
    std::uint16_t logical = 0;   // STREAM_V2 opt-in
    std::uint8_t operation = 0;  // batch
    std::uint32_t batch = 0;     // batch
};
// Each code has its exact length and fixed bytes; anything else is an error naming it.
std::expected<TunnelRequest, std::string> read_tunnel_request(ByteView payload);

// Replies.
Bytes reply(std::uint8_t cmd, std::uint8_t result, std::uint64_t rest = 0);
Bytes open_reply(std::uint8_t result, std::uint64_t nonce, std::uint32_t ticket);
// The answer to a refused STATUS: the 11-byte head alone.
Bytes status_refusal(std::uint8_t status, std::uint64_t nonce, std::uint8_t page);

struct CorePage {
    std::uint64_t nonce = 0;
    std::uint8_t opaque11 = 0, opaque13 = 0;
    std::optional<Mac> peer;                                       // sets flag bit 0
    std::optional<std::pair<std::uint32_t, std::uint8_t>> limits;  // sets flag bit 1
    std::uint16_t caps = 0;
    std::uint32_t open_ticket = 0;
    std::uint32_t opaque31 = 0;
};
Bytes core_page(const CorePage& p);

struct TxPage {
    std::uint64_t nonce = 0;
    std::uint8_t state = 0, failure = 0;
    std::uint32_t revision = 0, next_counter = 0, grant_end = 0;
    std::optional<std::pair<std::uint32_t, std::uint16_t>> accepted;  // counter, length
    std::pair<std::uint32_t, std::uint32_t> pending{0, 0};            // written as given
};
Bytes tx_page(const TxPage& p);

struct LeasePage {
    std::uint64_t nonce = 0;
    std::uint8_t state = 0;
    std::uint32_t lease_id = 0;
    std::uint64_t holder = 0;
    std::uint32_t opaque24 = 0;
    std::uint8_t opaque28 = 0;
    std::optional<Mac> address;  // absent: six zeros
    std::uint8_t opaque35 = 0;
    std::uint32_t opaque36 = 0;
};
Bytes lease_page(const LeasePage& p);

struct TargetPage {
    std::uint64_t nonce = 0;
    std::uint8_t schema = 1, offered = 0, identity_kind = 0;
    std::optional<Mac> peer;  // absent: six zeros
    std::uint8_t route = 0, ready = 0, reason = 20, upgrade = 0;
    std::uint32_t ticket = 0, trailing = 0;
};
Bytes target_page(const TargetPage& p);

// Events.
struct LinkUp {
    std::uint32_t request_id = 0;
    std::uint64_t nonce = 0;
    std::optional<Mac> address;  // absent: six zeros
    std::uint16_t frame_limit = 0, stream_param = 0;
    std::uint8_t opaque = 0;
    std::uint32_t grant_end = 0, opaque_tail = 0;
};
Bytes link_up(const LinkUp& e);
Bytes link_down(std::uint8_t reason, std::uint32_t a = 0, std::uint64_t b = 0, std::uint32_t c = 0);

struct TxAccepted {
    std::uint32_t first = 0, accepted = 0;
    std::uint16_t length = 0;
    std::uint32_t opaque = 0, grant_end = 0;
    std::uint8_t status = 0;
    std::uint32_t revision = 0;
};
Bytes tx_accepted(const TxAccepted& e);

struct ControlComplete {
    std::uint32_t request_id = 0;
    std::uint64_t nonce = 0;
    std::uint8_t opaque = 0, result = 0;
    std::uint32_t lease_id = 0;
    std::uint8_t lease_state = 0;
    std::uint32_t opaque_tail = 0;
};
Bytes control_complete(const ControlComplete& e);

// STREAM_V2.
struct EnableReply {
    std::uint64_t owner = 0;
    std::uint32_t lease = 0;
    std::uint16_t logical = 0, native = 0;
    std::uint8_t children = 0, initial_window = 0, max_window = 0, slots = 0;
    std::uint32_t next_hid = 0, hid_grant = 0;
    std::uint16_t deadline_ms = 0;
    std::uint32_t revision = 0;
};
Bytes enable_reply(const EnableReply& r);

struct BatchReply {
    std::uint64_t owner = 0;
    std::uint8_t state = 0;
    std::uint32_t lease = 0, batch = 0, planned = 0, accepted = 0, accepted_parent = 0,
                  parent_grant = 0, revision = 0;
};
Bytes batch_reply(const BatchReply& r);

// [code, status, nonce]: the refusal of an opt-in (code 7) or batch request (code 8).
Bytes stream_refusal(std::uint8_t code, std::uint8_t status, std::uint64_t nonce);

struct Capacity {
    std::uint64_t owner = 0;
    std::uint32_t lease = 0, batch = 0, accepted_parent = 0, parent_grant = 0, next_hid = 0,
                  hid_grant = 0, revision = 0;
    std::uint8_t slots = 0;
};
Bytes capacity(const Capacity& e);

struct BatchDone {
    std::uint64_t owner = 0;
    std::uint32_t lease = 0, batch = 0;
    std::uint8_t result = 0;
    std::uint32_t planned = 0, accepted = 0, accepted_parent = 0, revision = 0;
};
Bytes batch_done(const BatchDone& e);

}  // namespace tovra::dongle_sim::wire
