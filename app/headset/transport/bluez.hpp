#pragma once
// What the RFCOMM link and discovery read of the Bluetooth service on the system bus.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "tovra/dbus/connection.hpp"

namespace tovra_app_lib::bluez {

inline constexpr const char* service = "org.bluez";
inline constexpr const char* adapter_interface = "org.bluez.Adapter1";
inline constexpr const char* device_interface = "org.bluez.Device1";

// How long one bus call to the service may take.
inline constexpr tovra::dbus::Millis call_timeout{10000};

struct Adapter {
    std::string name;  // "hci0"
    std::string path;  // "/org/bluez/hci0"
};

// The service's objects (GetManagedObjects of "/").
tovra::dbus::Result<tovra::dbus::ManagedObjects> objects(tovra::dbus::Connection& bus);

// The default adapter among the listed objects: "hci0" when there is one, else the first name in
// byte order. An error text when there is none.
std::expected<Adapter, std::string> default_adapter(const tovra::dbus::ManagedObjects& objects);

// The adapter's "Powered" property, read from the service.
tovra::dbus::Result<bool> powered(tovra::dbus::Connection& bus, const Adapter& adapter);

// The object path of a device under an adapter: "<adapter>/dev_AA_BB_CC_DD_EE_FF".
std::string device_path(const Adapter& adapter, std::string_view address_text);

}  // namespace tovra_app_lib::bluez
