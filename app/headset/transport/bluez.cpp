/*
 * Reads what the RFCOMM link needs from the Bluetooth service: its object list, a chosen adapter,
 * that adapter's power state and a device's object path. Each bus call uses the shared call
 * timeout. default_adapter makes no bus call of its own and works only on a list that objects
 * returned.
 */
#include "headset/transport/bluez.hpp"

#include <algorithm>
#include <optional>

namespace tovra_app_lib::bluez {

namespace dbus = tovra::dbus;

dbus::Result<dbus::ManagedObjects> objects(dbus::Connection& bus) {
    return bus.managed_objects(service, "/", call_timeout);
}

std::expected<Adapter, std::string> default_adapter(const dbus::ManagedObjects& objects) {
    std::optional<Adapter> best;
    for (const auto& [path, interfaces] : objects) {
        if (!interfaces.contains(adapter_interface)) continue;
        // The name is the last path segment, so "/org/bluez/hci1" gives "hci1". A path with no '/'
        // gives the whole path, because npos + 1 wraps to 0.
        std::string name = path.substr(path.rfind('/') + 1);
        if (name == "hci0") return Adapter{name, path};
        // Without "hci0", the smallest name in byte order wins, so "hci1" beats "hci2" whichever
        // is listed first.
        if (!best || name < best->name) best = Adapter{name, path};
    }
    if (!best) return std::unexpected("no adapter");
    return *best;
}

dbus::Result<bool> powered(dbus::Connection& bus, const Adapter& adapter) {
    auto value =
        bus.get_property(service, adapter.path, adapter_interface, "Powered", call_timeout);
    if (!value) return std::unexpected(value.error());
    const bool* on = value->as_bool();
    if (!on)
        return std::unexpected(dbus::Error{"org.freedesktop.DBus.Error.InvalidSignature",
                                           "\"Powered\" is not a boolean"});
    return *on;
}

std::string device_path(const Adapter& adapter, std::string_view address_text) {
    std::string path = adapter.path + "/dev_";
    // Each ':' becomes '_' and every other character, letter case included, passes unchanged;
    // "AA:BB:CC:DD:EE:FF" under "/org/bluez/hci0" gives "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF".
    for (char c : address_text) path += c == ':' ? '_' : c;
    return path;
}

}  // namespace tovra_app_lib::bluez
