/*
 * Firmware commands that read or change the shared AppState, plus the firmware host check. Each
 * command takes the state lock only long enough to copy out what it needs: the upgrade's event
 * sender, its cancel signal, the confirm slot or the device record. It then works on those copies,
 * so sending to the upgrade task and fetching the manifest happen without the lock. Failures leave
 * through refuse as an ApiError carrying the command name and a code. Successful answers are JSON
 * null, a bool, or an ordered JSON object.
 */
#include "firmware/control.hpp"

#include <memory>

#include "firmware/client.hpp"
#include "headset/session/session.hpp"
#include "tovra/firmware/dfu_file.hpp"
#include "tovra/firmware/version.hpp"
#include "tovra/log/log.hpp"

namespace tovra_app_lib::firmware {

namespace rt = tovra::rt;
namespace fw = tovra::firmware;

using commands::Result;
using nlohmann::ordered_json;

namespace {

// Detail used when a send on the upgrade's event channel fails: the state still holds the upgrade,
// but its receiving task is gone.
constexpr std::string_view task_ended = "the upgrade task has ended";

// Puts the ApiError in the unexpected branch of Result, so `co_return refuse(...)` ends a command
// with that error.
Result refuse(std::string_view command, std::string_view code,
              std::optional<std::string> detail = std::nullopt) {
    return std::unexpected(ApiError::make(command, code, std::move(detail)));
}

void note_staged(std::size_t bytes, const fw::DfuFileInfo& info) {
    tovra::log::info(
        "tovra_app_lib::commands", "firmware file staged",
        {{"bytes", std::to_string(bytes)}, {"sha256", info.sha256}, {"variant", info.variant}});
}

// ordered_json keeps these keys in insertion order; the English description goes under the plain
// "description" key.
ordered_json branch_json(const fw::Branch& b) {
    ordered_json out = ordered_json::object();
    out["id"] = b.id;
    out["name"] = b.name;
    out["description"] = b.description_en;
    out["description_fi"] = b.description_fi;
    out["description_de"] = b.description_de;
    out["latest_version"] = b.latest_version;
    out["firmware_path"] = b.firmware_path;
    return out;
}

}  // namespace

AsyncResult upgrade_active(AppState& state) {
    auto guard = co_await state.lock();
    // Read under the lock, which is released before the answer is built.
    const bool active = guard->upgrade_running();
    guard.unlock();
    co_return ordered_json(active);
}

// Three cases: no upgrade task and no preparation is refused; preparation only is flagged and
// answered with null; a running upgrade has its pending question answered "no", and without a
// pending question it is cancelled.
AsyncResult abort(AppState& state) {
    rt::mpsc::Sender<DfuEvent> events;
    rt::Notify cancel;
    std::shared_ptr<ConfirmSlot> slot;
    {
        auto guard = co_await state.lock();
        if (!guard->upgrade) {
            if (!guard->preparing) {
                guard.unlock();
                co_return refuse("abort", "no_upgrade_running");
            }
            // No upgrade task exists yet, so the request is only recorded in the flag and null is
            // answered.
            guard->cancel_requested = true;
            guard.unlock();
            co_return ordered_json(nullptr);
        }
        events = guard->upgrade->events;
        cancel = guard->upgrade->cancel;
        slot = guard->confirm_slot;
    }
    std::optional<tovra::protocol::vmu::ConfirmKind> pending;
    {
        // The confirm slot has its own lock, taken only after the state lock has been released.
        auto held = co_await slot->lock();
        pending = *held;
    }
    if (!pending) {
        // No question is waiting, so the cancel signal is raised instead of sending an answer.
        cancel.notify_one();
        co_return ordered_json(nullptr);
    }
    // Answers the pending question with proceed=false; the send fails only when the upgrade task's
    // receiver is gone.
    auto sent = co_await events.send(DfuConfirm{*pending, false});
    if (!sent) {
        co_return refuse("abort", "no_upgrade_running", std::string(task_ended));
    }
    {
        // Cleared only after the answer is delivered; otherwise a later abort would read the same
        // question and send a second "no".
        auto held = co_await slot->lock();
        held->reset();
    }
    co_return ordered_json(nullptr);
}

AsyncResult confirm(AppState& state, std::string kind, bool proceed) {
    // The kind string is parsed before any lock is taken, so an unknown kind is refused without
    // touching the state.
    auto confirm_kind = tovra::protocol::vmu::confirm_kind_from(kind);
    if (!confirm_kind) {
        co_return refuse("confirm", "unknown_confirm_kind", std::move(kind));
    }
    rt::mpsc::Sender<DfuEvent> events;
    std::shared_ptr<ConfirmSlot> slot;
    {
        auto guard = co_await state.lock();
        if (!guard->upgrade) {
            guard.unlock();
            co_return refuse("confirm", "no_upgrade_running");
        }
        events = guard->upgrade->events;
        slot = guard->confirm_slot;
    }
    // The answer goes out with the given kind whatever question the slot holds; the slot is
    // cleared only when the send succeeds.
    auto sent = co_await events.send(DfuConfirm{*confirm_kind, proceed});
    if (!sent) {
        co_return refuse("confirm", "no_upgrade_running", std::string(task_ended));
    }
    {
        auto held = co_await slot->lock();
        held->reset();
    }
    co_return ordered_json(nullptr);
}

AsyncResult stage_firmware_file(AppState& state, commands::RawBodyIfAny body) {
    constexpr std::string_view name = "stage_firmware_file";
    if (!body.bytes) {
        co_return refuse(name, "firmware_file_invalid", "not a raw body");
    }
    auto& bytes = *body.bytes;
    // The body is validated before the lock is taken, so an invalid file never reaches the state.
    auto info = fw::inspect_dfu_file(bytes);
    if (!info) {
        co_return refuse(name, "firmware_file_invalid", info.error().message());
    }
    // The size is taken here because the bytes are moved into the state below.
    const std::size_t size = bytes.size();
    {
        auto guard = co_await state.lock();
        // While an upgrade runs, the staged file stays as it is and the new body is dropped.
        if (guard->upgrade_running()) {
            guard.unlock();
            co_return refuse(name, "upgrade_already_running");
        }
        // Stored as a shared pointer to const bytes, so every holder shares one unchangeable
        // buffer.
        guard->staged_firmware =
            std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
        note_staged(size, *info);
    }
    ordered_json out = ordered_json::object();
    out["size"] = size;
    out["sha256"] = info->sha256;
    out["variant"] = info->variant;
    co_return out;
}

AsyncResult check_firmware(tovra::shell::AppHandle& app, AppState& state,
                           session::SessionManager& sessions) {
    constexpr std::string_view name = "check_firmware";
    std::optional<DeviceInfo> device;
    {
        auto guard = co_await state.lock();
        device = guard->device;
    }
    if (!device) {
        co_return refuse(name, "no_device_connected");
    }
    // The device record's version is the default; a live session's reported firmware_version
    // overrides it when a snapshot exists and carries one.
    std::string current = device->firmware;
    if (auto snapshot = co_await sessions.snapshot(); snapshot && *snapshot) {
        if (const auto& version = (*snapshot)->state.info.firmware_version) {
            current = *version;
        }
    }
    // The model slug comes from the device name; a name with no slug is refused before any network
    // request.
    auto slug = fw::model_slug(device->name);
    if (!slug) {
        co_return refuse(name, "unsupported_model", device->name);
    }
    // A new client is built for each check, using the source registered with the application or
    // the build's defaults.
    const FirmwareClient client(app.runtime(), FirmwareSource::of(app));
    auto manifest = co_await client.fetch_manifest(*slug);
    if (!manifest) {
        co_return refuse(name, "firmware_check_failed", manifest.error().message());
    }
    ordered_json branches = ordered_json::array();
    bool newer = false;
    // Every branch is listed; update_available is true when any branch is newer. For example, with
    // current "1.2.0" and branches at "1.2.0" and "1.3.0", only the second counts and the answer
    // is true.
    for (const auto& b : manifest->branches) {
        branches.push_back(branch_json(b));
        newer = newer || fw::is_newer(current, b.latest_version);
    }
    ordered_json out = ordered_json::object();
    out["branches"] = std::move(branches);
    out["update_available"] = newer;
    out["current_version"] = current;
    co_return out;
}

}  // namespace tovra_app_lib::firmware
