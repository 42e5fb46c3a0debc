/*
 * Implements the headset feature commands behind the declarations in feature_commands.hpp. Each
 * public body converts its arguments, then hands a lambda to run(), which takes a client of the
 * current session, applies the command's Gate through check(), and runs the matching ops::
 * operation on the snapshot that passed. The operations check values against that snapshot, send
 * an intent through send_cmd where the command has one, and only then send the request through
 * command(), with RequestOptions naming its supersede class. finish() turns each Done into the
 * answer: null on success or supersession, otherwise an ApiError under the command's name.
 */
#include "headset/feature_commands.hpp"

#include <fmt/format.h>

#include <cmath>

#include "headset/api_errors.hpp"
#include "headset/session/handshake.hpp"
#include "tovra/log/log.hpp"
#include "tovra/protocol/requests.hpp"

namespace tovra_app_lib::device_commands {

namespace rt = tovra::rt;
namespace proto = tovra::protocol;
namespace feature = tovra::protocol::feature_id;
using session::Cmd;
using session::Intent;
using session::RequestOptions;
using session::SessionError;
using session::SharedSnapshot;
using tovra::device::AncMode;
using tovra::device::Model;
using Kind = SessionError::Kind;

namespace {

// Log target for the notes that check() writes for gated commands, which are the two resets.
constexpr std::string_view feature_commands_log = "tovra_app_lib::device_commands";

// Commands are built by plain functions: coroutine bodies keep away from braced temporaries.
Cmd intent_cmd(Intent::EqSelectSet v) {
    return Cmd{Intent{v}};
}
Cmd intent_cmd(Intent::NameChangePending v) {
    return Cmd{Intent{v}};
}
Cmd intent_cmd(Intent::AuracastScan v) {
    return Cmd{Intent{v}};
}
Cmd intent_cmd(Intent::AuracastJoin v) {
    // The join intent carries the AuracastSource, so its argument is moved into the Intent.
    return Cmd{Intent{std::move(v)}};
}
Cmd intent_cmd(Intent::AuracastSetCode v) {
    return Cmd{Intent{v}};
}
// Live polling is a session command rather than an intent, but it goes through the same send_cmd
// path as the intents.
Cmd live_polling_cmd(bool on) {
    return Cmd{session::cmd::SetLivePolling{on}};
}

// The options of a feature command's request: the session's own time limit, the watchdog on,
// a user request, in the supersede class given.
RequestOptions options(std::uint8_t klass = session::conflict::none, std::uint8_t key = 0) {
    // Every field but the class and its key keeps its default. eq_set_band_gain passes the band as
    // the key, so requests for band 3 and band 5 carry different keys within the band_gain class.
    RequestOptions o;
    o.klass = klass;
    o.class_key = key;
    return o;
}

// Wraps an argument complaint as an invalid_argument SessionError, returned as a failed Done.
Done invalid(std::string text) {
    return std::unexpected(SessionError::invalid_argument(std::move(text)));
}
Done fail(Kind kind) {
    return std::unexpected(SessionError(kind));
}

CommandResult finish(std::string_view command, const Done& outcome) {
    // A Superseded error answers null just like success. Any other error becomes ApiError::session
    // tagged with the command name.
    if (outcome || outcome.error().is(Kind::Superseded)) {
        return nlohmann::ordered_json(nullptr);
    }
    return std::unexpected(ApiError::session(command, outcome.error()));
}

// The gain limited to the model's range; an unknown model leaves it as it is.
float clamp_gain(const SharedSnapshot& snap, float gain) {
    return snap->model ? tovra::device::gain_range(*snap->model).clamp(gain) : gain;
}

// The SET_USER_SET_GAINS request for these gains from `first`: checks the count and every gain
// against the snapshot and clamps each into the model's range.
std::expected<proto::GaiaPacket, SessionError> gains_request(const SharedSnapshot& snap,
                                                             std::uint8_t first,
                                                             std::vector<float> gains,
                                                             bool single) {
    // An unknown band count skips both count checks. With five bands, a single gain for band 5 is
    // refused and band 4 passes. A list of six gains is refused, while a list shorter than five is
    // allowed.
    const auto& count = snap->state.eq.band_count;
    if (single && count && first >= *count) {
        return std::unexpected(SessionError::invalid_argument(fmt::format("band {}", first)));
    }
    if (!single && count && gains.size() > *count) {
        return std::unexpected(SessionError::invalid_argument(
            fmt::format("{} gains for {} bands", gains.size(), *count)));
    }
    // Non-finite gains (NaN, infinity) are refused, not clamped. Each finite gain is clamped in
    // place, so the request carries the clamped values.
    for (auto& g : gains) {
        if (!std::isfinite(g)) {
            return std::unexpected(SessionError::invalid_argument(fmt::format("gain {}", g)));
        }
        g = clamp_gain(snap, g);
    }
    // The packet builder can still refuse the gains; its error is converted with
    // SessionError::from.
    auto packet = proto::set_user_set_gains_req(first, gains);
    if (!packet) {
        return std::unexpected(SessionError::from(packet.error()));
    }
    return std::move(*packet);
}

std::expected<std::optional<proto::BroadcastCode>, SessionError> optional_code(
    const std::optional<std::string>& text) {
    // A missing or empty text means no code, so an empty string joins without a code instead of
    // failing from_text.
    if (!text || text->empty()) {
        return std::nullopt;
    }
    auto code = proto::BroadcastCode::from_text(*text);
    if (!code) {
        return std::unexpected(SessionError::from(code.error()));
    }
    return std::optional<proto::BroadcastCode>(*code);
}

// What a command asks of the headset before its operation runs: a feature at a least version.
struct Gate {
    std::uint8_t feature;
    std::uint8_t version;
    // Logged once the session is found, before the check.
    std::string_view note = {};
};

// The feature check, written once for every command: the snapshot when the headset offers the
// gate's feature, else the session's refusal. A command without a gate takes the snapshot as it is.
std::expected<SharedSnapshot, SessionError> check(const GaiaClient& c,
                                                  const std::optional<Gate>& gate) {
    // Ungated commands (refresh, live polling) take the snapshot as it stands, with no feature
    // requirement.
    if (!gate) {
        return c.snapshot();
    }
    // Only the two reset gates carry a note, so the other gated commands log nothing here.
    if (!gate->note.empty()) {
        tovra::log::info(feature_commands_log, gate->note);
    }
    // require() answers either the snapshot or the session's refusal; that refusal reaches
    // finish() as the command's error.
    return c.require(gate->feature, gate->version);
}

// The gate each command uses: ANC on audio curation, EQ on music processing, multipoint on handset
// service, prompt volume on vendor v1, Auracast on vendor v2, and the name and reset commands on
// vendor v3.
constexpr Gate audio_curation{feature::audio_curation, 1};
constexpr Gate music_processing{feature::music_processing, 1};
constexpr Gate handset_service{feature::handset_service, 1};
constexpr Gate vendor_v1{feature::vendor, 1};
constexpr Gate vendor_v2{feature::vendor, 2};
constexpr Gate vendor_v3{feature::vendor, 3};
// Same requirement as vendor_v3; only the logged note differs.
constexpr Gate reset_pairings{feature::vendor, 3, "user requested reset pairings"};
constexpr Gate factory_reset{feature::vendor, 3, "user requested factory reset"};

}  // namespace

// Any empty result from the session manager is answered as NotConnected, under the calling
// command's name.
rt::Task<std::expected<GaiaClient, ApiError>> client(std::string_view command,
                                                     SessionManager& sessions) {
    auto c = co_await sessions.client();
    if (!c) {
        co_return std::unexpected(ApiError::session(command, SessionError(Kind::NotConnected)));
    }
    co_return std::move(*c);
}

// ---- client operations ----

namespace ops {

rt::Task<Done> anc_set_mode(GaiaClient& c, SharedSnapshot snap, AncMode mode) {
    const auto& anc = snap->state.anc;
    // Transparency on Hqz40 is refused before any request is sent.
    if (mode == AncMode::Transparency && snap->model && *snap->model == Model::Hqz40) {
        co_return fail(Kind::Unsupported);
    }
    const bool on = mode != AncMode::Off;
    // The on/off request is sent only when the snapshot does not know the state or holds the other
    // value. For example, Anc with enabled false sends "on"; Anc with enabled true skips this
    // step.
    if (!anc.enabled || *anc.enabled != on) {
        auto set = co_await c.command(proto::set_ac_state_req(1, on ? 1 : 0), options());
        if (!set) {
            co_return set;
        }
    }
    // Off needs only the on/off request; no mode is sent.
    if (mode == AncMode::Off) {
        co_return Done();
    }
    // Anc maps to mode 1, and Transparency to TRANSPARENCY_MODE. The mode request is skipped when
    // the snapshot already holds that mode.
    const std::uint8_t wanted = mode == AncMode::Anc ? 1 : tovra::device::TRANSPARENCY_MODE;
    if (!anc.mode || *anc.mode != wanted) {
        auto set = co_await c.command(proto::set_mode_req(wanted), options());
        if (!set) {
            co_return set;
        }
    }
    if (mode == AncMode::Transparency) {
        // After a change to transparency, the outcome is the leakthrough fetch from the handshake,
        // not the mode request's.
        co_return co_await session::handshake::fetch_leakthrough(c);
    }
    co_return Done();
}

rt::Task<Done> anc_set_transparency_step(GaiaClient& c, SharedSnapshot snap, std::uint8_t step) {
    const auto& config = snap->state.anc.leakthrough_config;
    // With no leakthrough config known, steps are limited to 255. With eight steps, 0 and 9 are
    // refused and 1 through 8 are sent.
    const unsigned steps = config ? config->steps : 255;
    if (step == 0 || step > steps) {
        co_return invalid(fmt::format("transparency step {} outside 1..={}", step, steps));
    }
    co_return co_await c.command(proto::set_leakthrough_gain_step_req(step),
                                 options(session::conflict::transparency_step));
}

rt::Task<Done> eq_select_set(GaiaClient& c, SharedSnapshot, std::uint8_t set) {
    // The intent goes first; if it fails, nothing is sent to the headset.
    auto intent = co_await c.send_cmd(intent_cmd(Intent::EqSelectSet{set}));
    if (!intent) {
        co_return intent;
    }
    co_return co_await c.command(proto::set_eq_set_req(set), options(session::conflict::eq_select));
}

rt::Task<Done> eq_set_band_gain(GaiaClient& c, SharedSnapshot snap, std::uint8_t band,
                                float gain_db) {
    // A one-element vector with single set, so the band is range-checked as an index rather than
    // as a count.
    auto packet = gains_request(snap, band, std::vector<float>(1, gain_db), true);
    if (!packet) {
        co_return std::unexpected(packet.error());
    }
    co_return co_await c.command(std::move(*packet), options(session::conflict::band_gain, band));
}

rt::Task<Done> eq_set_gains(GaiaClient& c, SharedSnapshot snap, std::vector<float> gains_db) {
    // The list always starts at band 0 and is checked as a count.
    auto packet = gains_request(snap, 0, std::move(gains_db), false);
    if (!packet) {
        co_return std::unexpected(packet.error());
    }
    co_return co_await c.command(std::move(*packet), options(session::conflict::eq_gains));
}

rt::Task<Done> multipoint_set(GaiaClient& c, SharedSnapshot, bool enabled) {
    co_return co_await c.command(proto::set_multipoint_req(enabled), options());
}

rt::Task<Done> prompt_volume_set(GaiaClient& c, SharedSnapshot snap, std::int8_t volume_db,
                                 bool preview) {
    const auto& slice = snap->state.prompt_volume;
    // The range check applies only when the snapshot holds a prompt volume slice. The int() casts
    // make fmt print numbers, since std::int8_t is a character type.
    if (slice && (volume_db < slice->min_db || volume_db > slice->max_db)) {
        co_return invalid(fmt::format("prompt volume {} dB outside {}..={}", int(volume_db),
                                      int(slice->min_db), int(slice->max_db)));
    }
    co_return co_await c.command(proto::set_prompt_volume_req(volume_db, preview),
                                 options(session::conflict::prompt_volume_set));
}

rt::Task<Done> auracast_scan_start(GaiaClient& c, SharedSnapshot) {
    // The scan intent is sent before the start request; a failed intent ends the command.
    auto intent = co_await c.send_cmd(intent_cmd(Intent::AuracastScan{}));
    if (!intent) {
        co_return intent;
    }
    co_return co_await c.command(proto::broadcast_scan_start_req(20), options());
}

rt::Task<Done> auracast_scan_stop(GaiaClient& c, SharedSnapshot) {
    // A bare v3 packet with no payload; no intent and no snapshot checks.
    co_return co_await c.command(proto::v3_packet(proto::command::BROADCAST_SCAN_STOP), options());
}

rt::Task<Done> auracast_join(GaiaClient& c, SharedSnapshot, tovra::device::AuracastSource source,
                             std::optional<std::string> code) {
    // The code and the packet are both validated before the intent, so a bad code leaves the
    // headset and the session untouched.
    auto key = optional_code(code);
    if (!key) {
        co_return std::unexpected(key.error());
    }
    auto packet = proto::broadcast_join_req(source, *key);
    if (!packet) {
        co_return std::unexpected(SessionError::from(packet.error()));
    }
    auto intent = co_await c.send_cmd(intent_cmd(Intent::AuracastJoin{std::move(source)}));
    if (!intent) {
        co_return intent;
    }
    co_return co_await c.command(std::move(*packet), options());
}

rt::Task<Done> auracast_set_code(GaiaClient& c, SharedSnapshot, std::string code) {
    // The code is parsed before the intent is sent; a code that from_text refuses sends nothing.
    auto key = proto::BroadcastCode::from_text(code);
    if (!key) {
        co_return std::unexpected(SessionError::from(key.error()));
    }
    auto intent = co_await c.send_cmd(intent_cmd(Intent::AuracastSetCode{}));
    if (!intent) {
        co_return intent;
    }
    co_return co_await c.command(proto::broadcast_set_code_req(*key), options());
}

rt::Task<Done> auracast_leave(GaiaClient& c, SharedSnapshot) {
    co_return co_await c.command(proto::v3_packet(proto::command::BROADCAST_LEAVE), options());
}

rt::Task<Done> device_name_set_prefix(GaiaClient& c, SharedSnapshot snap, std::string prefix) {
    const auto& name = snap->state.name;
    // Without a name slice in the snapshot, the prefix limit is unknown, so the command answers
    // Unsupported.
    if (!name) {
        co_return fail(Kind::Unsupported);
    }
    // set_name_req checks the prefix against the headset's max_prefix_bytes and refuses a longer
    // prefix.
    auto packet = proto::set_name_req(prefix, name->max_prefix_bytes);
    if (!packet) {
        co_return std::unexpected(SessionError::from(packet.error()));
    }
    auto intent = co_await c.send_cmd(intent_cmd(Intent::NameChangePending{}));
    if (!intent) {
        co_return intent;
    }
    co_return co_await c.command(std::move(*packet), options());
}

// A device reset, after which the headset drops the link.
rt::Task<Done> device_reset_pairings(GaiaClient& c, SharedSnapshot) {
    // Not a coroutine: the task from c.reset is returned as it is.
    return c.reset(proto::v3_packet(proto::command::RESET_PAIRINGS));
}

rt::Task<Done> device_factory_reset(GaiaClient& c, SharedSnapshot) {
    return c.reset(proto::v3_packet(proto::command::FACTORY_RESET));
}

rt::Task<Done> refresh(GaiaClient& c, SharedSnapshot) {
    using S = session::SessionStatus::Kind;
    // Refresh has no gate, so it checks the session status itself. Only Ready proceeds; Leased
    // gives Busy, Lost and Closed give NotConnected, and every other state gives NotReady.
    switch (c.status().kind()) {
        case S::Ready:
            break;
        case S::Leased:
            co_return fail(Kind::Busy);
        case S::Lost:
        case S::Closed:
            co_return fail(Kind::NotConnected);
        default:
            co_return fail(Kind::NotReady);
    }
    auto gated = co_await session::handshake::fetch_identity(c);
    if (!gated) {
        co_return std::unexpected(gated.error());
    }
    // A true result from the identity fetch ends the refresh without the feature fetch; false goes
    // on to fetch features.
    if (*gated) {
        co_return Done();
    }
    co_return co_await session::handshake::fetch_features(c);
}

rt::Task<Done> set_live_polling(GaiaClient& c, SharedSnapshot, bool enabled) {
    // The outcome of send_cmd is the command's outcome; no request is sent to the headset.
    co_return co_await c.send_cmd(live_polling_cmd(enabled));
}

}  // namespace ops

// ---- command bodies ----

namespace {

// The frame shared by every body: a client of the current session, the command's feature check,
// the operation on the snapshot that passed it, the outcome as the command's answer. Arguments
// were converted by the caller.
template <class Op>
rt::Task<CommandResult> run(std::string_view command, SessionManager& sessions,
                            std::optional<Gate> gate, Op op) {
    // A client failure is already an ApiError and is returned unchanged, not passed through
    // finish().
    auto c = co_await client(command, sessions);
    if (!c) {
        co_return std::unexpected(c.error());
    }
    // check() is synchronous; a refused feature goes through finish() like an operation failure.
    auto snap = check(*c, gate);
    if (!snap) {
        co_return finish(command, Done(std::unexpected(snap.error())));
    }
    // The snapshot moved into the operation is the one that passed the gate.
    auto outcome = co_await op(*c, std::move(*snap));
    co_return finish(command, outcome);
}

// A body whose arguments were refused before any session was looked at.
rt::Task<CommandResult> failed(ApiError error) {
    // A coroutine, so argument errors come back as a Task like every other body, without touching
    // the session manager.
    co_return std::unexpected(std::move(error));
}

}  // namespace

// The bodies below are plain functions that convert their arguments and hand a bound operation
// to run(): the operation is never a temporary inside a coroutine body, which g++ 12 mishandles.

rt::Task<CommandResult> get_device_snapshot(SessionManager& sessions) {
    // Reads the snapshot directly, with no client, no gate and no finish(). It is the only body
    // that answers data.
    auto snap = co_await sessions.snapshot();
    if (!snap) {
        co_return std::unexpected(
            ApiError::session("get_device_snapshot", SessionError(Kind::NotConnected)));
    }
    co_return (*snap)->to_json();
}

rt::Task<CommandResult> refresh_device(SessionManager& sessions) {
    // No gate; the status checks live in ops::refresh.
    return run("refresh_device", sessions, std::nullopt,
               [](GaiaClient& c, SharedSnapshot snap) { return ops::refresh(c, std::move(snap)); });
}

rt::Task<CommandResult> set_live_polling(SessionManager& sessions, bool enabled) {
    return run("set_live_polling", sessions, std::nullopt,
               [enabled](GaiaClient& c, SharedSnapshot snap) {
                   return ops::set_live_polling(c, std::move(snap), enabled);
               });
}

rt::Task<CommandResult> anc_set_mode(SessionManager& sessions, AncMode mode) {
    return run("anc_set_mode", sessions, audio_curation,
               [mode](GaiaClient& c, SharedSnapshot snap) {
                   return ops::anc_set_mode(c, std::move(snap), mode);
               });
}

rt::Task<CommandResult> anc_set_transparency_step(SessionManager& sessions, NumArg step) {
    // integer<std::uint8_t> refuses values that do not fit. The command and argument names label
    // its error.
    auto v = step.integer<std::uint8_t>("anc_set_transparency_step", "step");
    if (!v) {
        return failed(v.error());
    }
    const std::uint8_t s = *v;
    return run("anc_set_transparency_step", sessions, audio_curation,
               [s](GaiaClient& c, SharedSnapshot snap) {
                   return ops::anc_set_transparency_step(c, std::move(snap), s);
               });
}

rt::Task<CommandResult> eq_select_set(SessionManager& sessions, NumArg set) {
    auto v = set.integer<std::uint8_t>("eq_select_set", "set");
    if (!v) {
        return failed(v.error());
    }
    const std::uint8_t s = *v;
    return run("eq_select_set", sessions, music_processing,
               [s](GaiaClient& c, SharedSnapshot snap) {
                   return ops::eq_select_set(c, std::move(snap), s);
               });
}

rt::Task<CommandResult> eq_set_custom_enabled(SessionManager& sessions, bool enabled) {
    // Enabling selects USER_EQ_SET; disabling selects set 0. Both go through the same operation as
    // eq_select_set, intent included.
    const std::uint8_t set = enabled ? tovra::device::USER_EQ_SET : 0;
    return run("eq_set_custom_enabled", sessions, music_processing,
               [set](GaiaClient& c, SharedSnapshot snap) {
                   return ops::eq_select_set(c, std::move(snap), set);
               });
}

rt::Task<CommandResult> eq_set_band_gain(SessionManager& sessions, NumArg band, NumArg gain_db) {
    auto b = band.integer<std::uint8_t>("eq_set_band_gain", "band");
    if (!b) {
        return failed(b.error());
    }
    auto g = gain_db.f32("eq_set_band_gain", "gain_db");
    if (!g) {
        return failed(g.error());
    }
    const std::uint8_t bv = *b;
    const float gv = *g;
    // Both arguments are converted before any session work, so a bad gain is answered even with no
    // headset.
    return run("eq_set_band_gain", sessions, music_processing,
               [bv, gv](GaiaClient& c, SharedSnapshot snap) {
                   return ops::eq_set_band_gain(c, std::move(snap), bv, gv);
               });
}

rt::Task<CommandResult> eq_set_gains(SessionManager& sessions, std::vector<NumArg> gains) {
    std::vector<float> values;
    values.reserve(gains.size());
    for (std::size_t i = 0; i < gains.size(); ++i) {
        // Gains are converted in order; the first bad one stops the command, and its error names
        // it, for example gains[2].
        auto v = gains[i].f32("eq_set_gains", fmt::format("gains[{}]", i));
        if (!v) {
            return failed(v.error());
        }
        values.push_back(*v);
    }
    return run("eq_set_gains", sessions, music_processing,
               [values](GaiaClient& c, SharedSnapshot snap) {
                   return ops::eq_set_gains(c, std::move(snap), values);
               });
}

rt::Task<CommandResult> multipoint_set(SessionManager& sessions, bool enabled) {
    return run("multipoint_set", sessions, handset_service,
               [enabled](GaiaClient& c, SharedSnapshot snap) {
                   return ops::multipoint_set(c, std::move(snap), enabled);
               });
}

rt::Task<CommandResult> prompt_volume_set(SessionManager& sessions, NumArg volume_db,
                                          bool preview) {
    // Converted as std::int8_t, so values outside that type are refused here, and the snapshot's
    // range is checked later in the operation.
    auto v = volume_db.integer<std::int8_t>("prompt_volume_set", "volume_db");
    if (!v) {
        return failed(v.error());
    }
    const std::int8_t vol = *v;
    return run("prompt_volume_set", sessions, vendor_v1,
               [vol, preview](GaiaClient& c, SharedSnapshot snap) {
                   return ops::prompt_volume_set(c, std::move(snap), vol, preview);
               });
}

rt::Task<CommandResult> auracast_scan_start(SessionManager& sessions) {
    // The Auracast commands share the vendor v2 gate.
    return run("auracast_scan_start", sessions, vendor_v2, [](GaiaClient& c, SharedSnapshot snap) {
        return ops::auracast_scan_start(c, std::move(snap));
    });
}

rt::Task<CommandResult> auracast_scan_stop(SessionManager& sessions) {
    return run("auracast_scan_stop", sessions, vendor_v2, [](GaiaClient& c, SharedSnapshot snap) {
        return ops::auracast_scan_stop(c, std::move(snap));
    });
}

rt::Task<CommandResult> auracast_join(SessionManager& sessions,
                                      tovra::device::AuracastSource source,
                                      std::optional<std::string> code) {
    // The source and the optional code are captured into the lambda; the code is parsed only
    // inside the operation.
    return run("auracast_join", sessions, vendor_v2,
               [source, code](GaiaClient& c, SharedSnapshot snap) {
                   return ops::auracast_join(c, std::move(snap), source, code);
               });
}

rt::Task<CommandResult> auracast_set_code(SessionManager& sessions, std::string code) {
    // The code text is captured unparsed; the operation rejects a bad code before its intent.
    return run("auracast_set_code", sessions, vendor_v2,
               [code](GaiaClient& c, SharedSnapshot snap) {
                   return ops::auracast_set_code(c, std::move(snap), code);
               });
}

rt::Task<CommandResult> auracast_leave(SessionManager& sessions) {
    return run("auracast_leave", sessions, vendor_v2, [](GaiaClient& c, SharedSnapshot snap) {
        return ops::auracast_leave(c, std::move(snap));
    });
}

rt::Task<CommandResult> device_name_set_prefix(SessionManager& sessions, std::string prefix) {
    // The prefix is checked against the snapshot's byte limit inside the operation, after the
    // vendor v3 gate.
    return run("device_name_set_prefix", sessions, vendor_v3,
               [prefix](GaiaClient& c, SharedSnapshot snap) {
                   return ops::device_name_set_prefix(c, std::move(snap), prefix);
               });
}

rt::Task<CommandResult> device_reset_pairings(SessionManager& sessions) {
    // The gate logs the user-request note before the feature check.
    return run("device_reset_pairings", sessions, reset_pairings,
               [](GaiaClient& c, SharedSnapshot snap) {
                   return ops::device_reset_pairings(c, std::move(snap));
               });
}

rt::Task<CommandResult> device_factory_reset(SessionManager& sessions) {
    // Factory reset passes the same v3 requirement as reset pairings, with its own note.
    return run("device_factory_reset", sessions, factory_reset,
               [](GaiaClient& c, SharedSnapshot snap) {
                   return ops::device_factory_reset(c, std::move(snap));
               });
}

}  // namespace tovra_app_lib::device_commands
