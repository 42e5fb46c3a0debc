/*
 * Builds and parses the simulated dongle's fixed-size little-endian wire records. Out appends
 * fields and aborts the process when a record's length differs from the total named for its
 * layout. In reads fields in order; a read past the end yields empty bytes, which count as zero,
 * and sets a flag. Control and tunnel reports are 63-byte frames made of a header, a length byte,
 * a payload and zero padding. Their readers reject a wrong size, bad header values, an overlong
 * length or non-zero padding. Tunnel requests are checked against a fixed length for each code
 * before any field is read.
 */
#include "tovra/dongle_sim/wire.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tovra::dongle_sim::wire {

namespace {

// Size of every control and tunnel report that is read or built here.
constexpr std::size_t REPORT = 63;

// Appends little-endian fields one after the other; `finish` checks the layout's total.
class Out {
  public:
    Out& u8(std::uint8_t v) { return le(v, 1); }
    Out& u16(std::uint16_t v) { return le(v, 2); }
    Out& u24(std::uint32_t v) { return le(v, 3); }
    Out& u32(std::uint32_t v) { return le(v, 4); }
    Out& u64(std::uint64_t v) { return le(v, 8); }
    Out& raw(ByteView b) {
        bytes_.insert(bytes_.end(), b.begin(), b.end());
        return *this;
    }
    Out& zeros(std::size_t n) {
        bytes_.resize(bytes_.size() + n, 0);
        return *this;
    }
    // Always adds six bytes: the address in wire order, or six copies of absent.
    Out& mac_or(const std::optional<Mac>& mac, std::uint8_t absent) {
        if (mac) {
            return raw(mac_to_wire(*mac));
        }
        bytes_.resize(bytes_.size() + 6, absent);
        return *this;
    }
    // Moves the buffer out, so the Out is empty afterwards. Every builder below passes the byte
    // count its field list must add up to.
    Bytes finish(std::size_t total) {
        if (bytes_.size() != total) {
            std::fprintf(stderr, "dongle_sim wire: layout of %zu bytes, expected %zu\n",
                         bytes_.size(), total);
            std::abort();
        }
        return std::move(bytes_);
    }

  private:
    // Least significant byte first. For example, u24(0x0A0B0C) appends 0C 0B 0A, and any bits
    // above n bytes are dropped.
    Out& le(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) {
            bytes_.push_back(static_cast<std::uint8_t>(v & 0xFF));
            v >>= 8;
        }
        return *this;
    }
    Bytes bytes_;
};

