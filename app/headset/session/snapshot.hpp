/*
 * DeviceSnapshot gathers one session's ids, Bluetooth name, derived model, firmware gate, polling
 * flag and device state. It is made through build and handed around as SharedSnapshot, a shared
 * pointer to const, so holders read one fixed value.
 */
#pragma once
// What the interface shows of one session: built by the session, shared and never changed.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tovra/device/model.hpp"
#include "tovra/device/state.hpp"

namespace tovra_app_lib::session {

struct DeviceSnapshot {
    std::uint64_t session_id = 0;
    std::string device_id;
    std::string bt_name;
    // Empty when neither the state's name nor the Bluetooth name identifies a model.
    std::optional<tovra::device::Model> model;
    std::optional<tovra::device::GateResult> firmware_gate;
    bool live_polling = false;
    tovra::device::DeviceState state;

    static DeviceSnapshot build(std::uint64_t session_id, std::string device_id,
                                std::string bt_name, tovra::device::DeviceState state,
                                bool live_polling);

    // An absent gate counts as not blocked.
    bool gate_blocked() const { return firmware_gate && firmware_gate->blocked; }

    // {"sessionId","deviceId","btName","model","firmwareGate","livePolling","state"}.
    nlohmann::ordered_json to_json() const;
};

using SharedSnapshot = std::shared_ptr<const DeviceSnapshot>;

}  // namespace tovra_app_lib::session
