/*
 * Turns device state records into JSON objects with camelCase keys, and reads two kinds of command
 * argument back from JSON. Absent nested records become null, byte-coded enums become words
 * through lookup tables, and DataJson picks the JSON shape for each DeviceUpdate alternative,
 * falling back to the record's own to_json. A DeviceUpdate is wrapped with its type word, while a
 * DeviceState uses each slice's type word as a key. The readers accept an ANC mode word and an
 * Auracast source given as a six-element array or an object with all six keys, reporting the first
 * problem as text.
 */
#include "tovra/device/records.hpp"

#include <array>

#include "json_read.hpp"

namespace tovra::device {
namespace {

template <class T>
Json list_json(const std::vector<T>& items) {
    Json out = Json::array();
    for (const auto& i : items) out.push_back(to_json(i));
    return out;
}

// Bytes become a JSON array of numbers, not a string or binary value; for example, {1, 255}
// becomes [1,255].
Json bytes_json(const std::vector<std::uint8_t>& bytes) {
    Json out = Json::array();
    for (auto b : bytes) out.push_back(b);
    return out;
}

template <class T>
Json opt_record(const std::optional<T>& v) {
    // Writes null for an empty optional, otherwise the record's own object.
    return v ? to_json(*v) : Json(nullptr);
}

}  // namespace

std::string_view to_string(AncMode m) {
    // Off breaks out to the shared return, so any value outside the three enumerators also reads
    // as off.
    switch (m) {
        case AncMode::Anc:
            return "anc";
        case AncMode::Transparency:
            return "transparency";
        case AncMode::Off:
            break;
    }
    return "off";
}

std::string_view auracast_state_word(std::uint8_t state) {
    static constexpr std::array<std::string_view, 6> words = {
        "idle", "syncing", "streaming", "codeRequired", "badCode", "failed"};
    // An out-of-range state falls back to the first word; for example, 9 gives idle.
    return state < words.size() ? words[state] : words[0];
}

std::string_view codec_word(std::uint8_t codec) {
    static constexpr std::array<std::string_view, 8> words = {
        "unknown", "sbc", "aac", "aptX", "aptXHd", "aptXAdaptive", "leAptXAdaptive", "lc3"};
    // Same fallback as above: 3 gives aptX, while 200 gives unknown.
    return codec < words.size() ? words[codec] : words[0];
}

Json to_json(const InfoState& v) {
    Json j;
    // apiVersion is always written as a key and holds null until a version is known.
    if (v.api_version) {
        Json api;
        api["protocolVersion"] = v.api_version->protocol_version;
        api["apiMajor"] = v.api_version->api_major;
        api["apiMinor"] = v.api_version->api_minor;
        j["apiVersion"] = std::move(api);
    } else {
        j["apiVersion"] = nullptr;
    }
    Json features = Json::array();
    for (const auto& f : v.features.features) {
        Json e;
        e["id"] = f.id;
        e["version"] = f.version;
        features.push_back(std::move(e));
    }
    // Features sit one level deeper, giving features: {features: [...]}.
    j["features"] = Json{{"features", std::move(features)}};
    j["serialNumber"] = opt_json(v.serial_number);
    j["variant"] = opt_json(v.variant);
    j["appVersionRaw"] = opt_json(v.app_version_raw);
    j["firmwareVersion"] = opt_json(v.firmware_version);
    j["charging"] = opt_json(v.charging);
    return j;
}

Json to_json(const BatteryState& v) {
    Json j;
    // Battery types in supported are written through bytes_json as plain numbers.
    j["supported"] = bytes_json(v.supported);
    Json levels = Json::array();
    for (const auto& l : v.levels) {
        Json e;
        e["batteryType"] = l.battery_type;
        e["level"] = l.level;
        levels.push_back(std::move(e));
    }
    j["levels"] = std::move(levels);
    j["percent"] = opt_json(v.percent);
    return j;
}

Json to_json(const AncState& v) {
    Json j;
    j["enabled"] = opt_json(v.enabled);
    j["mode"] = opt_json(v.mode);
    j["modesCount"] = opt_json(v.modes_count);
    // The five leakthrough fields are copied as stored; the key holds null when no configuration
    // has arrived.
    if (v.leakthrough_config) {
        const auto& c = *v.leakthrough_config;
        Json cj;
        cj["mode"] = c.mode;
        cj["steps"] = c.steps;
        cj["stepSizeDb"] = c.step_size_db;
        cj["minGainDb"] = c.min_gain_db;
        cj["initialStep"] = c.initial_step;
        j["leakthroughConfig"] = std::move(cj);
    } else {
        j["leakthroughConfig"] = nullptr;
    }
    j["leakthroughStep"] = opt_json(v.leakthrough_step);
    // active holds the mode word from to_string, or null when the mode is not known.
    j["active"] = v.active ? Json(std::string(to_string(*v.active))) : Json(nullptr);
    return j;
}

Json to_json(const Band& v) {
    Json j;
    j["index"] = v.index;
    // Raw device values and their converted forms are written side by side: qRaw with q, and
    // gainRaw with gainDb.
    j["freqHz"] = v.frequency;
    j["qRaw"] = v.q_raw;
    j["q"] = f32_json(v.q);
    j["filter"] = v.filter;
    j["gainRaw"] = v.gain_raw;
    j["gainDb"] = f32_json(v.gain_db);
    return j;
}

Json to_json(const EqState& v) {
    Json j;
    j["present"] = opt_json(v.present);
    j["presets"] = bytes_json(v.presets);
    j["selected"] = opt_json(v.selected);
    j["bandCount"] = opt_json(v.band_count);
    j["bands"] = list_json(v.bands);
    j["pendingSet"] = opt_json(v.pending_set);
    return j;
}

Json to_json(const AuracastStatus& v) {
    Json j;
    // The state byte is written as a word, so unknown bytes appear as idle.
    j["state"] = std::string(auracast_state_word(v.state));
    j["broadcastId"] = v.broadcast_id;
    j["addressType"] = v.address_type;
    // The raw address type is written separately from the address_json form of the address.
    j["address"] = address_json(v.address);
    j["name"] = v.name;
    return j;
}

Json to_json(const AuracastSource& v) {
    Json j;
    j["broadcastId"] = v.broadcast_id;
    j["advSid"] = v.adv_sid;
    j["rssi"] = v.rssi;
    j["addressType"] = v.address_type;
    j["address"] = address_json(v.address);
    j["name"] = v.name;
    return j;
}

Json to_json(const AuracastInfo& v) {
    Json j;
    j["capabilities"] = v.capabilities;
    j["autoJoin"] = v.auto_join;
    j["hasSaved"] = v.has_saved;
    j["savedBroadcastId"] = v.saved_broadcast_id;
    j["savedAddressType"] = v.saved_address_type;
    j["savedAddress"] = address_json(v.saved_address);
    j["savedName"] = v.saved_name;
    return j;
}

Json to_json(const AuracastSlice& v) {
    Json j;
    j["supported"] = opt_json(v.supported);
    j["scanning"] = v.scanning;
    // status and info are nested objects or null; sources is an array in stored order.
    j["status"] = opt_record(v.status);
    j["info"] = opt_record(v.info);
    j["sources"] = list_json(v.sources);
    j["error"] = opt_json(v.error);
    return j;
}

Json to_json(const DeviceName& v) {
    Json j;
    j["maxPrefixBytes"] = v.max_prefix_bytes;
    j["model"] = v.model;
    j["prefix"] = v.prefix;
    return j;
}

Json to_json(const PromptVolume& v) {
    Json j;
    j["minDb"] = v.min_db;
    j["maxDb"] = v.max_db;
    j["stepDb"] = v.step_db;
    j["currentDb"] = v.current_db;
    return j;
}

Json to_json(const StreamingStats& v) {
    Json j;
    // The codec byte becomes a word through codec_word.
    j["codec"] = std::string(codec_word(v.codec));
    j["lossless"] = opt_json(v.lossless);
    j["bitrate"] = opt_json(v.bitrate);
    j["rssi"] = opt_json(v.rssi);
    j["linkQuality"] = opt_json(v.link_quality);
    return j;
}

namespace {

// Maps each DeviceUpdate alternative to its data JSON. Non-template overloads are chosen over the
// template for wrapper types that hold optional values or small one-off events. The template
// covers slices stored as records that have their own to_json.
struct DataJson {
    Json operator()(const DeviceUpdate::Multipoint& v) const { return opt_json(v.value); }
    Json operator()(const DeviceUpdate::Streaming& v) const { return opt_record(v.value); }
    Json operator()(const DeviceUpdate::PromptVolumeSlice& v) const { return opt_record(v.value); }
    Json operator()(const DeviceUpdate::Name& v) const { return opt_record(v.value); }
    // A one-off result, written as an object with a single success flag.
    Json operator()(const DeviceUpdate::NameChangeResult& v) const {
        Json j;
        j["success"] = v.success;
        return j;
    }
    // A refusal carries the feature, command id and status word.
    Json operator()(const DeviceUpdate::CommandRejected& v) const {
        Json j;
        j["feature"] = v.feature;
        j["id"] = v.id;
        j["status"] = v.status;
        return j;
    }
    template <class Slice>
    Json operator()(const Slice& v) const {
        return to_json(v);
    }
};

}  // namespace

Json to_json(const DeviceUpdate& v) {
    Json j;
    // The result is an object holding type, the word from DeviceUpdate::type, and data.
    j["type"] = std::string(v.type());
    j["data"] = std::visit(DataJson{}, v.value);
    return j;
}

Json to_json(const DeviceState& v) {
    // slices() gives the nine state slices, so one-off kinds such as nameChangeResult never appear
    // as keys here.
    Json j;
    for (const auto& slice : v.slices())
        j[std::string(slice.type())] = std::visit(DataJson{}, slice.value);
    return j;
}

// ---- argument readers ----

namespace {

using json_read::integer_of;
using json_read::invalid_type;
using json_read::string_of;

// Record name used in type and length error messages.
constexpr const char* kSource = "struct AuracastSource";
// Key order matches the indexes source_field switches on and the element order of the array form.
constexpr std::array<const char*, 6> kSourceKeys = {"broadcastId", "advSid",  "rssi",
                                                    "addressType", "address", "name"};

template <class J>
std::expected<AncMode, std::string> anc_mode(const J& v) {
    // Only exact lowercase words match. For example, "ANC" fails as an unknown variant.
    if (!v.is_string()) return std::unexpected(invalid_type(v, "enum AncMode"));
    const auto& s = v.template get_ref<const std::string&>();
    for (AncMode m : {AncMode::Anc, AncMode::Transparency, AncMode::Off})
        if (s == to_string(m)) return m;
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected one of `anc`, `transparency`, `off`", s));
}

template <class J>
std::expected<protocol::BtAddress, std::string> address_of(const J& v) {
    // An address must be an array of exactly six elements, each read through integer_of as a u8.
    // The first failing element's error is returned, and later elements are not read.
    if (!v.is_array()) return std::unexpected(invalid_type(v, "an array of length 6"));
    if (v.size() != 6)
        return std::unexpected(
            fmt::format("invalid length {}, expected an array of length 6", v.size()));
    protocol::BtAddress a{};
    for (std::size_t i = 0; i < 6; ++i) {
        auto b = integer_of<std::uint8_t>(v[i], "u8");
        if (!b) return std::unexpected(b.error());
        a[i] = *b;
    }
    return a;
}

// Reads field `i` (in the record's order) into the source.
template <class J>
std::expected<void, std::string> source_field(AuracastSource& s, std::size_t i, const J& v) {
    auto fail = [](std::string e) {
        return std::expected<void, std::string>(std::unexpect, std::move(e));
    };
    // Indexes 0 to 4 are fixed fields. Index 5, and any index past it, reads the name string.
    switch (i) {
        case 0: {
            auto r = integer_of<std::uint32_t>(v, "u32");
            if (!r) return fail(r.error());
            s.broadcast_id = *r;
            break;
        }
        case 1: {
            auto r = integer_of<std::uint8_t>(v, "u8");
            if (!r) return fail(r.error());
            s.adv_sid = *r;
            break;
        }
        case 2: {
            // rssi is signed and read as an i8.
            auto r = integer_of<std::int8_t>(v, "i8");
            if (!r) return fail(r.error());
            s.rssi = *r;
            break;
        }
        case 3: {
            auto r = integer_of<std::uint8_t>(v, "u8");
            if (!r) return fail(r.error());
            s.address_type = *r;
            break;
        }
        case 4: {
            auto r = address_of(v);
            if (!r) return fail(r.error());
            s.address = *r;
            break;
        }
        default: {
            auto r = string_of(v);
            if (!r) return fail(r.error());
            s.name = std::move(*r);
            break;
        }
    }
    return {};
}

template <class J>
std::expected<AuracastSource, std::string> auracast_source(const J& v) {
    AuracastSource s;
    if (v.is_array()) {
        // The array form needs exactly six elements, read in key order. For example, five elements
        // fail before any element is read.
        if (v.size() != kSourceKeys.size())
            return std::unexpected(
                fmt::format("invalid length {}, expected {} with 6 elements", v.size(), kSource));
        for (std::size_t i = 0; i < kSourceKeys.size(); ++i)
            if (auto r = source_field(s, i, v[i]); !r) return std::unexpected(r.error());
        return s;
    }
    if (!v.is_object()) return std::unexpected(invalid_type(v, kSource));
    // The object form looks keys up in kSourceKeys order. An object missing rssi and name reports
    // `rssi`, and a bad broadcastId fails before a missing key later in the order is noticed.
    // Extra keys are ignored.
    for (std::size_t i = 0; i < kSourceKeys.size(); ++i) {
        const auto it = v.find(kSourceKeys[i]);
        if (it == v.end())
            return std::unexpected(fmt::format("missing field `{}`", kSourceKeys[i]));
        if (auto r = source_field(s, i, *it); !r) return std::unexpected(r.error());
    }
    return s;
}

}  // namespace

// Both JSON flavours share one template reader.
std::expected<AncMode, std::string> read_anc_mode(const nlohmann::json& v) {
    return anc_mode(v);
}
std::expected<AncMode, std::string> read_anc_mode(const nlohmann::ordered_json& v) {
    return anc_mode(v);
}
std::expected<AuracastSource, std::string> read_auracast_source(const nlohmann::json& v) {
    return auracast_source(v);
}
std::expected<AuracastSource, std::string> read_auracast_source(const nlohmann::ordered_json& v) {
    return auracast_source(v);
}

}  // namespace tovra::device
