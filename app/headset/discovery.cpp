#include "headset/discovery.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "headset/transport/bluez.hpp"
#include "tovra/dbus/connection.hpp"
#include "tovra/device/model.hpp"
#include "tovra/log/log.hpp"
#include "tovra/shell/app_handle.hpp"

namespace tovra_app_lib {

namespace dbus = tovra::dbus;
namespace rt = tovra::rt;

namespace {

constexpr std::string_view discovery_log = "tovra_app_lib::commands";

bool is_hex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Trims ASCII whitespace at both ends and lowercases only A to Z; an all-space name gives an empty
// key, so all such names share one key.
std::string name_key(std::string_view name) {
    constexpr std::string_view space = " \t\n\v\f\r";
    auto first = name.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    name = name.substr(first, name.find_last_not_of(space) - first + 1);
    std::string key(name);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = lower(c);
    return key;
}

// The twelve address digits of an id, when it has exactly twelve and they are not all zero.
std::optional<std::string> address_key(std::string_view id) {
    // For "AA:BB:CC:DD:EE:FF" the key is "aabbccddeeff"; ids of any other length fall back to the
    // name in merge_devices.
    std::string digits = normalize_device_id(id);
    if (digits.size() != 12 || digits == "000000000000") return std::nullopt;
    return digits;
}

// Formats texts as a bracketed, comma-separated list of quoted items for log fields.
std::string debug_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ", ";
        out += debug_quoted(texts[i]);
    }
    return out + "]";
}

}  // namespace

nlohmann::ordered_json to_json(const DiscoveredDevice& d) {
    nlohmann::ordered_json j;
    j["id"] = d.id;
    j["name"] = d.name;
    j["paired"] = d.paired;
    j["connected"] = d.connected;
    j["dongle"] = d.dongle;
    return j;
}

nlohmann::ordered_json to_json(const std::vector<DiscoveredDevice>& devices) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& d : devices) arr.push_back(to_json(d));
    return arr;
}

// Keeps only hex digits, lowercased: "AA:bb-01" becomes "aabb01", and any non-hex character,
// letters included, is dropped.
std::string normalize_device_id(std::string_view id) {
    std::string out;
    for (char c : id)
        if (is_hex(c)) out += lower(c);
    return out;
}

void sort_paired(std::vector<DiscoveredDevice>& devices) {
    // Connected devices come first, then the rest by name; stable_sort keeps the input order of
    // devices that are equal on both.
    std::stable_sort(
        devices.begin(), devices.end(), [](const DiscoveredDevice& a, const DiscoveredDevice& b) {
            if (a.connected != b.connected) return a.connected;
            return a.name < b.name;  // byte order: char_traits<char> compares as unsigned
        });
}

std::vector<DiscoveredDevice> merge_devices(std::vector<DiscoveredDevice> first,
                                            std::vector<DiscoveredDevice> second) {
    std::unordered_set<std::string> merge_keys;
    std::unordered_set<std::string> name_keys;
    std::vector<DiscoveredDevice> out;
    // A device with an address key is kept when that address is new, even if its name was seen. A
    // device without one is kept only when no earlier device had its name. Because first is taken
    // before second, first wins on duplicates. Example: a later entry with id "" and name " tovra
    // x " is dropped after "Tovra X" was kept.
    auto take = [&](DiscoveredDevice& d) {
        auto by_address = address_key(d.id);
        std::string nk = name_key(d.name);
        if (!by_address && name_keys.contains(nk)) return;
        if (!merge_keys.insert(by_address ? *by_address : nk).second) return;
        name_keys.insert(std::move(nk));
        out.push_back(std::move(d));
    };
    for (auto& d : first) take(d);
    for (auto& d : second) take(d);
    return out;
}

std::vector<DiscoveredDevice> with_dongle_routes(std::vector<DiscoveredDevice> devices,
                                                 const std::vector<dongle::HeadsetRoute>& routes) {
    // A route whose address belongs to a device already connected directly is dropped. Every other
    // route is appended as paired, connected and dongle, and it removes the plain device at its
    // address.
    std::unordered_set<std::string> connected;
    for (const auto& d : devices)
        if (d.connected) connected.insert(normalize_device_id(d.id));
    std::vector<const dongle::HeadsetRoute*> kept;
    std::unordered_set<std::string> reached;
    for (const auto& r : routes) {
        if (r.address && connected.contains(normalize_device_id(*r.address))) continue;
        kept.push_back(&r);
        if (r.address) reached.insert(normalize_device_id(*r.address));
    }
    std::vector<DiscoveredDevice> out;
    for (auto& d : devices)
        if (!reached.contains(normalize_device_id(d.id))) out.push_back(std::move(d));
    for (const auto* r : kept) out.push_back(DiscoveredDevice{r->route, r->name, true, true, true});
    return out;
}

std::string summary_text(const DiscoveredDevice& d) {
    // connected outranks paired in the label, as in "Name[connected]".
    return d.name + "[" + (d.connected ? "connected" : d.paired ? "paired" : "unpaired") + "]";
}

