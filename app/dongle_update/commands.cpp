// Commands of the dongle firmware update. Each line registers one command; a body of the update
// subsystem replaces its unbuilt<> entry.
#include "dongle_update/commands.hpp"

#include "commands/table.hpp"
#include "dongle/service.hpp"

namespace tovra_app_lib::dongle_update {

void register_commands(commands::Table& t) {
    using commands::unbuilt;
    using M = commands::Mode;
    using Service = dongle::DongleService;
    using Text = std::string;
    constexpr std::string_view update = "the dongle firmware update";
    t.add(unbuilt<M::async, Service&, Text>("dongle_check_firmware", {"service", "device_id"},
                                            update));
    t.add(unbuilt<M::async, Service&, Text>("dongle_start_upgrade", {"service", "device_id"},
                                            update));
    t.add(unbuilt<M::sync, Service&>("dongle_abort_upgrade", {"service"}, update));
}

}  // namespace tovra_app_lib::dongle_update
