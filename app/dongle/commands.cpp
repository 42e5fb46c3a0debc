// Commands of the dongle. Each line registers one command; a body of the dongle subsystem
// replaces its unbuilt<> entry.
#include "dongle/commands.hpp"

#include "commands/table.hpp"
#include "dongle/service.hpp"

namespace tovra_app_lib::dongle {
namespace {

commands::Result list_dongles(DongleService& service) {
    return service.list_dongles();
}

}  // namespace

void register_commands(commands::Table& t) {
    using commands::sync;
    using commands::unbuilt;
    using M = commands::Mode;
    using Service = DongleService;
    using Text = std::string;
    constexpr std::string_view control = "dongle control";
    t.add(unbuilt<M::async, Service&, Text, bool>("dongle_set_local_mic_mute",
                                                  {"service", "device_id", "enabled"}, control));
    t.add(unbuilt<M::async, Service&, Text>("dongle_start_pairing", {"service", "device_id"},
                                            control));
    t.add(unbuilt<M::async, Service&, Text, Text, std::optional<Text>>(
        "dongle_set_mode", {"service", "device_id", "mode", "transport"}, control));
    t.add(sync<&list_dongles>("list_dongles", {"service"}));
}

}  // namespace tovra_app_lib::dongle
