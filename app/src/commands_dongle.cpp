// Commands of the dongle. Each line registers one command; a body of the dongle subsystems
// replaces its unbuilt<> entry.
#include "commands.hpp"
#include "dongle/service.hpp"

namespace tovra_app_lib::commands {
namespace {

// Forwards to DongleService::list_dongles, so its answer is that method's result; of the seven
// dongle commands, only this one has a body here.
Result list_dongles(dongle::DongleService& service) { return service.list_dongles(); }

}  // namespace

// Each entry pairs its argument types, in order, with the JSON names in the braces (for example
// Service&, Text, bool with "service", "device_id", "enabled"); the last string of an unbuilt
// entry names the subsystem it waits for.
void add_dongle_commands(Table& t) {
    using M = Mode;
    using Service = dongle::DongleService;
    using Text = std::string;
    // The two reason texts are shared: three control commands and three firmware update commands.
    constexpr std::string_view control = "dongle control";
    constexpr std::string_view update = "the dongle firmware update";
    t.add(unbuilt<M::async, Service&, Text, bool>("dongle_set_local_mic_mute",
                                                  {"service", "device_id", "enabled"}, control));
    t.add(unbuilt<M::async, Service&, Text>("dongle_start_pairing", {"service", "device_id"}, control));
    // Transport is typed std::optional<Text>, the only optional argument among these commands.
    t.add(unbuilt<M::async, Service&, Text, Text, std::optional<Text>>(
        "dongle_set_mode", {"service", "device_id", "mode", "transport"}, control));
    t.add(sync<&list_dongles>("list_dongles", {"service"}));
    t.add(unbuilt<M::async, Service&, Text>("dongle_check_firmware", {"service", "device_id"}, update));
    t.add(unbuilt<M::async, Service&, Text>("dongle_start_upgrade", {"service", "device_id"}, update));
    // The abort is registered sync and takes no device id, unlike every other update command.
    t.add(unbuilt<M::sync, Service&>("dongle_abort_upgrade", {"service"}, update));
}

}  // namespace tovra_app_lib::commands
