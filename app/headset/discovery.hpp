#pragma once
// The headset lists: the paired headsets of the default Bluetooth adapter, merged and joined with
// the headsets that attached dongles reach, for the commands discover and connected_headsets.

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "commands/api_error.hpp"
#include "dongle/service.hpp"
#include "state/app_state.hpp"
#include "tovra/runtime/runtime.hpp"

namespace tovra::shell {
class AppHandle;
}

namespace tovra_app_lib {

// One entry of a headset list.
struct DiscoveredDevice {
    std::string id;  // twelve lower-case hexadecimal digits, or a dongle route "dongle:..."
    std::string name;
    bool paired = false;
    bool connected = false;
    bool dongle = false;
    bool operator==(const DiscoveredDevice&) const = default;
};

// {"id","name","paired","connected","dongle"}, in this order.
nlohmann::ordered_json to_json(const DiscoveredDevice& device);
nlohmann::ordered_json to_json(const std::vector<DiscoveredDevice>& devices);

// The ASCII hexadecimal digits of an id, lower-cased ("dongle:" keeps its d and e).
std::string normalize_device_id(std::string_view id);

// Connected entries first, then by name in byte order; stable.
void sort_paired(std::vector<DiscoveredDevice>& devices);

// The entries of `first` then `second`, each kept only when new: same address (twelve digits,
// not all zero), or, for an entry without one, the same name (trimmed, ASCII case ignored) as a
// kept entry, is a duplicate. The first entry wins.
std::vector<DiscoveredDevice> merge_devices(std::vector<DiscoveredDevice> first,
                                            std::vector<DiscoveredDevice> second);

// Adds one connected dongle entry per route, after dropping the routes to headsets that are
// connected directly and the direct entries that a remaining route reaches.
std::vector<DiscoveredDevice> with_dongle_routes(std::vector<DiscoveredDevice> devices,
                                                 const std::vector<dongle::HeadsetRoute>& routes);

// "Name[connected]", "Name[paired]" or "Name[unpaired]", for the discovery log.
std::string summary_text(const DiscoveredDevice& device);

// The paired headsets of a known model on the default adapter, sorted; or the failure text
// ("bluetoothd unavailable: ...", "bluetooth_missing", "bluetooth_off"). Blocking.
std::expected<std::vector<DiscoveredDevice>, std::string> discover_paired_blocking();
// The same on the runtime's blocking pool.
tovra::rt::Task<std::expected<std::vector<DiscoveredDevice>, std::string>> discover_paired(
    tovra::rt::Runtime& runtime);

// Command discover: two "discovery://found" events (scanning true, then false), the final list
// remembered in AppState's discovered_ids and answered. Never fails.
tovra::rt::Task<std::expected<nlohmann::ordered_json, ApiError>> discover(
    tovra::shell::AppHandle& app, AppState& state, dongle::DongleService& dongles);

// Command connected_headsets: the connected entries of the same list. Never fails.
tovra::rt::Task<std::expected<nlohmann::ordered_json, ApiError>> connected_headsets(
    tovra::shell::AppHandle& app, dongle::DongleService& dongles);

}  // namespace tovra_app_lib
