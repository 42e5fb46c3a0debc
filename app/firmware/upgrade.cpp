/*
 * Carries one headset firmware update from the page's request to a running driver task.
 * start_upgrade first checks under AppState's lock that no update runs and a headset is recorded,
 * then marks a preparation. It then checks the dongle's target when the headset is routed through
 * one, obtains the image (the staged file or a downloaded and verified one), negotiates the chunk
 * size over the live session, leases the session's link and, on a dongle route, takes the dongle's
 * upgrade lease. The driver then runs in update_task, and its handle goes into AppState. Between
 * the slow steps, a cancel request or a lost device ends the preparation, and the command answers
 * null.
 */
#include "firmware/upgrade.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>

#include "dongle/service.hpp"
#include "dongle/tunnel/connector.hpp"
#include "dongle/tunnel_book.hpp"
#include "firmware/client.hpp"
#include "firmware/engine/dfu.hpp"
#include "firmware/engine/gaia_runtime.hpp"
#include "firmware/engine/sink.hpp"
#include "headset/api_errors.hpp"
#include "headset/session/lease.hpp"
#include "headset/session/session.hpp"
#include "tovra/firmware/syncid.hpp"
#include "tovra/log/log.hpp"
#include "tovra/protocol/packet.hpp"
#include "tovra/protocol/requests.hpp"
#include "tovra/protocol/upgrade.hpp"
#include "tovra/runtime/runtime.hpp"
#include "tovra/shell/app_handle.hpp"

