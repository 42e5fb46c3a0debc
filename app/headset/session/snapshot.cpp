/*
 * build derives a snapshot's model and firmware gate from the device state and the Bluetooth name,
 * and fills the other fields from its arguments. to_json writes the fields under fixed keys in a
 * fixed order.
 */
#include "headset/session/snapshot.hpp"

#include "tovra/device/records.hpp"

namespace tovra_app_lib::session {

DeviceSnapshot DeviceSnapshot::build(std::uint64_t session_id, std::string device_id,
                                     std::string bt_name, tovra::device::DeviceState state,
                                     bool live_polling) {
    DeviceSnapshot s;
    // The model comes first from the state's name word. The Bluetooth name is used when that name
    // is absent or from_word yields nothing.
    if (state.name) {
        s.model = tovra::device::Model::from_word(state.name->model);
    }
    if (!s.model) {
        s.model = tovra::device::model_of(bt_name);
    }
    // A gate is computed only when both the model and the firmware version are known; otherwise
    // firmware_gate stays empty.
    if (s.model && state.info.firmware_version) {
        s.firmware_gate = tovra::device::gate(*s.model, *state.info.firmware_version);
    }
    s.session_id = session_id;
    s.device_id = std::move(device_id);
    s.bt_name = std::move(bt_name);
    s.live_polling = live_polling;
    s.state = std::move(state);
    return s;
}

nlohmann::ordered_json DeviceSnapshot::to_json() const {
    // ordered_json keeps insertion order, so the keys come out in the order written below.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["sessionId"] = session_id;
    j["deviceId"] = device_id;
    j["btName"] = bt_name;
    j["model"] = tovra::device::to_json(model);
    j["firmwareGate"] = tovra::device::to_json(firmware_gate);
    j["livePolling"] = live_polling;
    j["state"] = tovra::device::to_json(state);
    return j;
}

}  // namespace tovra_app_lib::session
