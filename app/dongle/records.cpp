#include "dongle/records.hpp"

#include <cstdio>

#include "tovra/firmware/urls.hpp"
#include "tovra/log/log.hpp"
#include "tovra/shell/app_handle.hpp"

#ifndef TOVRA_MAKER_BT_PREFIX
// A build may define this as three colon-joined hex groups. Text that does not parse that way
// leaves `maker_prefix` empty, so no address alone marks a maker headset.
#define TOVRA_MAKER_BT_PREFIX ""
#endif

namespace tovra_app_lib::dongle {

namespace v2 = tovra::dongle_protocol::v2;
using nlohmann::ordered_json;
using tovra::dongle_firmware::FirmwareVersion;

namespace tunnel {

// Copies the page's target fields unchanged and keeps the capability word beside them, so later
// checks need only the view.
TargetView TargetView::from_page(const tovra::dongle_protocol::tunnel2_payload::TargetPage& page,
                                 std::uint16_t caps) {
    return TargetView{Target{page.offered, page.identity_kind, page.peer, page.route, page.ready,
                             page.reason, page.upgrade, page.ticket, page.trailing},
                      caps};
}

}  // namespace tunnel

namespace {

// Accepts both cases, so an id and its lower-case text parse to the same bytes.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Groups of two hexadecimal digits joined by ":", exactly N of them.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse_groups(std::string_view text) {
    // N groups of two digits plus N−1 colons. For N = 6 that is 17 characters, for example
    // "0A:1B:2C:3D:4E:5F".
    if (text.size() != N * 3 - 1) {
        return std::nullopt;
    }
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        const int hi = hex_value(text[i * 3]);
        const int lo = hex_value(text[i * 3 + 1]);
        // The last group has no colon after it, so the separator is checked only between groups.
        if (hi < 0 || lo < 0 || (i + 1 < N && text[i * 3 + 2] != ':')) {
            return std::nullopt;
        }
        // For example, "1A" gives 1 × 16 + 10 = 26.
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return out;
}

// An empty optional becomes JSON null, so every key is present in the output whether or not it has
// a value.
template <class T>
ordered_json or_null(const std::optional<T>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

namespace live {

// Reparses the build-time text on each call; the result is the same every time.
std::optional<std::array<std::uint8_t, 3>> maker_prefix() {
    return parse_groups<3>(TOVRA_MAKER_BT_PREFIX);
}

// The id indexes an 11-entry table: 6 gives "lc3", and any value from 11 up gives "unknown".
std::string_view codec_key(std::uint8_t id) {
    static constexpr std::string_view keys[] = {
        "none", "sbc",  "aptx", "aptx_hd", "aptx_adaptive", "aptx_lite", "lc3", "le_aptx_adaptive",
        "msbc", "cvsd", "swb"};
    return id < std::size(keys) ? keys[id] : "unknown";
}

// 17 characters plus the terminator, written in upper-case hex.
std::string address_text(const Address& a) {
    char out[18];
    std::snprintf(out, sizeof out, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4],
                  a[5]);
    return out;
}

// A reported name decides alone: if it names no known model, the address is not checked. Without a
// name, the first three address bytes must equal the maker prefix.
bool maker_headset(const v2::Peer& peer) {
    if (peer.name) {
        return tovra::firmware::model_slug(*peer.name).has_value();
    }
    const auto prefix = maker_prefix();
    return prefix && peer.address &&
           std::equal(prefix->begin(), prefix->end(), peer.address->begin());
}

namespace {

// Any value outside the table gives an empty result, which shows as null in the JSON.
std::optional<std::string> mode_text(std::uint8_t v) {
    switch (v) {
        case 0:
            return "hq";
        case 1:
            return "gaming";
        case 2:
            return "broadcast";
        default:
            return std::nullopt;
    }
}

// Policy 0 and anything above 3 have no name and give an empty result.
std::optional<std::string> policy_text(std::uint8_t v) {
    switch (v) {
        case 1:
            return "classic";
        case 2:
            return "le";
        case 3:
            return "auto";
        default:
            return std::nullopt;
    }
}

std::string connection_text(std::uint8_t v) {
    static constexpr std::string_view names[] = {"disconnected", "pairing", "connecting",
                                                 "connected", "disconnecting"};
    return std::string(v < std::size(names) ? names[v] : "unknown");
}

std::string transport_text(std::uint8_t v) {
    static constexpr std::string_view names[] = {"none", "classic", "le", "broadcast",
                                                 "classic_voice"};
    return std::string(v < std::size(names) ? names[v] : "unknown");
}

// Only the top two bits count. A state of 0x8000 gives (0x8000 >> 14) & 3 = 2, which is
// "low_latency".
std::string adaptive_text(std::uint16_t state) {
    static constexpr std::string_view names[] = {"unknown", "hq", "low_latency", "lossless"};
    return std::string(names[(state >> 14) & 3U]);
}

std::string channel_text(std::uint8_t v) {
    return v == 1 ? "test" : v == 2 ? "production" : "unknown";
}

bool state_bit(const v2::Status& s, unsigned bit) {
    return control::has_bit(s.state, bit);
}

// The firmware text and, where the channel says which kind of build it is, its version.
void firmware_of(const v2::Info& info, DongleLive& out) {
    if (!info.firmware) {
        return;
    }
    const auto& f = *info.firmware;
    if (info.channel == 2) {
        out.firmware_version = FirmwareVersion{f.major, f.minor, f.patch, std::nullopt};
    } else if (info.channel == 1 && f.patch != 0) {
        out.firmware_version = FirmwareVersion{f.major, f.minor, 0, f.patch};
    }
    if (out.firmware_version) {
        out.firmware = out.firmware_version->label();
    } else {
        out.firmware =
            std::to_string(f.major) + '.' + std::to_string(f.minor) + '.' + std::to_string(f.patch);
    }
}

// Each group of fields is filled only when its validity bit in the status is set. Otherwise the
// field stays empty and becomes JSON null.
void status_fields(const v2::Status& s, DongleLive& out) {
    if (s.is_valid(0)) {
        out.mode = mode_text(s.mode);
        out.transport_policy = policy_text(s.transport_policy);
    }
    if (s.is_valid(1)) {
        out.requested_mode = mode_text(s.requested_mode);
        out.requested_transport_policy = policy_text(s.requested_transport_policy);
    }
    if (s.is_valid(3)) {
        out.connection = connection_text(s.connection);
        out.streaming = state_bit(s, 1);
    }
    if (s.is_valid(4)) {
        out.active_transport = transport_text(s.active_transport);
    }
    if (s.is_valid(5)) {
        out.codec = std::string(codec_key(s.codec));
    }
    if (s.is_valid(16)) {
        out.adaptive_mode = adaptive_text(s.state);
    }
    out.radio_rate_hz = s.radio_rate();
    out.bitrate = s.bitrate();
    out.call = control::call_active(s);
    if (s.is_valid(14)) {
        out.pairing = state_bit(s, 3);
    }
    if (s.is_valid(15)) {
        // Either of the two state bits counts as a transition.
        out.transitioning = state_bit(s, 4) || state_bit(s, 5);
    }
    if (s.is_valid(12)) {
        out.broadcast_streaming = state_bit(s, 7);
    }
    if (s.is_valid(13)) {
        out.usb_speaker = state_bit(s, 10);
        out.usb_microphone = state_bit(s, 11);
    }
    out.remembered = s.remembered();
}

// The route's capability bit: 0 for classic, 2 for LE.
bool route_allowed(std::uint8_t route, std::uint16_t caps) {
    return (route == 1 && control::has_bit(caps, 0)) || (route == 2 && control::has_bit(caps, 2));
}

// Usable needs all four: offered, ready, a known peer, and the capability bit for its route.
bool target_usable(const tunnel::TargetView::Target& t, std::uint16_t caps) {
    return t.offered && t.ready && t.peer && route_allowed(t.route, caps);
}

// The route is named only for an offered classic or LE target, whether or not it is usable.
ControlTargetDto control_target(const tunnel::TargetView::Target& t, std::uint16_t caps) {
    ControlTargetDto dto;
    if (t.offered && (t.route == 1 || t.route == 2)) {
        dto.route = t.route == 1 ? "classic" : "le";
    }
    dto.available = target_usable(t, caps);
    if (!dto.available) {
        // Offered and ready yet unusable means the peer or the route's capability bit is missing,
        // so the reason stays generic. The target's own reason codes are used only when it is not
        // offered or not ready.
        if (t.offered && t.ready) {
            dto.reason = "dongle_control_unavailable";
        } else {
            switch (t.reason) {
                case 19:
                case 20:
                case 23:
                    dto.reason = "dongle_target_busy";
                    break;
                case 25:
                    dto.reason = "dongle_target_call";
                    break;
                case 33:
                    dto.reason = "upgrade_in_progress";
                    break;
                default:
                    dto.reason = "dongle_control_unavailable";
                    break;
            }
        }
    }
    // An upgrade needs capability bit 1. An LE route also needs bits 4 and 5; classic needs
    // neither.
    dto.upgrade = t.offered && t.upgrade && control::has_bit(caps, 1) &&
                  (t.route != 2 || (control::has_bit(caps, 4) && control::has_bit(caps, 5)));
    if (t.peer) {
        dto.address = address_text(*t.peer);
    }
    return dto;
}

}  // namespace

// Builds the live view. Every control flag requires a consumer build (variant 1). `target` may be
// null, and then the capability word is 0.
DongleLive to_dto_with(const control::Live& live, const DeviceId& device_id, bool tunnel_present,
                       const tunnel::TargetView* target) {
    const auto& info = live.info;
    DongleLive out;
    out.device_id = device_id.to_string();
    firmware_of(info, out);
    out.build_id = info.build;
    out.channel = channel_text(info.channel);
    out.consumer = info.variant == 1;
    for (auto c : info.codecs()) {
        out.codecs.emplace_back(codec_key(static_cast<std::uint8_t>(c)));
    }
    const bool consumer = out.consumer;
    out.can_set_mode = consumer && control::has_bit(info.commands, 16);
    // Changing mode during a call is offered only when mode changes are offered at all.
    out.can_set_mode_during_call = out.can_set_mode && control::has_bit(info.capabilities, 12);
    out.can_pair = consumer && control::has_bit(info.commands, 17);
    out.can_force_codec = consumer && control::has_bit(info.capabilities, 0);
    out.can_edit_broadcast = consumer && control::has_bit(info.capabilities, 2);
    if (live.status) {
        status_fields(*live.status, out);
    }
    if (live.peer) {
        const auto& p = *live.peer;
        out.peer = PeerDto{
            p.connected, p.name, p.address ? std::optional(address_text(*p.address)) : std::nullopt,
            p.transport < 5 ? transport_text(p.transport) : "unknown", maker_headset(p)};
    }
    // The tunnel counts only when the caller reports it present and the dongle sets capability bit
    // 10.
    out.tunnel = tunnel_present && control::has_bit(info.capabilities, 10);

    const tunnel::TargetView::Target* view = target && target->target ? &*target->target : nullptr;
    const std::uint16_t caps = target ? target->caps : 0;
    // A headset route needs a consumer build, the tunnel, and a connected maker headset. With a
    // target page, only the page decides. Without one, a classic or classic-voice transport (1 or
    // 4) on the peer or, when valid, on the status is enough.
    if (consumer && out.tunnel && live.peer && live.peer->connected && maker_headset(*live.peer)) {
        bool offered = false;
        if (view) {
            offered = target_usable(*view, caps);
        } else {
            const auto t = live.peer->transport;
            offered = t == 1 || t == 4 ||
                      (live.status && live.status->is_valid(4) &&
                       (live.status->active_transport == 1 || live.status->active_transport == 4));
        }
        if (offered) {
            // For example, "dongle:0A:1B:2C:3D:4E:5F". The id part reads back through
            // `parse_device_id`.
            out.headset_route = "dongle:" + out.device_id;
        }
    }
    if (view && out.tunnel) {
        out.control_target = control_target(*view, caps);
    }
    // The local mute state is shown only when the dongle offers mic mute and a mute record was
    // received; otherwise it stays null.
    if (consumer && control::mic_mute_available(info) && live.local_mic_mute) {
        out.local_mic_mute = live.local_mic_mute->enabled;
    }
    return out;
}

// `ordered_json` keeps insertion order, so keys appear in the order written here.
ordered_json to_json(const DongleLive& d) {
    ordered_json j;
    j["deviceId"] = d.device_id;
    j["firmware"] = or_null(d.firmware);
    j["buildId"] = d.build_id;
    j["channel"] = d.channel;
    j["consumer"] = d.consumer;
    j["codecs"] = d.codecs;
    j["canSetMode"] = d.can_set_mode;
    j["canSetModeDuringCall"] = d.can_set_mode_during_call;
    j["canPair"] = d.can_pair;
    j["canForceCodec"] = d.can_force_codec;
    j["canEditBroadcast"] = d.can_edit_broadcast;
    j["mode"] = or_null(d.mode);
    j["transportPolicy"] = or_null(d.transport_policy);
    j["requestedMode"] = or_null(d.requested_mode);
    j["requestedTransportPolicy"] = or_null(d.requested_transport_policy);
    j["connection"] = or_null(d.connection);
    j["activeTransport"] = or_null(d.active_transport);
    j["codec"] = or_null(d.codec);
    j["adaptiveMode"] = or_null(d.adaptive_mode);
    j["radioRateHz"] = or_null(d.radio_rate_hz);
    j["bitrate"] = or_null(d.bitrate);
    j["streaming"] = or_null(d.streaming);
    j["call"] = d.call;
    j["pairing"] = or_null(d.pairing);
    j["transitioning"] = or_null(d.transitioning);
    j["broadcastStreaming"] = or_null(d.broadcast_streaming);
    j["usbSpeaker"] = or_null(d.usb_speaker);
    j["usbMicrophone"] = or_null(d.usb_microphone);
    j["remembered"] = or_null(d.remembered);
    if (d.peer) {
        ordered_json p;
        p["connected"] = d.peer->connected;
        p["name"] = or_null(d.peer->name);
        p["address"] = or_null(d.peer->address);
        p["activeTransport"] = d.peer->active_transport;
        p["tovra"] = d.peer->tovra;
        j["peer"] = std::move(p);
    } else {
        j["peer"] = nullptr;
    }
    j["tunnel"] = d.tunnel;
    j["headsetRoute"] = or_null(d.headset_route);
    if (d.control_target) {
        ordered_json t;
        t["route"] = or_null(d.control_target->route);
        t["available"] = d.control_target->available;
        t["reason"] = or_null(d.control_target->reason);
        t["upgrade"] = d.control_target->upgrade;
        t["address"] = or_null(d.control_target->address);
        j["controlTarget"] = std::move(t);
    } else {
        j["controlTarget"] = nullptr;
    }
    j["localMicMute"] = or_null(d.local_mic_mute);
    return j;
}

}  // namespace live

namespace ipc {

// Indexed by the enum's numeric value, so the table must list names in the enum's order.
std::string_view text(Phase v) {
    static constexpr std::string_view names[] = {"preparing",  "connecting", "transferring",
                                                 "validating", "rebooting",  "committing"};
    return names[static_cast<std::size_t>(v)];
}

std::string_view text(UpgradeState v) {
    static constexpr std::string_view names[] = {"running", "completed", "failed"};
    return names[static_cast<std::size_t>(v)];
}

std::string_view text(CheckDecision v) {
    static constexpr std::string_view names[] = {"up_to_date", "update", "not_updatable"};
    return names[static_cast<std::size_t>(v)];
}

std::string_view text(FirmwareSource v) {
    return v == FirmwareSource::Bucket ? "bucket" : "bundled";
}

std::string_view text(NotUpdatableReason v) {
    static constexpr std::string_view names[] = {"unknown_version", "fenmor_firmware",
                                                 "test_build_only", "no_firmware_available"};
    return names[static_cast<std::size_t>(v)];
}

std::string debug(CheckDecision v) {
    static constexpr std::string_view names[] = {"UpToDate", "Update", "NotUpdatable"};
    return std::string(names[static_cast<std::size_t>(v)]);
}

std::string debug(FirmwareSource v) {
    return v == FirmwareSource::Bucket ? "Bucket" : "Bundled";
}

std::string debug(NotUpdatableReason v) {
    static constexpr std::string_view names[] = {"UnknownVersion", "FenmorFirmware",
                                                 "TestBuildOnly", "NoFirmwareAvailable"};
    return std::string(names[static_cast<std::size_t>(v)]);
}

// Only major and minor are printed; other version parts are left out.
std::string debug(const FirmwareState& v) {
    if (!v.version) {
        return "Unknown";
    }
    return "Version { major: " + std::to_string(v.version->major) +
           ", minor: " + std::to_string(v.version->minor) + " }";
}

ordered_json to_json(const FirmwareState& v) {
    ordered_json j;
    if (v.version) {
        j["kind"] = "version";
        j["major"] = v.version->major;
        j["minor"] = v.version->minor;
    } else {
        j["kind"] = "unknown";
    }
    return j;
}

// `live` is null when no live view has been built yet.
ordered_json to_json(const DongleSummary& v) {
    ordered_json j;
    j["deviceId"] = v.device_id;
    j["product"] = or_null(v.product);
    j["firmware"] = to_json(v.firmware);
    j["control"] = v.control;
    j["tunnel"] = v.tunnel;
    j["live"] = v.live ? live::to_json(*v.live) : ordered_json(nullptr);
    return j;
}

// Unlike the nullable keys, `reason` is left out entirely when there is none.
ordered_json to_json(const FirmwareCheck& v) {
    ordered_json j;
    j["current"] = v.current;
    j["latest"] = or_null(v.latest);
    j["decision"] = text(v.decision);
    if (v.reason) {
        j["reason"] = text(*v.reason);
    }
    j["source"] = text(v.source);
    return j;
}

// Indexed by the variant's alternative index, so the names follow the order of `AppEvent`'s
// alternatives.
std::string_view event_name(const AppEvent& event) {
    static constexpr std::string_view names[] = {
        "dongle://attached",         "dongle://detached",      "dongle://live",
        "dongle_upgrade://progress", "dongle_upgrade://phase", "dongle_upgrade://state"};
    return names[event.index()];
}

ordered_json payload(const AppEvent& event) {
    struct Visit {
        ordered_json operator()(const Attached& e) const { return to_json(e.summary); }
        ordered_json operator()(const Detached& e) const {
            ordered_json j;
            j["deviceId"] = e.device_id;
            return j;
        }
        ordered_json operator()(const LiveEvent& e) const { return live::to_json(e.live); }
        ordered_json operator()(const Progress& e) const {
            ordered_json j;
            j["sent"] = e.sent;
            j["total"] = e.total;
            return j;
        }
        ordered_json operator()(const PhaseEvent& e) const {
            ordered_json j;
            j["phase"] = text(e.phase);
            return j;
        }
        ordered_json operator()(const StateEvent& e) const {
            ordered_json j;
            j["state"] = text(e.state);
            // The reason key is present only when the event carries one.
            if (e.reason) {
                j["reason"] = *e.reason;
            }
            return j;
        }
    };
    return std::visit(Visit{}, event);
}

// Exactly six groups, 17 characters, in either case. Anything else, including surrounding spaces,
// gives no id.
std::optional<DeviceId> parse_device_id(std::string_view text) {
    auto bytes = parse_groups<6>(text);
    if (!bytes) {
        return std::nullopt;
    }
    return DeviceId{*bytes};
}

// Maps a failed upgrade to a stable code for the page.
std::string fail_reason_code(const tovra::dongle_dfu::FailReason& reason) {
    using Kind = tovra::dongle_dfu::FailReason::Kind;
    using LinkKind = tovra::dongle_dfu::LinkError::Kind;
    switch (reason.kind) {
        case Kind::DeviceError: {
            char out[24];
            // For example, code 0x1f gives "device_error_0x1f". At most 19 characters fit in the
            // 24-byte buffer.
            std::snprintf(out, sizeof out, "device_error_0x%02x",
                          static_cast<unsigned>(reason.code));
            return out;
        }
        case Kind::ConnectFailed:
            return "connect_failed";
        case Kind::Protocol:
            // These two protocol texts pass unchanged; every other protocol text is prefixed with
            // "protocol_".
            if (reason.text == "sync_id_different" || reason.text == "reboot_not_happening") {
                return reason.text;
            }
            return "protocol_" + reason.text;
        case Kind::UserAborted:
            return "user_aborted";
        case Kind::RevertedAfterReboot:
            return "reverted_after_reboot";
        case Kind::Link:
            switch (reason.link.kind) {
                case LinkKind::NotFound:
                // A link that was never found and one that dropped give the same code.
                case LinkKind::Disconnected:
                    return "link_disconnected";
                case LinkKind::Io:
                    return "link_io_error";
                case LinkKind::Timeout:
                    return "link_timeout";
            }
            break;
    }
    // Reached only when no case above returned.
    return "user_aborted";
}

}  // namespace ipc

void ShellEventSink::emit(ipc::AppEvent event) {
    const auto name = ipc::event_name(event);
    // An event the shell cannot queue is logged and dropped; it is not sent again.
    const bool delivered = app_->emit(name, ipc::payload(event));
    if (!delivered) {
        tovra::log::warn(
            "tovra_app_lib::dongle::backend", "dongle event not delivered",
            {{"event", std::string(name)}, {"error", "the shell could not queue the event"}});
    }
}

}  // namespace tovra_app_lib::dongle