namespace tovra_app_lib::firmware {

namespace rt = tovra::rt;
namespace fw = tovra::firmware;
namespace proto = tovra::protocol;
namespace dfu = gaia_runtime::dfu;

using commands::Result;
using nlohmann::ordered_json;

namespace {

// Every refusal built in this file names this command.
constexpr std::string_view command_name = "start_upgrade";
constexpr std::string_view upgrade_log = "tovra_app_lib::commands";
// The branch id that selects the staged file instead of a manifest branch; it is also the refusal
// detail when nothing is staged.
constexpr std::string_view staged_branch = "file";

constexpr std::uint8_t key_protocol_version = 7;
constexpr std::uint32_t protocol_v4 = 4;
constexpr std::uint8_t key_max_tx = 1;
// Only the success of this request is checked; its reply is not read.
constexpr std::uint32_t largest_tx = 0x10009;
constexpr std::uint8_t key_max_rx = 3;
// Bytes each frame carries besides the chunk; chunk_within_frame subtracts it from the link's
// frame limit.
constexpr std::size_t frame_overhead = 13;

// Masks tested against the view's caps in target_carries_update; on the LE route every bit of
// dongle_le_caps must be set.
constexpr std::uint16_t dongle_update_cap = 0x02;
constexpr std::uint16_t dongle_le_caps = 0x30;
constexpr std::uint8_t dongle_le_route = 2;
// Refusal codes from the dongle that take_dongle_lease maps to their own command codes; any other
// refusal becomes dongle_lease_failed.
constexpr std::uint8_t lease_refused_running = 0x21;
constexpr std::uint8_t lease_refused_call = 0x19;

Result refuse_start(std::string_view code, std::optional<std::string> detail = std::nullopt) {
    return std::unexpected(ApiError::make(command_name, code, std::move(detail)));
}

Result refuse_session(const session::SessionError& error) {
    return std::unexpected(ApiError::session(command_name, error));
}

// A JSON null; from this answer alone a caller cannot tell whether the task started or a cancel
// ended the preparation.
Result answered_null() {
    return ordered_json(nullptr);
}

// The driver's limits: a test program may register shorter ones as managed state.
dfu::DfuTimings timings_of(tovra::shell::AppHandle& app) {
    // Without registered timings, the driver gets default-constructed DfuTimings.
    if (auto timings = app.state().get<dfu::DfuTimings>()) {
        return *timings;
    }
    return {};
}

// Runs the driver to its end. A driver or sink that throws must not leave the page waiting on an
// update that is gone: the link goes back and the page hears "internal".
rt::Task<void> update_task(tovra::shell::AppHandle& app, dfu::DfuDriver driver,
                           transport::Inbound inbound, rt::mpsc::Receiver<dfu::OutsideEvent> events,
                           std::shared_ptr<dfu::DfuSink> sink,
                           std::shared_ptr<session::Reconnector> reconnector,
                           std::shared_ptr<transport::Transport> leased,
                           std::optional<dongle::LeaseGuard> dongle_lease) {
    // Holds the failure text; it stays empty when the driver returns normally, which skips both
    // the disconnect and the error event.
    std::optional<std::string> died;
    try {
        co_await dfu::DfuDriver::run(std::move(driver), std::move(inbound), std::move(events),
                                     std::move(sink), std::move(reconnector));
    } catch (const boost::system::system_error& e) {
        // An aborted task ends through here; its destructors give the link back.
        if (e.code() == boost::asio::error::operation_aborted) throw;
        died = e.what();
    } catch (const std::exception& e) {
        died = e.what();
    } catch (...) {
        died = "unknown exception";
    }
    // The dongle lease is ended on every ending that is not an abort, success included, before any
    // error handling.
    if (dongle_lease) {
        co_await std::move(*dongle_lease).end();
    }
    if (!died) {
        co_return;
    }
    tovra::log::error(upgrade_log, "firmware upgrade task ended abnormally", {{"error", *died}});
    (void)co_await leased->disconnect();
    // A failing emit is swallowed, so the task itself never ends by throwing.
    try {
        (void)app.emit("upgrade://error", ordered_json{{"reason", "internal"}, {"detail", *died}});
    } catch (...) {
        // Nothing is left to tell the page with.
    }
}

// Whether the dongle's opened target can carry a headset update: a target with its upgrade flag,
// offered, with the update capability, and on LE also both stream capabilities.
bool target_carries_update(const dongle::tunnel::TargetView& view) {
    // A missing target, or one lacking the upgrade or the offered flag, refuses at once.
    if (!view.target || !view.target->upgrade || !view.target->offered) {
        return false;
    }
    if ((view.caps & dongle_update_cap) == 0) {
        return false;
    }
    // Other routes need only the update bit; route 2 also needs both bits of 0x30. For example,
    // caps 0x12 passes on another route but fails on LE, because 0x12 & 0x30 is 0x10.
    return view.target->route != dongle_le_route || (view.caps & dongle_le_caps) == dongle_le_caps;
}

// The dongle's consent: an upgrade lease on its tunnel, kept alive until the guard ends it.
rt::Task<std::expected<dongle::LeaseGuard, ApiError>> take_dongle_lease(
    const std::shared_ptr<dongle::TunnelBook>& book, dongle::DeviceId id,
    std::shared_ptr<transport::Transport> leased) {
    // Starts as a transport "closed" error, so a tunnel with no open link takes the same refusal
    // path as a failed lease request.
    std::expected<std::uint32_t, dongle::LeaseError> taken =
        std::unexpected(dongle::LeaseError::transport(dongle::tunnel::closed_err()));
    auto link = book->open_link(id);
    if (link) {
        auto begin = dongle::begin_lease(link, book->timings());
        taken = co_await std::move(begin);
    }
    if (taken) {
        // The lease is stored in the book under the device id; the returned guard carries only the
        // book and that id.
        book->store_lease(id, dongle::UpgradeLease::make(link, *taken));
        tovra::log::info(upgrade_log, "dongle: headset-upgrade lease active",
                         {{"lease_id", std::to_string(*taken)}});
        co_return dongle::LeaseGuard(book, id);
    }
    const auto& error = taken.error();
    tovra::log::warn(upgrade_log, "dongle refused the headset-upgrade lease",
                     {{"error", error.message()}});
    (void)co_await leased->disconnect();
    std::string_view code = "dongle_lease_failed";
    // Refusal 0x21 maps to upgrade_already_running and 0x19 to dongle_lease_call; a transport
    // failure or any other refusal keeps dongle_lease_failed.
    if (error.is_refused() && error.code() == lease_refused_running) {
        code = "upgrade_already_running";
    } else if (error.is_refused() && error.code() == lease_refused_call) {
        code = "dongle_lease_call";
    }
    // The detail is the refusal's own message or, for a transport failure, the transport error's
    // message.
    const auto detail = error.is_refused() ? error.message() : error.transport_error().message();
    co_return std::unexpected(ApiError::make(command_name, code, detail));
}

// Waits for the reply of one negotiation request.
rt::Task<session::ReplyResult> ask(session::GaiaClient& client, proto::GaiaPacket packet) {
    // Every negotiation step uses default request options.
    co_return co_await client.request(std::move(packet), session::RequestOptions{});
}

}  // namespace

void emit_cancelled_before_transfer(tovra::shell::AppHandle& app) {
    tovra::log::info(upgrade_log, "firmware upgrade cancelled before transfer");
    (void)app.emit("upgrade://error", ordered_json{{"reason", "user_aborted"},
                                                   {"detail", "cancelled before transfer"}});
}

rt::Task<void> finish_cancelled_before_transfer(tovra::shell::AppHandle& app, AppState& state) {
    bool recorded = false;
    {
        auto guard = co_await state.lock();
        // Only the presence of a device is read under the lock; the lock is released before
        // anything is emitted or logged.
        recorded = guard->device.has_value();
    }
    if (recorded) {
        emit_cancelled_before_transfer(app);
    } else {
        tovra::log::info(upgrade_log,
                         "firmware upgrade preparation abandoned: device disconnected");
    }
}

std::uint32_t chunk_within_frame(std::uint32_t chunk, std::optional<std::size_t> frame_limit) {
    // No limit, or a limit not above the 13-byte overhead, leaves the chunk unchanged.
    if (!frame_limit || *frame_limit <= frame_overhead) {
        return chunk;
    }
    const std::size_t room = *frame_limit - frame_overhead;
    // For example, a limit of 200 gives room 187, so a chunk of 250 shrinks to 187 while a chunk
    // of 100 stays 100.
    return room < chunk ? static_cast<std::uint32_t>(room) : chunk;
}

AsyncResult start_upgrade(tovra::shell::AppHandle& app, AppState& state,
                          session::SessionManager& sessions, dongle::DongleService& dongles,
                          std::string branch_id) {
    // An active dongle-side update refuses before AppState is even locked.
    if (dongles.upgrade_active()) {
        co_return refuse_start("upgrade_already_running", "dongle update");
    }
    DeviceInfo device;
    StagedFirmware staged;
    std::uint64_t preparation = 0;
    {
        auto guard = co_await state.lock();
        if (guard->upgrade_running()) {
            guard.unlock();
            co_return refuse_start("upgrade_already_running");
        }
        if (!guard->device) {
            guard.unlock();
            co_return refuse_start("no_device_connected");
        }
        device = *guard->device;
        // Only the staged branch reads the staged firmware; any other id is resolved later against
        // the manifest.
        if (branch_id == staged_branch) {
            staged = guard->staged_firmware;
            if (!staged) {
                guard.unlock();
                co_return refuse_start("unknown_branch", std::string(staged_branch));
            }
        }
        preparation = co_await guard->begin_preparing();
    }
    // From here every ending clears the preparation, unless a task was handed its handle.
    const PreparingGuard preparing(state, app.runtime(), preparation);

    // Only a headset reached through a dongle has a route; its target is refreshed and checked
    // before anything is downloaded.
    if (const auto dongle_id = dongle::tunnel::route_of(device.id)) {
        auto book = dongles.book();
        auto refresh = book->refresh_opened_target(*dongle_id);
        const auto view = co_await std::move(refresh);
        // A refresh that yields no view does not refuse; only a view whose target cannot carry the
        // update does.
        if (view && !target_carries_update(*view)) {
            tovra::log::warn(upgrade_log,
                             "headset update refused: the dongle's target does not support it");
            co_return refuse_start("dongle_upgrade_unsupported");
        }
    }

    // The slug names the model for the manifest and firmware fetches; a name it cannot map refuses
    // with the name as detail.
    auto slug = fw::model_slug(device.name);
    if (!slug) {
        co_return refuse_start("unsupported_model", device.name);
    }

    // Shared read-only with the driver; a staged file stays staged whatever happens.
    std::shared_ptr<const std::vector<std::uint8_t>> image;
    // The staged image is shared, not copied, and is logged as unsigned.
    if (staged) {
        tovra::log::warn(upgrade_log, "installing a firmware file without a Tovra signature",
                         {{"device", device.name}, {"bytes", std::to_string(staged->size())}});
        image = staged;
    } else {
        const FirmwareClient client(app.runtime(), FirmwareSource::of(app));
        auto manifest = co_await client.fetch_manifest(*slug);
        if (!manifest) {
            co_return refuse_start("firmware_download_failed",
                                   "manifest: " + manifest.error().message());
        }
        // The branch is found by exact id match among the manifest's branches.
        auto branch = std::find_if(manifest->branches.begin(), manifest->branches.end(),
                                   [&](const fw::Branch& b) { return b.id == branch_id; });
        if (branch == manifest->branches.end()) {
            co_return refuse_start("unknown_branch", branch_id);
        }
        auto bytes = co_await client.fetch_and_verify_firmware(*slug, branch->firmware_path);
        if (!bytes) {
            co_return refuse_start("firmware_download_failed", bytes.error().message());
        }
        image = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
    }
    // Computed over the whole image and handed to the upgrade machine together with the chunk
    // size.
    const std::uint32_t sync_id = fw::md5_sync_id(*image);
    // The length is narrowed to 32 bits for set_total_len.
    const auto image_len = static_cast<std::uint32_t>(image->size());

    // Cancellation is checked after each slow step: after the image, after negotiation, after the
    // lease, and once more under the lock before the spawn.
    if (co_await cancel_requested(state)) {
        co_await finish_cancelled_before_transfer(app, state);
        co_return answered_null();
    }

    std::uint32_t chunk = 0;
    std::optional<session::Lease> lease;
    {
        // The session client is held only inside this block; after it, the link is reached only
        // through the lease.
        auto client = co_await sessions.client();
        if (!client) {
            co_return refuse_session(session::SessionError::Kind::NotConnected);
        }
        // Negotiation order: set the protocol version, then the maximum transmit size, then read
        // the receive value whose parsed form gives the chunk. Any failure refuses with
        // negotiation_failed.
        auto version = co_await ask(
            *client, proto::set_transport_parameter_req(key_protocol_version, protocol_v4));
        if (!version) {
            co_return refuse_start("negotiation_failed", version.error().message());
        }
        auto tx = co_await ask(*client, proto::set_transport_parameter_req(key_max_tx, largest_tx));
        if (!tx) {
            co_return refuse_start("negotiation_failed", tx.error().message());
        }
        auto rx = co_await ask(*client, proto::get_transport_info_req(key_max_rx));
        if (!rx) {
            co_return refuse_start("negotiation_failed", rx.error().message());
        }
        auto info = proto::TransportInfo::parse(rx->payload);
        if (!info) {
            co_return refuse_start(
                "negotiation_failed",
                session::SessionError::protocol("max rx: " + info.error().message()).message());
        }
        // This chunk may shrink again for the frame limit, and a dongle stream's opt-in replaces
        // it.
        chunk = proto::upgrade_chunk_size(info->value);

        if (co_await cancel_requested(state)) {
            co_await finish_cancelled_before_transfer(app, state);
            co_return answered_null();
        }

        // Requested through the client's sender; from here on, the link belongs to this command
        // and each later abort must disconnect it.
        auto granted = co_await session::request_lease(client->sender());
        if (!granted) {
            co_return refuse_session(granted.error());
        }
        lease.emplace(std::move(*granted));
    }
    std::shared_ptr<transport::Transport> link = std::move(lease->transport);
    chunk = chunk_within_frame(chunk, link->max_frame_len());

    if (co_await cancel_requested(state)) {
        (void)co_await link->disconnect();
        co_await finish_cancelled_before_transfer(app, state);
        co_return answered_null();
    }

    // Taken after the session lease because take_dongle_lease disconnects the leased link when it
    // fails.
    std::optional<dongle::LeaseGuard> dongle_lease;
    if (const auto dongle_id = dongle::tunnel::route_of(device.id)) {
        auto taking = take_dongle_lease(dongles.book(), *dongle_id, link);
        auto taken = co_await std::move(taking);
        if (!taken) {
            // The lease error is returned as it is; take_dongle_lease has already disconnected the
            // link.
            co_return std::unexpected(std::move(taken.error()));
        }
        dongle_lease.emplace(std::move(*taken));
    }

    // Only links that expose a stream opt in; the chunk size then comes from the opt-in's answer.
    if (auto stream = link->stream()) {
        auto opting = gaia_runtime::stream_opt_in(*stream, *link, lease->inbound);
        auto opted = co_await std::move(opting);
        if (!opted) {
            tovra::log::warn(upgrade_log, "dongle stream opt-in failed",
                             {{"error", opted.error().message()}});
            (void)co_await link->disconnect();
            // A failed opt-in releases both the link and the dongle lease before refusing.
            if (dongle_lease) {
                co_await std::move(*dongle_lease).end();
                dongle_lease.reset();
            }
            co_return refuse_start("dongle_upgrade_unsupported", opted.error().message());
        }
        chunk = *opted;
    }

    proto::vmu::UpgradeMachine machine(sync_id, chunk);
    machine.set_total_len(image_len);
    // events_tx goes to the driver and to the handle kept in AppState; events_rx goes to the task.
    auto [events_tx, events_rx] = rt::mpsc::channel<dfu::OutsideEvent>(dfu_event_capacity);

    std::shared_ptr<ConfirmSlot> slot;
    {
        auto guard = co_await state.lock();
        // The confirm slot is copied out under the lock and shared with the sink.
        slot = guard->confirm_slot;
    }
    auto sink = std::make_shared<ShellUpgradeSink>(app, std::move(slot));
    // The driver is pointed at this Notify before it moves into the handle stored in AppState.
    rt::Notify cancel;
    dfu::DfuDriver driver(app.runtime(), std::move(machine), link, image, events_tx,
                          timings_of(app));
    driver.set_cancel_signal(cancel);

    tovra::log::info(upgrade_log, "starting firmware upgrade",
                     {{"branch", branch_id},
                      {"device", device.name},
                      {"bytes", std::to_string(image_len)},
                      {"chunk", std::to_string(chunk)},
                      {"lease", "true"}});

    // This lock is held through the spawn and the storing of the handle, so the state checked here
    // cannot change in between.
    auto guard = co_await state.lock();
    // A cancel, a vanished device or a different device id abandons the preparation: the link is
    // taken back from the driver and disconnected, and the dongle lease is ended.
    if (guard->cancel_requested || !guard->device || guard->device->id != device.id) {
        guard.unlock();
        link = dfu::DfuDriver::into_transport(std::move(driver));
        (void)co_await link->disconnect();
        if (dongle_lease) {
            co_await std::move(*dongle_lease).end();
            dongle_lease.reset();
        }
        co_await finish_cancelled_before_transfer(app, state);
        co_return answered_null();
    }
    auto task = app.runtime().spawn(update_task(
        app, std::move(driver), std::move(lease->inbound), std::move(events_rx), std::move(sink),
        std::move(lease->reconnector), std::move(link), std::move(dongle_lease)));
    // Any old handle is reset before it is replaced; clearing preparing and cancel_requested hands
    // the preparation over to the running task.
    guard->upgrade.reset();
    guard->upgrade.emplace(DfuHandle{std::move(events_tx), std::move(cancel), std::move(task)});
    guard->preparing = false;
    guard->cancel_requested = false;
    guard.unlock();
    co_return answered_null();
}

}  // namespace tovra_app_lib::firmware