// Takes little-endian fields one after the other; reading past the end sets `short_`.
class In {
  public:
    explicit In(ByteView b) : b_(b) {}
    std::uint8_t u8() { return static_cast<std::uint8_t>(le(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(le(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(le(4)); }
    std::uint64_t u64() { return le(8); }
    // On overrun it jumps to the end and returns an empty view, so every later read is also empty
    // and decodes as zero.
    ByteView take(std::size_t n) {
        if (at_ + n > b_.size()) {
            short_ = true;
            at_ = b_.size();
            return {};
        }
        const auto out = b_.subspan(at_, n);
        at_ += n;
        return out;
    }
    std::size_t left() const { return b_.size() - at_; }
    bool is_short() const { return short_; }

  private:
    // Rebuilds the value from the last byte backwards. For example, bytes 34 12 give 0x1234, and
    // an empty short read gives 0.
    std::uint64_t le(int n) {
        const auto bytes = take(static_cast<std::size_t>(n));
        std::uint64_t v = 0;
        for (std::size_t i = bytes.size(); i-- > 0;) {
            v = (v << 8) | bytes[i];
        }
        return v;
    }
    ByteView b_;
    std::size_t at_ = 0;
    bool short_ = false;
};

// An empty view counts as all zero.
bool all_zero(ByteView b) {
    for (auto x : b) {
        if (x != 0) {
            return false;
        }
    }
    return true;
}

std::unexpected<std::string> bad(std::string what) {
    return std::unexpected(std::move(what));
}

}  // namespace

// Splits the six address bytes into fields of 2, 1 and 3 bytes, and writes each one little-endian.
// For example, 00 1A 7D 01 02 03 goes out as 1A 00 7D 03 02 01.
Bytes mac_to_wire(const Mac& m) {
    const std::uint16_t nap = static_cast<std::uint16_t>((m[0] << 8) | m[1]);
    const std::uint8_t uap = m[2];
    const std::uint32_t lap = (std::uint32_t{m[3]} << 16) | (std::uint32_t{m[4]} << 8) | m[5];
    return Out().u16(nap).u8(uap).u24(lap).finish(6);
}

// Inverse of mac_to_wire. The 3-byte field is read as a u16 low part plus a u8 high part, because
// In has no u24.
Mac mac_from_wire(ByteView six) {
    In in(six);
    const std::uint16_t nap = in.u16();
    const std::uint8_t uap = in.u8();
    const std::uint32_t lap = in.u16() | (std::uint32_t{in.u8()} << 16);
    return Mac{static_cast<std::uint8_t>(nap >> 8),
               static_cast<std::uint8_t>(nap),
               uap,
               static_cast<std::uint8_t>(lap >> 16),
               static_cast<std::uint8_t>(lap >> 8),
               static_cast<std::uint8_t>(lap)};
}

// Layout: id 0x21, major 2, kind 1, opcode, u16 request id, status 0, length, payload, then zero
// padding up to 63 bytes.
std::expected<ControlRequest, std::string> read_control_request(ByteView report) {
    if (report.size() != REPORT) {
        return bad("control request of " + std::to_string(report.size()) + " bytes");
    }
    In in(report);
    if (in.u8() != 0x21) {
        return bad("control request report id");
    }
    if (in.u8() != 2) {
        return bad("control request major");
    }
    if (in.u8() != 1) {
        return bad("control request kind");
    }
    ControlRequest r;
    r.opcode = in.u8();
    r.request_id = in.u16();
    if (in.u8() != 0) {
        return bad("control request status");
    }
    const std::uint8_t len = in.u8();
    // The header takes 8 bytes, so 55 is the largest payload that fits in 63.
    if (len > 55) {
        return bad("control request length " + std::to_string(len));
    }
    const auto payload = in.take(len);
    r.payload.assign(payload.begin(), payload.end());
    // Whatever follows the payload must be zero; when the payload fills the report, the empty
    // remainder passes.
    if (!all_zero(in.take(in.left()))) {
        return bad("control request padding");
    }
    return r;
}

// Reply frames use id 0x22 and the same 8-byte header as requests, with the payload padded with
// zeros out to 55 bytes.
Bytes control_frame(std::uint8_t kind, std::uint8_t opcode, std::uint16_t request_id,
                    std::uint8_t status, ByteView payload) {
    return Out()
        .u8(0x22)
        .u8(2)
        .u8(kind)
        .u8(opcode)
        .u16(request_id)
        .u8(status)
        .u8(static_cast<std::uint8_t>(payload.size()))
        .raw(payload)
        .zeros(55 - payload.size())
        .finish(REPORT);
}

// A 44-byte record starting with a fixed four-byte tag. One zero byte follows opaque16, and a
// missing address is written as six 0xFF bytes.
Bytes info_record(const InfoRecord& r) {
    return Out()
        .raw(Bytes{'T', 'O', 'V', 'R'})
        .u8(r.major)
        .u8(r.opaque5)
        .raw(r.firmware)
        .u8(r.variant)
        .u8(r.channel)
        .u8(r.trust)
        .u16(r.opaque12)
        .u16(r.opaque14)
        .u8(r.opaque16)
        .u8(0)
        .u32(r.build)
        .mac_or(r.address, 0xFF)
        .u32(r.commands)
        .u32(r.codec_bits)
        .u32(r.opaque36)
        .u32(r.capabilities)
        .finish(44);
}

// A 48-byte record written field by field in declaration order, with no padding.
Bytes status_record(const StatusRecord& r) {
    return Out()
        .u32(r.sequence)
        .u32(r.valid)
        .u8(r.mode)
        .u8(r.transport_policy)
        .u8(r.requested_mode)
        .u8(r.requested_transport_policy)
        .u8(r.opaque12)
        .u8(r.connection)
        .u8(r.active_transport)
        .u8(r.codec)
        .u16(r.state)
        .u16(r.opaque18)
        .u32(r.opaque20)
        .u32(r.radio_rate)
        .u32(r.bitrate)
        .u32(r.opaque32)
        .u16(r.remembered)
        .u8(r.opaque38)
        .u8(r.pending)
        .u16(r.pending_id)
        .u16(r.done_id)
        .u8(r.done_opcode)
        .u8(r.done_result)
        .u8(r.done_scope)
        .u8(r.done_reason)
        .finish(48);
}

// Flag bits are 1 for connected, 2 for an address and 4 for a name. The name is cut to 40 bytes
// and zero-filled; a 50-byte name, for example, gives a length byte of 40 unless name_length is
// set, which overrides it. The total is 1+1+6+1+40 = 49.
Bytes peer_record(const PeerRecord& r) {
    const std::uint8_t flags =
        static_cast<std::uint8_t>((r.connected ? 1 : 0) | (r.address ? 2 : 0) | (r.name ? 4 : 0));
    Bytes name(40, 0);
    std::size_t len = 0;
    if (r.name) {
        len = std::min<std::size_t>(r.name->size(), 40);
        std::copy_n(r.name->begin(), len, name.begin());
    }
    return Out()
        .u8(flags)
        .u8(r.transport)
        .mac_or(r.address, 0xFF)
        .u8(r.name_length.value_or(static_cast<std::uint8_t>(len)))
        .raw(name)
        .finish(49);
}

// Opcode, reason, scope, a zero byte, then the value: 8 bytes.
Bytes completion_record(std::uint8_t opcode, std::uint8_t reason, std::uint8_t scope,
                        std::uint32_t value) {
    return Out().u8(opcode).u8(reason).u8(scope).u8(0).u32(value).finish(8);
}

Bytes mic_mute_record(const MicMuteRecord& r) {
    return Out()
        .u8(r.schema)
        .u8(r.enabled)
        .u8(r.host_hid)
        .u8(r.uac)
        .u8(r.headset_hfp)
        .u8(r.local_gate)
        .u8(r.paths)
        .u8(0)
        .finish(8);
}

// The header is 22 bytes: id, major 2, kind, stream, u32 counter, flags, length and three u32
// fields. That leaves 41 bytes for payload. The report id is kept as read, not checked.
std::expected<TunnelFrame, std::string> read_tunnel_frame(ByteView report) {
    if (report.size() != REPORT) {
        return bad("tunnel report of " + std::to_string(report.size()) + " bytes");
    }
    In in(report);
    TunnelFrame f;
    f.report_id = in.u8();
    if (in.u8() != 2) {
        return bad("tunnel report major");
    }
    f.kind = in.u8();
    f.stream = in.u8();
    f.counter = in.u32();
    f.flags = in.u8();
    const std::uint8_t len = in.u8();
    f.boot_first = in.u32();
    f.boot_second = in.u32();
    f.ticket = in.u32();
    // Checked only after the whole header is read; the header always fits, because the size is
    // already known to be 63.
    if (len > 41) {
        return bad("tunnel report length " + std::to_string(len));
    }
    const auto payload = in.take(len);
    f.payload.assign(payload.begin(), payload.end());
    if (!all_zero(in.take(in.left()))) {
        return bad("tunnel report padding");
    }
    return f;
}

// Mirror of read_tunnel_frame; the length byte comes before the three u32 fields, not next to the
// payload.
Bytes tunnel_frame(const TunnelFrame& f) {
    return Out()
        .u8(f.report_id)
        .u8(2)
        .u8(f.kind)
        .u8(f.stream)
        .u32(f.counter)
        .u8(f.flags)
        .u8(static_cast<std::uint8_t>(f.payload.size()))
        .u32(f.boot_first)
        .u32(f.boot_second)
        .u32(f.ticket)
        .raw(f.payload)
        .zeros(41 - f.payload.size())
        .finish(REPORT);
}

// Every request starts with a code byte and a u64 nonce, 9 bytes in all, so codes whose length is
// 9 carry the nonce alone. Slot 0 of lengths is never used, because code 0 is rejected.
std::expected<TunnelRequest, std::string> read_tunnel_request(ByteView payload) {
    if (payload.empty()) {
        return bad("empty tunnel request");
    }
    static constexpr std::size_t lengths[] = {0, 20, 9, 14, 9, 13, 13, 18, 23};
    const std::uint8_t code = payload[0];
    if (code == 0 || code > 8) {
        return bad("tunnel request code " + std::to_string(code));
    }
    if (payload.size() != lengths[code]) {
        return bad("tunnel request " + std::to_string(code) + " of " +
                   std::to_string(payload.size()) + " bytes");
    }
    In in(payload);
    TunnelRequest r;
    r.code = in.u8();
    r.nonce = in.u64();
    switch (code) {
        // 1+8+6+1+4 = 20 bytes. An all-zero address leaves address unset.
        case 1: {  // OPEN
            const auto mac = in.take(6);
            if (!all_zero(mac)) {
                r.address = mac_from_wire(mac);
            }
            r.route = in.u8();
            r.lease = in.u32();
            break;
        }
        // 1+8+1+4 = 14 bytes.
        case 3:  // STATUS
            r.page = in.u8();
            r.value = in.u32();
            break;
        // 1+8+4 = 13 bytes for both codes.
        case 5:  // END
        case 6:  // HEARTBEAT
            r.lease = in.u32();
            break;
        // 1+8+4+1+2+1+1 = 18 bytes, with fixed values at bytes 12, 15 and 16 counted from zero.
        case 7:  // STREAM_V2 opt-in
            r.lease = in.u32();
            if (in.u8() != 0x02) {
                return bad("opt-in byte 13");
            }
            r.logical = in.u16();
            // If the first byte is wrong, the second is not read; the request is refused either
            // way.
            if (in.u8() != 0x20 || in.u8() != 0x01) {
                return bad("opt-in bytes 16 and 17");
            }
            break;
        // 1+8+4+1+1+4+4 = 23 bytes.
        case 8:  // batch
            r.lease = in.u32();
            if (in.u8() != 0x02) {
                return bad("batch byte 13");
            }
            r.operation = in.u8();
            r.batch = in.u32();
            r.value = in.u32();
            break;
        default:  // CLOSE, BEGIN: the nonce alone
            break;
    }
    return r;
}

// Generic 10-byte answer: command code, result, then a u64.
Bytes reply(std::uint8_t cmd, std::uint8_t result, std::uint64_t rest) {
    return Out().u8(cmd).u8(result).u64(rest).finish(10);
}

// OPEN answer: code 1, result, nonce, then the ticket, 14 bytes in all.
Bytes open_reply(std::uint8_t result, std::uint64_t nonce, std::uint32_t ticket) {
    return Out().u8(1).u8(result).u64(nonce).u32(ticket).finish(14);
}

// STATUS refusal: code 3, a status, the nonce, and the page asked for.
Bytes status_refusal(std::uint8_t status, std::uint64_t nonce, std::uint8_t page) {
    return Out().u8(3).u8(status).u64(nonce).u8(page).finish(11);
}

// STATUS pages share a header of code 3, result 0, nonce, then the page number, here 0. Flag bit 1
// marks a peer and bit 2 limits. A missing peer becomes six zero bytes and missing limits become
// zero fields.
Bytes core_page(const CorePage& p) {
    const std::uint8_t flags = static_cast<std::uint8_t>((p.peer ? 1 : 0) | (p.limits ? 2 : 0));
    return Out()
        .u8(3)
        .u8(0)
        .u64(p.nonce)
        .u8(0)
        .u8(p.opaque11)
        .u8(flags)
        .u8(p.opaque13)
        .mac_or(p.peer, 0)
        .u32(p.limits ? p.limits->first : 0)
        .u8(p.limits ? p.limits->second : 0)
        .u16(p.caps)
        .u32(p.open_ticket)
        .u32(p.opaque31)
        .finish(35);
}

// Page 1. The accepted pair is followed by a presence byte, and both fields are zero when it is
// absent.
Bytes tx_page(const TxPage& p) {
    return Out()
        .u8(3)
        .u8(0)
        .u64(p.nonce)
        .u8(1)
        .u8(p.state)
        .u8(p.failure)
        .u32(p.revision)
        .u32(p.next_counter)
        .u32(p.grant_end)
        .u32(p.accepted ? p.accepted->first : 0)
        .u16(p.accepted ? p.accepted->second : 0)
        .u8(p.accepted ? 1 : 0)
        .u32(p.pending.first)
        .u32(p.pending.second)
        .finish(40);
}

// Page 3, with a missing address written as zeros.
Bytes lease_page(const LeasePage& p) {
    return Out()
        .u8(3)
        .u8(0)
        .u64(p.nonce)
        .u8(3)
        .u8(p.state)
        .u32(p.lease_id)
        .u64(p.holder)
        .u32(p.opaque24)
        .u8(p.opaque28)
        .mac_or(p.address, 0)
        .u8(p.opaque35)
        .u32(p.opaque36)
        .finish(40);
}

// Page 4, 32 bytes.
Bytes target_page(const TargetPage& p) {
    return Out()
        .u8(3)
        .u8(0)
        .u64(p.nonce)
        .u8(4)
        .u8(p.schema)
        .u8(p.offered)
        .u8(p.identity_kind)
        .mac_or(p.peer, 0)
        .u8(p.route)
        .u8(p.ready)
        .u8(p.reason)
        .u8(p.upgrade)
        .u32(p.ticket)
        .u32(p.trailing)
        .finish(32);
}

// Unsolicited events start with their own code byte: 1 here, then 2 for link_down, 3 for
// tx_accepted, 4 for control_complete, 5 for capacity and 6 for batch_done.
Bytes link_up(const LinkUp& e) {
    return Out()
        .u8(1)
        .u32(e.request_id)
        .u64(e.nonce)
        .mac_or(e.address, 0)
        .u16(e.frame_limit)
        .u16(e.stream_param)
        .u8(e.opaque)
        .u32(e.grant_end)
        .u32(e.opaque_tail)
        .finish(32);
}

Bytes link_down(std::uint8_t reason, std::uint32_t a, std::uint64_t b, std::uint32_t c) {
    return Out().u8(2).u8(reason).u32(a).u64(b).u32(c).finish(18);
}

Bytes tx_accepted(const TxAccepted& e) {
    return Out()
        .u8(3)
        .u32(e.first)
        .u32(e.accepted)
        .u16(e.length)
        .u32(e.opaque)
        .u32(e.grant_end)
        .u8(e.status)
        .u32(e.revision)
        .finish(24);
}

Bytes control_complete(const ControlComplete& e) {
    return Out()
        .u8(4)
        .u32(e.request_id)
        .u64(e.nonce)
        .u8(e.opaque)
        .u8(e.result)
        .u32(e.lease_id)
        .u8(e.lease_state)
        .u32(e.opaque_tail)
        .finish(24);
}

// Answers request code 7 with result 0, followed by the fixed bytes 2 and 1 and then the
// negotiated limits.
Bytes enable_reply(const EnableReply& r) {
    return Out()
        .u8(7)
        .u8(0)
        .u64(r.owner)
        .u8(2)
        .u8(1)
        .u32(r.lease)
        .u16(r.logical)
        .u16(r.native)
        .u8(r.children)
        .u8(r.initial_window)
        .u8(r.max_window)
        .u8(r.slots)
        .u32(r.next_hid)
        .u32(r.hid_grant)
        .u16(r.deadline_ms)
        .u32(r.revision)
        .finish(38);
}

// Answers request code 8. Its fixed byte 2 matches the one read_tunnel_request demands in a batch
// request, and it always ends with a 4.
Bytes batch_reply(const BatchReply& r) {
    return Out()
        .u8(8)
        .u8(0)
        .u64(r.owner)
        .u8(2)
        .u8(r.state)
        .u32(r.lease)
        .u32(r.batch)
        .u32(r.planned)
        .u32(r.accepted)
        .u32(r.accepted_parent)
        .u32(r.parent_grant)
        .u32(r.revision)
        .u8(4)
        .finish(41);
}

// Same 10-byte shape as reply, for refusing a code-7 or code-8 request.
Bytes stream_refusal(std::uint8_t code, std::uint8_t status, std::uint64_t nonce) {
    return Out().u8(code).u8(status).u64(nonce).finish(10);
}

// 39 bytes ending with a fixed 2 after the slot count.
Bytes capacity(const Capacity& e) {
    return Out()
        .u8(5)
        .u64(e.owner)
        .u32(e.lease)
        .u32(e.batch)
        .u32(e.accepted_parent)
        .u32(e.parent_grant)
        .u32(e.next_hid)
        .u32(e.hid_grant)
        .u32(e.revision)
        .u8(e.slots)
        .u8(2)
        .finish(39);
}

// 34 bytes: code, owner, lease, batch, result, then four u32 counters.
Bytes batch_done(const BatchDone& e) {
    return Out()
        .u8(6)
        .u64(e.owner)
        .u32(e.lease)
        .u32(e.batch)
        .u8(e.result)
        .u32(e.planned)
        .u32(e.accepted)
        .u32(e.accepted_parent)
        .u32(e.revision)
        .finish(34);
}

}  // namespace tovra::dongle_sim::wire
