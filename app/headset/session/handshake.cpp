/*
 * Runs the connection handshake as a fixed series of requests over the session's client. run sends
 * the legacy version request, pages through the supported features, optionally switches to
 * protocol version 4, then reads identity, registers notifications and reads every setting; a
 * gated headset stops after identity. Later steps read the client's snapshot after earlier
 * requests, as the battery types before the level request. Most steps pass through soft, so only a
 * hard error ends the handshake, while other failures are logged and skipped; TRY_DONE returns
 * such an error from the enclosing coroutine.
 */
#include "headset/session/handshake.hpp"

#include <fmt/format.h>

#include <string>

#include "tovra/log/log.hpp"
#include "tovra/protocol/requests.hpp"

namespace tovra_app_lib::session::handshake {

namespace rt = tovra::rt;
using tovra::log::Level;
namespace proto = tovra::protocol;
namespace cmdid = tovra::protocol::command;
namespace fid = tovra::protocol::feature_id;
using K = SessionError::Kind;

namespace {

// No timeout is set, so the table's default applies; with the watchdog on, a timeout counts as
// silence of the headset.
RequestOptions internal_options() {
    RequestOptions o;
    o.origin = Origin::Internal;
    o.watchdog = true;
    return o;
}

// The four kinds that end the handshake; every other error kind lets it go on.
bool is_hard(const SessionError& e) {
    return e.is(K::NotConnected) || e.is(K::NotReady) || e.is(K::Busy) || e.is(K::LinkLost);
}

// A hard error stops the handshake; any other is logged and the step counts as done.
Done soft(const ReplyResult& outcome, std::string_view label) {
    // Success gives an empty Done; a hard error is passed on unchanged.
    if (outcome || is_hard(outcome.error())) {
        return outcome ? Done() : Done(std::unexpected(outcome.error()));
    }
    note(Level::debug, "handshake step failed; continuing", "step", std::string(label), "error",
         outcome.error().message());
    return Done();
}

rt::Task<Done> get(GaiaClient& client, proto::GaiaPacket packet, std::string_view label) {
    auto outcome = co_await client.request(std::move(packet), internal_options());
    co_return soft(outcome, label);
}

rt::Task<Done> get(GaiaClient& client, std::uint16_t command, std::string_view label) {
    co_return co_await get(client, proto::v3_packet(command), label);
}

// 0 when the vendor feature is absent, so every vendor threshold below fails.
std::uint8_t vendor_version(const SharedSnapshot& snap) {
    return snap->state.info.features.version_of(fid::vendor).value_or(0);
}

// Two features (3, 1) and (7, 2) give "[(3, 1), (7, 2)]": the separator is empty only before the
// first.
std::string features_text(const proto::SupportedFeatures& f) {
    std::string out = "[";
    for (std::size_t i = 0; i < f.features.size(); ++i) {
        out += fmt::format("{}({}, {})", i ? ", " : "", f.features[i].id, f.features[i].version);
    }
    return out + "]";
}

// Awaits the step and returns its error from the enclosing coroutine; usable only where
// std::unexpected of a SessionError converts to the return type.
#define TRY_DONE(expr)                                        \
    do {                                                      \
        Done step_ = co_await (expr);                         \
        if (!step_) co_return std::unexpected(step_.error()); \
    } while (false)

}  // namespace

rt::Task<std::expected<bool, SessionError>> fetch_identity(GaiaClient& client) {
    // Feature support and the vendor version come from the snapshot taken before any identity
    // read.
    auto first = client.snapshot();
    auto vendor = vendor_version(first);
    TRY_DONE(get(client, cmdid::GET_APPLICATION_VERSION, "GET_APPLICATION_VERSION"));
    TRY_DONE(get(client, cmdid::GET_SERIAL_NUMBER, "GET_SERIAL_NUMBER"));
    TRY_DONE(get(client, cmdid::GET_VARIANT, "GET_VARIANT"));
    if (first->state.info.features.supports(fid::battery)) {
        TRY_DONE(get(client, cmdid::GET_SUPPORTED_BATTERIES, "GET_SUPPORTED_BATTERIES"));
        // The types are read after GET_SUPPORTED_BATTERIES; with none listed, the levels request
        // is skipped.
        auto types = client.snapshot()->state.battery.supported;
        if (!types.empty()) {
            TRY_DONE(get(client, proto::get_battery_levels_req(types), "GET_BATTERY_LEVELS"));
        }
    }
    if (vendor >= 3) {
        TRY_DONE(get(client, cmdid::GET_NAME, "GET_NAME"));
    }
    auto last = client.snapshot();
    // Checked on the snapshot taken after all identity reads, which also supplies the logged
    // firmware version.
    if (last->gate_blocked()) {
        note(Level::info, "firmware below the model minimum: no notifications, no feature reads",
             "model", std::string(tovra::device::debug_name(last->model)), "firmware",
             last->state.info.firmware_version.value_or(""));
        // True tells run to stop before notifications and feature reads.
        co_return true;
    }
    co_return false;
}

rt::Task<Done> fetch_leakthrough(GaiaClient& client) {
    const std::pair<std::uint16_t, std::string_view> steps[] = {
        {cmdid::GET_LEAKTHROUGH_GAIN_CONFIGURATION, "GET_LEAKTHROUGH_GAIN_CONFIGURATION"},
        {cmdid::GET_LEAKTHROUGH_GAIN_STEP, "GET_LEAKTHROUGH_GAIN_STEP"},
    };
    for (const auto& [command, label] : steps) {
        auto outcome = co_await client.request(proto::v3_packet(command), internal_options());
        // A rejection with incorrect_state is skipped without even a debug log; every other
        // outcome goes through soft.
        if (!outcome && outcome.error().is(K::Rejected) &&
            outcome.error().status().raw == proto::V3Status::incorrect_state) {
            continue;  // no transparency configuration in this state: nothing to say
        }
        Done step = soft(outcome, label);
        if (!step) {
            co_return step;
        }
    }
    co_return Done();
}

rt::Task<Done> fetch_features(GaiaClient& client) {
    auto snap = client.snapshot();
    auto vendor = vendor_version(snap);
    const auto& features = snap->state.info.features;
    if (features.supports(fid::audio_curation)) {
        TRY_DONE(get(client, proto::get_ac_state_req(1), "GET_AC_STATE"));
        TRY_DONE(get(client, cmdid::GET_MODES_COUNT, "GET_MODES_COUNT"));
        TRY_DONE(get(client, cmdid::GET_CURRENT_MODE, "GET_CURRENT_MODE"));
        // The mode comes from the snapshot after GET_CURRENT_MODE, so the leakthrough reads run
        // only in transparency mode.
        if (client.snapshot()->state.anc.mode == tovra::device::TRANSPARENCY_MODE) {
            TRY_DONE(fetch_leakthrough(client));
        }
    }
    if (features.supports(fid::music_processing)) {
        TRY_DONE(get(client, cmdid::GET_EQ_STATE, "GET_EQ_STATE"));
        TRY_DONE(get(client, cmdid::GET_AVAILABLE_PRESETS, "GET_AVAILABLE_PRESETS"));
        TRY_DONE(get(client, cmdid::GET_EQ_SET, "GET_EQ_SET"));
        TRY_DONE(get(client, cmdid::GET_USER_SET_NUMBER_OF_BANDS, "GET_USER_SET_NUMBER_OF_BANDS"));
    }
    // Thresholds are cumulative: vendor 2 reads prompt volume and broadcast state but not
    // broadcast info.
    if (vendor >= 1) {
        TRY_DONE(get(client, cmdid::GET_PROMPT_VOLUME, "GET_PROMPT_VOLUME"));
    }
    if (vendor >= 2) {
        TRY_DONE(get(client, cmdid::BROADCAST_GET_STATE, "BROADCAST_GET_STATE"));
    }
    if (vendor >= 3) {
        TRY_DONE(get(client, cmdid::BROADCAST_GET_INFO, "BROADCAST_GET_INFO"));
    }
    co_return Done();
}

rt::Task<Done> run(GaiaClient client, SessionConfig config) {
    // 1. The legacy version request; behind a dongle its reply is the read barrier.
    RequestOptions version_options;
    // Its own short timeout, and the watchdog off so its timeout is not taken as headset silence.
    version_options.timeout = config.api_version_timeout;
    version_options.watchdog = false;
    version_options.origin = Origin::Internal;
    auto version = co_await client.request(proto::legacy_api_version_req(), version_options);
    // Behind a dongle a rejection still counts as a reply and passes, while any other error, a
    // timeout included, ends the handshake; a direct link follows the soft rules.
    if (config.via_dongle) {
        if (!version && !version.error().is(K::Rejected)) {
            co_return std::unexpected(version.error());
        }
    } else if (Done step = soft(version, "legacy GET_API_VERSION"); !step) {
        co_return step;
    }

    // 2. Supported features, page by page; every failure here is final.
    std::uint16_t command = cmdid::GET_SUPPORTED_FEATURES;
    // At most max_feature_pages requests; if every page says more, the loop just ends and the
    // handshake goes on with what was read.
    for (int page = 0; page < max_feature_pages; ++page) {
        auto reply = co_await client.request(proto::v3_packet(command), internal_options());
        if (!reply) {
            co_return std::unexpected(reply.error());
        }
        auto parsed = proto::SupportedFeaturesPage::parse(reply->payload);
        if (!parsed) {
            co_return std::unexpected(
                SessionError::protocol("supported features: " + parsed.error().message()));
        }
        if (!parsed->more) {
            break;
        }
        command = cmdid::GET_SUPPORTED_FEATURES_NEXT;
    }
    // This copy serves the notification step; fetch_features reads the snapshot again.
    auto features = client.snapshot()->state.info.features;
    note(Level::info, "supported features", "features", features_text(features));

    // 3. Protocol version 4, when asked for.
    if (config.negotiate_v4) {
        TRY_DONE(get(client, proto::set_transport_parameter_req(7, 4), "SET PROTOCOL_VERSION=V4"));
    }

    // 4. Identity; a gated headset stops here.
    auto gated = co_await fetch_identity(client);
    // An error from the identity reads ends the handshake.
    if (!gated) {
        co_return std::unexpected(gated.error());
    }
    if (*gated) {
        co_return Done();
    }

    // 5. Notifications of the listed features.
    for (std::uint8_t id : {fid::music_processing, fid::handset_service, fid::audio_curation,
                            fid::statistics, fid::battery, fid::vendor}) {
        // Only features the headset listed are registered.
        if (features.supports(id)) {
            TRY_DONE(get(client, proto::register_notification_req(id), "REGISTER_NOTIFICATION"));
        }
    }

    // 6. The current value of every setting.
    co_return co_await fetch_features(client);
}

}  // namespace tovra_app_lib::session::handshake
