#pragma once
// The JSON forms in which the headset's state crosses to the interface, and the readers of the
// two record arguments of headset commands. Every key is always written, absent values are
// null, keys come in a fixed order, non-finite floats are null, output is compact.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "tovra/device/json.hpp"
#include "tovra/device/state.hpp"

namespace tovra::device {

Json to_json(const InfoState& v);
Json to_json(const BatteryState& v);
Json to_json(const AncState& v);
Json to_json(const EqState& v);
Json to_json(const AuracastSlice& v);
Json to_json(const Band& v);
Json to_json(const AuracastStatus& v);
Json to_json(const AuracastSource& v);
Json to_json(const AuracastInfo& v);
Json to_json(const DeviceName& v);
Json to_json(const PromptVolume& v);
Json to_json(const StreamingStats& v);

// {"type": word, "data": value}.
Json to_json(const DeviceUpdate& v);
// The nine slices under their interface words, in slice order.
Json to_json(const DeviceState& v);

// "anc", "transparency", "off".
std::string_view to_string(AncMode m);
// "idle", "syncing", "streaming", "codeRequired", "badCode", "failed".
std::string_view auracast_state_word(std::uint8_t state);
// "unknown", "sbc", "aac", "aptX", "aptXHd", "aptXAdaptive", "leAptXAdaptive", "lc3".
std::string_view codec_word(std::uint8_t codec);

// Command argument readers; the error is the reader's reason for refusing the value.
std::expected<AncMode, std::string> read_anc_mode(const nlohmann::json& v);
std::expected<AncMode, std::string> read_anc_mode(const nlohmann::ordered_json& v);
// The object form (six required keys, others ignored) or an array of the six values in the
// order broadcastId, advSid, rssi, addressType, address, name.
std::expected<AuracastSource, std::string> read_auracast_source(const nlohmann::json& v);
std::expected<AuracastSource, std::string> read_auracast_source(const nlohmann::ordered_json& v);

}  // namespace tovra::device
