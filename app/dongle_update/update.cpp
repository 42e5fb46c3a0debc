// The dongle firmware check and update flow. One translation unit for the coroutine-heavy part.
#include "dongle_update/update.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "dongle/firmware_source.hpp"
#include "dongle/service.hpp"
#include "tovra/dongle_firmware/select.hpp"
#include "tovra/log/log.hpp"
#include "tovra/runtime/runtime.hpp"

namespace tovra_app_lib::dongle_update {

namespace fw = tovra::dongle_firmware;
namespace rt = tovra::rt;
namespace ipc = dongle::ipc;

namespace {

// Log target for manifest-check messages; the check itself and its summary line are logged under
// this name.
constexpr std::string_view check_log = "tovra_app_lib::dongle::service";
constexpr std::string_view source_log = "tovra_app_lib::dongle::firmware_source";
constexpr std::string_view update_log = "tovra_app_lib::dongle::update";
// Byte cap on a bucket image download. `load_image` passes the smaller of this and the package's
// declared size: a package declaring 40,000,000 bytes is fetched with a limit of 33554432, and one
// declaring 1,000,000 with 1,000,000.
constexpr std::uint64_t max_image_bytes = 33554432;

// Guards `options_installed`; both accessors below take it, so a reader never sees a half-assigned
// `UpdateOptions`.
std::mutex options_mutex;
UpdateOptions options_installed;

// Formats a timeout for log and error text. Whole seconds print as seconds and anything else as
// milliseconds: 5000 ms gives "5 s", 1500 ms gives "1500 ms". `duration_cast` truncates
// sub-millisecond parts toward zero first.
std::string limit_text(std::chrono::steady_clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
    return fmt::format("{} ms", ms);
}

// Error for a device id that did not parse, with code "invalid_argument" and the rejected text
// quoted in the detail.
ApiError invalid_id(std::string_view label, std::string_view text) {
    return ApiError::with(label, "invalid_argument", "device_id: " + debug_quoted(text));
}

}  // namespace

// Returns a copy made under the lock, so the caller holds no lock while using it.
UpdateOptions installed_options() {
    std::lock_guard lock(options_mutex);
    return options_installed;
}

void install_options(UpdateOptions options) {
    std::lock_guard lock(options_mutex);
    options_installed = std::move(options);
}

// Yields the verified manifest to plan from, with where it came from, or nullopt when no key is
// set or neither source produced a verified manifest. Failures are logged and never returned as
// errors.
rt::Task<std::optional<ResolvedManifest>> resolve(rt::Runtime& runtime,
                                                  std::shared_ptr<const FirmwareService> firmware,
                                                  std::chrono::steady_clock::duration limit) {
    // Without a key neither the bucket nor the bundle is tried, since nothing could be verified.
    if (!firmware || !firmware->key) {
        tovra::log::warn(source_log,
                         "firmware public key not configured: no firmware can be verified");
        co_return std::nullopt;
    }
    std::optional<fw::Verified<fw::Manifest>> downloaded;
    // The timeout result is empty when `limit` elapsed before the fetch finished.
    auto fetched = co_await rt::timeout(limit, firmware->fetcher->fetch_manifest());
    std::optional<dongle::Fetched<dongle::SignedFile>> file;
    // A timeout is turned into a `FetchError`, so it is logged by the same "not available" path as
    // any other fetch failure.
    if (!fetched) {
        file.emplace(std::unexpected(
            dongle::FetchError{"manifest fetch timed out after " + limit_text(limit)}));
    } else {
        file.emplace(std::move(*fetched));
    }
    if (!*file) {
        tovra::log::warn(source_log, "bucket manifest not available",
                         {{"error", file->error().text}});
    } else {
        // Signature checking runs on the blocking pool. The job owns the fetched bytes and a copy
        // of the `firmware` pointer, so the key outlives the job.
        auto job = [f = std::move(**file), firmware] {
            return fw::verify_manifest(f.data, f.signature, *firmware->key);
        };
        auto verified = co_await runtime.spawn_blocking(std::move(job));
        if (!verified) {
            tovra::log::warn(source_log, "bucket manifest rejected",
                             {{"error", verified.error().message()}});
        } else {
            downloaded.emplace(std::move(*verified));
        }
    }

    // The bundled manifest is read even when the bucket one verified, so the two can be compared.
    auto read_bundle = [firmware] { return firmware->bundled_manifest(*firmware->key); };
    auto bundled = co_await runtime.spawn_blocking(std::move(read_bundle));

    std::optional<ResolvedManifest> chosen;
    if (downloaded && bundled) {
        // A copy is kept before `downloaded` is moved into `pick_newest`. Comparing the winner
        // with it is the only way left to label the source, and a bundled manifest equal to the
        // bucket one is labeled Bucket.
        const fw::Manifest ours = downloaded->get();
        auto newest = fw::pick_newest(std::move(downloaded), std::move(*bundled));
        const auto source =
            newest.get() == ours ? ipc::FirmwareSource::Bucket : ipc::FirmwareSource::Bundled;
        chosen.emplace(ResolvedManifest{std::move(newest), source});
    } else if (downloaded) {
        chosen.emplace(ResolvedManifest{std::move(*downloaded), ipc::FirmwareSource::Bucket});
    } else if (bundled) {
        chosen.emplace(ResolvedManifest{std::move(*bundled), ipc::FirmwareSource::Bundled});
    }
    // Only a successful selection is logged here; when both sources failed, the earlier warnings
    // are the only trace.
    if (chosen) {
        tovra::log::info(source_log, "firmware manifest selected",
                         {{"source", ipc::debug(chosen->source)}});
    }
    co_return chosen;
}

// Fetches and verifies the image for `plan`. Failures come back as the codes "image_unavailable"
// or "image_verification_failed", and details go only to the log.
rt::Task<std::expected<fw::VerifiedImage, std::string>> load_image(
    rt::Runtime& runtime, std::shared_ptr<const FirmwareService> firmware, PlannedUpdate plan) {
    // A missing key is reported as a verification failure rather than as an unavailable image.
    if (!firmware || !firmware->key) {
        co_return std::unexpected(std::string("image_verification_failed"));
    }
    // The blocking jobs own what they read: an aborted task does not wait for them.
    const std::string path = plan.package.path;

    std::optional<dongle::SignedFile> file;
    if (plan.source == ipc::FirmwareSource::Bucket) {
        // The download is limited to the declared package size, and never more than
        // `max_image_bytes`.
        const std::uint64_t limit = std::min<std::uint64_t>(plan.package.size, max_image_bytes);
        auto fetched = co_await firmware->fetcher->fetch_image(path, limit);
        if (fetched) {
            file.emplace(std::move(*fetched));
        } else {
            tovra::log::warn(source_log, "firmware image download failed",
                             {{"error", fetched.error().text}});
            // A failed bucket download falls back to the bundled copy for the same release and
            // package, so only a failure of both gives "image_unavailable".
            auto copy = [firmware, plan] {
                return firmware->bundled_copy(plan.release, plan.package, *firmware->key);
            };
            file = co_await runtime.spawn_blocking(std::move(copy));
            if (!file) co_return std::unexpected(std::string("image_unavailable"));
        }
    } else {
        // For a Bundled plan the image comes from the bundle at the package path; a service with
        // no bundle yields nullopt and so "image_unavailable".
        auto read = [firmware, path]() -> std::optional<dongle::SignedFile> {
            if (!firmware->bundle) return std::nullopt;
            return firmware->bundle->image(path);
        };
        file = co_await runtime.spawn_blocking(std::move(read));
        if (!file) {
            tovra::log::warn(source_log, "bundled firmware image missing", {{"path", path}});
            co_return std::unexpected(std::string("image_unavailable"));
        }
    }

    // `mutable` lets the job move the image bytes into `verify_package` instead of copying them;
    // the job owns the file and the plan.
    auto verify = [f = std::move(*file), firmware, plan]() mutable {
        return fw::verify_package(std::move(f.data), f.signature, plan.release, plan.package,
                                  *firmware->key);
    };
    auto verified = co_await runtime.spawn_blocking(std::move(verify));
    if (!verified) {
        tovra::log::warn(source_log, "firmware image rejected",
                         {{"error", verified.error().message()}, {"path", path}});
        // The verifier's message is only logged; the caller receives the fixed code.
        co_return std::unexpected(std::string("image_verification_failed"));
    }
    tovra::log::info(
        source_log, "firmware image verified",
        {{"version", plan.release.version}, {"path", path}, {"source", ipc::debug(plan.source)}});
    co_return std::move(*verified);
}

namespace {

// Reads the version anew under the gate; "upgrade_running" when an update got in first.
rt::Task<std::expected<DongleVersion, ApiError>> requery(std::shared_ptr<DongleService> service,
                                                         DeviceId id) {
    constexpr std::string_view label = "check_firmware";
    // The gate is held across the query. `upgrade_task` takes the same gate, so a requery and a
    // running update never talk to the dongle at the same time.
    auto gate = co_await service->watch_gate().lock();
    {
        auto state = service->lock();
        // Rechecked after waiting for the gate, because an update may have started meanwhile.
        if (state->running) co_return std::unexpected(ApiError::make(label, "upgrade_running"));
    }
    // The query runs outside the state lock, whose scope ended above.
    auto reply = co_await service->query(id);
    if (!reply) {
        co_return std::unexpected(ApiError::with(label, "version_query_failed", id.to_string()));
    }
    std::optional<ipc::DongleSummary> summary;
    {
        auto state = service->lock();
        // If the dongle detached during the query, nothing is stored and no event is sent, but the
        // reply is still returned.
        if (auto it = state->attached.find(id); it != state->attached.end()) {
            it->second.firmware = *reply;
            // The version is current again: the watcher need not attach it anew (which would
            // also drop the plan this check is about to store).
            it->second.reattach = false;
            summary = DongleService::summary(id, it->second, std::nullopt);
        }
    }
    // The `Attached` event is emitted after the state lock is released.
    if (summary && service->sink()) service->sink()->emit(ipc::Attached{std::move(*summary)});
    co_return *reply;
}

std::string text_or_none(const std::optional<std::string>& t) {
    return t ? *t : std::string("None");
}

}  // namespace

// Answers whether `device_id` should be updated, and stores the matching plan for `start_upgrade`.
// The version comes from the cache or a fresh query, the manifest from `resolve`, and the decision
// from `dongle::decide`.
rt::Task<std::expected<ipc::FirmwareCheck, ApiError>> check_firmware(
    rt::Runtime& runtime, std::shared_ptr<DongleService> service, std::string device_id,
    UpdateOptions options) {
    constexpr std::string_view label = "check_firmware";
    const auto parsed = ipc::parse_device_id(device_id);
    if (!parsed) co_return std::unexpected(invalid_id(label, device_id));
    const DeviceId id = *parsed;

    // The attachment's generation is captured so the plan is stored only if the same attachment is
    // still present afterwards.
    std::uint64_t generation = 0;
    std::optional<DongleVersion> known;
    {
        auto state = service->lock();
        if (state->running) co_return std::unexpected(ApiError::make(label, "upgrade_running"));
        auto it = state->attached.find(id);
        if (it == state->attached.end()) {
            co_return std::unexpected(ApiError::with(label, "dongle_not_found", id.to_string()));
        }
        generation = it->second.generation;
        // The cached version is used only when one exists and the entry is not flagged for
        // reattach; otherwise `requery` asks the dongle.
        if (it->second.firmware && !it->second.reattach) known = it->second.firmware;
    }
    DongleVersion reply;
    if (known) {
        reply = *known;
    } else {
        auto read = co_await requery(service, id);
        if (!read) co_return std::unexpected(read.error());
        reply = *read;
    }

    std::optional<fw::FirmwareVersion> live_version;
    // The live firmware version is used only if its major and minor agree with the reply. With a
    // reply of 2.3 and a live 2.4.x, the live value is ignored.
    if (auto live = service->live_of(id); live && live->firmware_version) {
        const auto& v = *live->firmware_version;
        if (v.major == reply.major && v.minor == reply.minor) live_version = v;
    }

    auto manifest = co_await resolve(runtime, service->firmware(), options.manifest_limit);
    auto [check, plan] = dongle::decide(reply, live_version, std::move(manifest));

    {
        auto state = service->lock();
        // Any earlier plan is dropped even when no new one is stored, so `start_upgrade` can never
        // act on a stale decision.
        state->planned.erase(id);
        auto it = state->attached.find(id);
        // The plan is stored only while the dongle is still attached under the captured generation
        // and no update runs. `update_run` bumps the generation, so a check that overlapped an
        // update stores nothing.
        if (plan && it != state->attached.end() && it->second.generation == generation &&
            !state->running) {
            state->planned.emplace(id, std::move(*plan));
        }
    }
    tovra::log::info(check_log, "firmware checked",
                     {{"device_id", id.to_string()},
                      {"current", check.current},
                      {"latest", text_or_none(check.latest)},
                      {"decision", ipc::debug(check.decision)},
                      {"reason", check.reason ? ipc::debug(*check.reason) : std::string("None")},
                      {"source", ipc::debug(check.source)}});
    co_return check;
}

// Emits a progress event only when the integer percentage changes, so a long transfer sends at
// most about a hundred events.
void Forwarder::progress(std::uint32_t sent, std::uint32_t total) {
    // A total of zero counts as 100 percent. The 64-bit multiply keeps `sent * 100` from wrapping:
    // 50 of 200 gives 25, and 50,000,000 sent would overflow 32 bits.
    const std::uint64_t percent =
        total == 0 ? 100 : std::uint64_t{sent} * 100 / std::uint64_t{total};
    std::lock_guard lock(last_percent_mutex_);
    if (last_percent_ == percent) return;
    last_percent_ = percent;
    // Sent under the lock, so the events leave in the order of their percentages.
    if (sink_) sink_->emit(ipc::Progress{sent, total});
}

void Forwarder::phase(tovra::dongle_dfu::UpgradePhase phase) {
    tovra::log::info(update_log, "upgrade phase",
                     {{"phase", tovra::dongle_dfu::debug_name(phase)}});
    // The ipc phase number is the driver's phase value plus one; reordering either enum changes
    // this mapping.
    const auto shown = static_cast<ipc::Phase>(static_cast<std::uint8_t>(phase) + 1);
    if (sink_) sink_->emit(ipc::PhaseEvent{shown});
}

namespace {

// After the driver succeeded: the dongle must come back with the release's major and minor.
rt::Task<std::expected<void, std::string>> readback(std::shared_ptr<DongleService> service,
                                                    DeviceId id, std::string version,
                                                    UpdateOptions options) {
    // A release version that does not parse counts as a mismatch, not as an unavailable readback.
    const auto expected = fw::parse_release_version(version);
    if (!expected) co_return std::unexpected(std::string("readback_mismatch"));
    const auto deadline = rt::Clock::now() + options.readback_deadline;
    // Polls until the dongle enumerates and answers a query. A failed query is retried like an
    // absent dongle, but a wrong major or minor ends the wait at once.
    for (;;) {
        const auto listed = co_await service->enumerate();
        const bool present = std::any_of(listed.begin(), listed.end(),
                                         [&](const auto& raw) { return raw.device_id == id; });
        if (present) {
            auto reply = co_await service->query(id);
            if (reply) {
                if (reply->major == expected->major && reply->minor == expected->minor)
                    co_return std::expected<void, std::string>{};
                tovra::log::warn(update_log, "readback version differs",
                                 {{"device_id", id.to_string()},
                                  {"expected", version},
                                  {"major", std::to_string(reply->major)},
                                  {"minor", std::to_string(reply->minor)}});
                co_return std::unexpected(std::string("readback_mismatch"));
            }
        }
        // The deadline is checked after an attempt, so even a zero deadline gets one try.
        if (rt::Clock::now() >= deadline)
            co_return std::unexpected(std::string("readback_unavailable"));
        co_await rt::sleep(options.readback_pause);
    }
}

}  // namespace

// Runs one update: load the image, take the gate, stop control traffic, run the driver, then
// confirm the new version. It returns a failure code, or "user_aborted" if the token fires before
// the driver starts; after that point the token is handed to the driver.
rt::Task<std::expected<void, std::string>> upgrade_task(rt::Runtime& runtime,
                                                        std::shared_ptr<DongleService> service,
                                                        DeviceId id, PlannedUpdate plan,
                                                        rt::CancellationToken token,
                                                        UpdateOptions options) {
    // Preparing is emitted before the image loads, so the UI shows activity during a slow
    // download.
    if (service->sink()) service->sink()->emit(ipc::PhaseEvent{ipc::Phase::Preparing});

    // The load runs as its own task so cancellation can abort it instead of waiting for it to
    // finish.
    auto loading = runtime.spawn(load_image(runtime, service->firmware(), plan));
    // The biased select checks cancellation first, so if both are ready, the abort wins.
    auto first = co_await rt::select(rt::biased, token.cancelled_source(), loading.join_source());
    if (first.index() == 0) {
        loading.abort();
        co_return std::unexpected(std::string("user_aborted"));
    }
    auto loaded = std::get<1>(std::move(first));
    // A failed join, not a load error, is rethrown as an exception from this task.
    if (!loaded) throw std::runtime_error("image step: " + loaded.error().message());
    if (!*loaded) co_return std::unexpected(std::move(loaded->error()));
    fw::VerifiedImage image = std::move(**loaded);

    // Waiting for the gate can also be cut short by cancellation; this keeps a requery from
    // running during the update.
    auto locked = co_await rt::select(rt::biased, token.cancelled_source(),
                                      service->watch_gate().lock_source());
    if (locked.index() == 0) co_return std::unexpected(std::string("user_aborted"));
    auto gate = std::get<1>(std::move(locked));

    // Control traffic to the dongle is stopped before the driver opens it.
    co_await service->stop_control(id);

    auto forwarder = std::make_shared<Forwarder>(service->sink());
    auto opener = service->backend()->opener();
    auto ran = co_await tovra::dongle_dfu::run_upgrade(runtime, std::move(opener), id, image.data,
                                                       forwarder, token, options.driver);
    if (!ran) {
        tovra::log::warn(update_log, "driver failed",
                         {{"device_id", id.to_string()}, {"reason", ran.error().debug()}});
        // The driver's error is logged in full and reduced to its reason code for the caller.
        co_return std::unexpected(ipc::fail_reason_code(ran.error()));
    }
    // Readback runs while the gate is still held, so no check queries the dongle while it reboots.
    auto confirmed = co_await readback(service, id, image.version, options);
    gate.unlock();
    co_return confirmed;
}

namespace {

// Holds the inhibitor around the update body, then the bookkeeping and the final event.
rt::Task<void> update_run(rt::Runtime& runtime, std::shared_ptr<DongleService> service, DeviceId id,
                          PlannedUpdate plan, rt::CancellationToken token, UpdateOptions options) {
    // Starting and releasing the inhibitor wait on a child process: the blocking pool does it.
    auto holder = std::make_shared<std::optional<dongle::KeepAwake>>();
    // The `KeepAwake` lives in a shared holder so the job that starts it on the blocking pool and
    // the job that later releases it act on the same object.
    auto start = [holder, o = options.keep_awake] { holder->emplace(dongle::KeepAwake::start(o)); };
    co_await runtime.spawn_blocking(std::move(start));

    // The version is copied before `plan` is moved into the task, for the completion log.
    const std::string version = plan.release.version;
    // The body runs as a child task, so an exception thrown in it surfaces as a join error here
    // instead of skipping the bookkeeping below.
    auto inner = runtime.spawn(upgrade_task(runtime, service, id, std::move(plan), token, options));
    auto joined = co_await inner.join();
    std::optional<std::string> reason;
    // A failed join is reported as "internal_error"; a returned error code is passed through
    // unchanged.
    if (!joined) {
        tovra::log::error(update_log, "upgrade task panicked",
                          {{"error", joined.error().message()}});
        reason = "internal_error";
    } else if (!*joined) {
        reason = joined->error();
    }

    // The inhibitor is released on the blocking pool before the state is cleared.
    auto release = [holder] { holder->reset(); };
    co_await runtime.spawn_blocking(std::move(release));

    {
        // Clears the running update and any plan, and gives the attachment a new generation
        // flagged for reattach. A check begun before this cannot store its plan, and the next
        // check queries the dongle anew.
        auto state = service->lock();
        state->running.reset();
        state->planned.erase(id);
        const std::uint64_t generation = ++state->attach_counter;
        if (auto it = state->attached.find(id); it != state->attached.end()) {
            it->second.generation = generation;
            it->second.reattach = true;
        }
    }
    if (reason) {
        tovra::log::warn(update_log, "upgrade failed",
                         {{"device_id", id.to_string()}, {"reason", *reason}});
    } else {
        tovra::log::info(update_log, "upgrade completed",
                         {{"device_id", id.to_string()}, {"version", version}});
    }
    // The final event carries Failed with the reason, or Completed with none.
    if (service->sink()) {
        service->sink()->emit(ipc::StateEvent{
            reason ? ipc::UpgradeState::Failed : ipc::UpgradeState::Completed, reason});
    }
}

}  // namespace

// Starts the update planned by the last check of `device_id` and returns without waiting for it.
// Every refusal happens here, and the update's outcome arrives only as events.
std::expected<void, ApiError> start_upgrade(rt::Runtime& runtime,
                                            std::shared_ptr<DongleService> service,
                                            std::string_view device_id, UpdateOptions options) {
    constexpr std::string_view label = "start_upgrade";
    const auto parsed = ipc::parse_device_id(device_id);
    if (!parsed) return std::unexpected(invalid_id(label, device_id));
    const DeviceId id = *parsed;
    rt::CancellationToken token;
    PlannedUpdate plan;
    {
        auto state = service->lock();
        if (state->running) {
            return std::unexpected(
                ApiError::with(label, "upgrade_running", state->running->device_id.to_string()));
        }
        if (service->other_upgrade_active()) {
            return std::unexpected(
                ApiError::with(label, "upgrade_running", "headset firmware update"));
        }
        if (service->tunnel_open(id)) {
            return std::unexpected(
                ApiError::with(label, "dongle_headset_connected", id.to_string()));
        }
        if (!state->attached.contains(id)) {
            return std::unexpected(
                ApiError::with(label, "no_update_decision", id.to_string() + " is not attached"));
        }
        // `extract` removes the plan, so each check allows at most one start; a second start needs
        // a new check.
        auto node = state->planned.extract(id);
        if (node.empty()) {
            return std::unexpected(ApiError::with(
                label, "no_update_decision",
                "last check of " + id.to_string() + " was not " + debug_quoted("update")));
        }
        plan = std::move(node.mapped());
        // `running` is set under the same lock as the checks above, so two concurrent starts
        // cannot both pass.
        state->running = dongle::Running{token, id};
    }
    tovra::log::info(update_log, "upgrade started",
                     {{"device_id", id.to_string()},
                      {"version", plan.release.version},
                      {"path", plan.package.path},
                      {"source", ipc::debug(plan.source)}});
    if (service->sink()) {
        // Running is emitted before the task is spawned, so it precedes the task's Preparing phase
        // event.
        service->sink()->emit(ipc::StateEvent{ipc::UpgradeState::Running, std::nullopt});
    }
    // Nothing waits for it: the task itself clears the running update when it ends.
    (void)runtime.spawn(update_run(runtime, std::move(service), id, std::move(plan),
                                   std::move(token), std::move(options)));
    return {};
}

// Only signals cancellation. The update task notices the token, ends, and clears the running state
// itself.
std::expected<void, ApiError> abort_upgrade(DongleService& service) {
    auto state = service.lock();
    if (!state->running) {
        return std::unexpected(ApiError::make("abort_upgrade", "no_upgrade_running"));
    }
    tovra::log::info(update_log, "upgrade cancel requested",
                     {{"device_id", state->running->device_id.to_string()}});
    // `running` stays set until the task ends, so a repeated abort also succeeds and new starts
    // are still refused meanwhile.
    state->running->token.cancel();
    return {};
}

}  // namespace tovra_app_lib::dongle_update
