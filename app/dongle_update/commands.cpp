// Commands of the dongle firmware check and update. Each line registers one command.
#include "dongle_update/commands.hpp"

#include "commands/table.hpp"
#include "dongle/service.hpp"
#include "dongle_update/update.hpp"

namespace tovra_app_lib::dongle_update {
namespace {

using commands::AsyncResult;
using commands::Result;
using nlohmann::ordered_json;

// Runs the firmware check with the installed update options; a refusal is passed on unchanged, a
// result becomes its JSON form.
AsyncResult check(tovra::rt::Runtime& runtime, std::shared_ptr<DongleService> service,
                  std::string device_id) {
    auto checked = co_await check_firmware(runtime, std::move(service), std::move(device_id),
                                           installed_options());
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    co_return dongle::ipc::to_json(*checked);
}

// Synchronous under the state lock; the dispatcher runs it on the blocking pool.
Result start(tovra::rt::Runtime& runtime, std::shared_ptr<DongleService> service,
             std::string device_id) {
    // Only starts the update: the answer is null once the start is accepted, not when the update
    // ends.
    auto started = start_upgrade(runtime, std::move(service), device_id, installed_options());
    if (!started) return std::unexpected(std::move(started.error()));
    return ordered_json(nullptr);
}

Result abort(DongleService& service) {
    // Refusals such as no update running pass through as the command's error.
    auto aborted = abort_upgrade(service);
    if (!aborted) return std::unexpected(std::move(aborted.error()));
    return ordered_json(nullptr);
}

}  // namespace

void register_commands(commands::Table& t) {
    using commands::async;
    using commands::sync;
    // Each row names the command and the argument names its handler takes, in the handler's
    // parameter order; check and start are registered as async, abort as sync.
    t.add(async<&check>("dongle_check_firmware", {"runtime", "service", "device_id"}));
    t.add(async<&start>("dongle_start_upgrade", {"runtime", "service", "device_id"}));
    t.add(sync<&abort>("dongle_abort_upgrade", {"service"}));
}

}  // namespace tovra_app_lib::dongle_update