std::expected<std::vector<DiscoveredDevice>, std::string> discover_paired_blocking() {
    // Failures are told apart: no bus gives text carrying the bus error, no adapter list or
    // default adapter gives bluetooth_missing, and an unpowered or unreadable power state gives
    // bluetooth_off.
    auto bus = dbus::Connection::system();
    if (!bus) return std::unexpected("bluetoothd unavailable: " + bus.error().text());
    // The adapter: any failure to find one is "bluetooth_missing".
    auto adapters = bluez::objects(**bus);
    if (!adapters) return std::unexpected(std::string("bluetooth_missing"));
    auto adapter = bluez::default_adapter(*adapters);
    if (!adapter) return std::unexpected(std::string("bluetooth_missing"));
    auto on = bluez::powered(**bus, *adapter);
    if (!on || !*on) return std::unexpected(std::string("bluetooth_off"));
    // Its devices, read after the power check; a failure here is the service's own text.
    auto objects = bluez::objects(**bus);
    if (!objects) return std::unexpected(objects.error().text());

    std::vector<DiscoveredDevice> found;
    const std::string prefix = adapter->path + "/";
    for (const auto& [path, interfaces] : *objects) {
        // Only objects exactly one level below the adapter's path count; deeper objects and other
        // adapters' devices are skipped.
        if (!path.starts_with(prefix) || path.find('/', prefix.size()) != std::string::npos)
            continue;
        auto it = interfaces.find(bluez::device_interface);
        if (it == interfaces.end()) continue;
        const auto& props = it->second;
        auto flag = [&props](const char* name) {
            auto p = props.find(name);
            // A missing or non-boolean property reads as false.
            const bool* b = p == props.end() ? nullptr : p->second.as_bool();
            return b && *b;
        };
        auto text = [&props](const char* name) -> const std::string* {
            auto p = props.find(name);
            return p == props.end() ? nullptr : p->second.as_string();
        };
        if (!flag("Paired")) continue;
        std::string name;
        // An empty Alias falls back to Name. A device with neither, or whose name is not a known
        // model, is skipped.
        if (const auto* alias = text("Alias"); alias && !alias->empty()) {
            name = *alias;
        } else if (const auto* n = text("Name")) {
            name = *n;
        }
        if (name.empty() || !tovra::device::model_of(name)) continue;
        const auto* address = text("Address");
        // Without an Address property the id comes from the path segment after the adapter,
        // normalized the same way.
        std::string id = normalize_device_id(
            address ? std::string_view(*address) : std::string_view(path).substr(prefix.size()));
        found.push_back(
            DiscoveredDevice{std::move(id), std::move(name), true, flag("Connected"), false});
    }
    sort_paired(found);
    return found;
}

rt::Task<std::expected<std::vector<DiscoveredDevice>, std::string>> discover_paired(
    rt::Runtime& runtime) {
    // The D-Bus pass runs on the blocking pool so it does not hold the runtime's threads.
    return runtime.spawn_blocking([] { return discover_paired_blocking(); });
}

rt::Task<std::expected<nlohmann::ordered_json, ApiError>> discover(tovra::shell::AppHandle& app,
                                                                   AppState& state,
                                                                   dongle::DongleService& dongles) {
    // The dongle routes are read once, before the BlueZ pass, and used for both emitted lists.
    const auto routes = dongles.headset_routes();
    std::vector<std::string> failures;
    std::vector<DiscoveredDevice> paired;
    auto pass = co_await discover_paired(app.runtime());
    if (pass) {
        paired = std::move(*pass);
    } else {
        // A failed pass leaves the paired list empty, yet discovery still answers with the dongle
        // routes alone and logs the failure.
        failures.push_back("paired: " + pass.error());
    }
    app.emit("discovery://found",
             nlohmann::ordered_json{{"devices", to_json(with_dongle_routes(paired, routes))},
                                    {"scanning", true}});
    auto final_list = with_dongle_routes(merge_devices(std::move(paired), {}), routes);
    if (!failures.empty())
        tovra::log::warn(discovery_log, "some discovery paths failed",
                         {{"failures", debug_list(failures)}});
    std::vector<std::string> summaries;
    for (const auto& d : final_list) summaries.push_back(summary_text(d));
    tovra::log::info(
        discovery_log, "discovery finished",
        {{"count", std::to_string(final_list.size())}, {"devices", debug_list(summaries)}});
    auto json = to_json(final_list);
    app.emit("discovery://found", nlohmann::ordered_json{{"devices", json}, {"scanning", false}});
    {
        // discovered_ids is replaced rather than added to, so a headset missing from this pass no
        // longer passes pair's check.
        auto inner = co_await state.lock();
        inner->discovered_ids.clear();
        for (const auto& d : final_list) inner->discovered_ids.insert(normalize_device_id(d.id));
    }
    co_return json;
}

rt::Task<std::expected<nlohmann::ordered_json, ApiError>> connected_headsets(
    tovra::shell::AppHandle& app, dongle::DongleService& dongles) {
    // Gives the same list as discover's final one, with no events and no stored ids, then keeps
    // only connected entries; dongle routes are always marked connected.
    const auto routes = dongles.headset_routes();
    std::vector<DiscoveredDevice> paired;
    auto pass = co_await discover_paired(app.runtime());
    if (pass) {
        paired = std::move(*pass);
    } else {
        tovra::log::warn(discovery_log, "connected_headsets: the paired pass failed",
                         {{"error", pass.error()}});
    }
    auto list = with_dongle_routes(merge_devices(std::move(paired), {}), routes);
    std::erase_if(list, [](const DiscoveredDevice& d) { return !d.connected; });
    co_return to_json(list);
}

}  // namespace tovra_app_lib
