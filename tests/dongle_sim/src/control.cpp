/*
 * Plays a dongle's control collection: it installs a responder on the simulator that reads each
 * host write as a control request and answers it, first from a silence count, then from per-opcode
 * scripts, and otherwise from the records the test has set. Tests can also push events, responses
 * and raw reports to the host through the simulator's inject. All records, scripts and the silence
 * count live in one State behind its mutex. The responder captures its own shared_ptr to that
 * State, so setters and answers always see the same values.
 */
#include "tovra/dongle_sim/control.hpp"

namespace tovra::dongle_sim {

namespace {

constexpr std::uint8_t KIND_RESPONSE = 2;
constexpr std::uint8_t KIND_EVENT = 3;

}  // namespace

// Because the answer carries an explicit payload (the single reason byte), answer sends that
// payload and never builds a record for it.
ControlAnswer refused(std::uint8_t result, std::uint8_t reason) {
    return ControlAnswer{.status = result, .payload = Bytes{reason}};
}

struct ControlDongle::State {
    mutable std::mutex mutex;
    wire::InfoRecord info;
    std::optional<Bytes> info_payload;
    wire::StatusRecord status;
    wire::PeerRecord peer;
    wire::MicMuteRecord mic;
    std::map<std::uint8_t, std::deque<ControlAnswer>> scripts;
    int silent = 0;

    // The opcode's record as the dongle would answer it now.
    Bytes record(std::uint8_t opcode, const Bytes& request) {
        switch (opcode) {
            case 0x01:
                return info_payload ? *info_payload : wire::info_record(info);
            case 0x02:
            case 0x03:
                return wire::status_record(status);
            case 0x04:
                return wire::peer_record(peer);
            case 0x0A:
                return wire::mic_mute_record(mic);
            case 0x14:
                if (request.size() >= 2) {
                    mic.enabled = request[1];
                }
                return wire::mic_mute_record(mic);
            case 0x10:
                if (!request.empty()) {
                    status.mode = request[0];
                }
                return {};
            default:
                return {};
        }
    }

    // Each scripted answer for an opcode is popped, so it is used once. With no script left, a
    // default ControlAnswer is used. Reports in `before` always go out first. A silent answer
    // sends only those reports, and a non-empty `instead` replaces the response frame.
    std::vector<Bytes> answer(const wire::ControlRequest& request) {
        std::lock_guard lock(mutex);
        if (silent > 0) {
            --silent;
            return {};
        }
        ControlAnswer a;
        if (auto it = scripts.find(request.opcode); it != scripts.end() && !it->second.empty()) {
            a = std::move(it->second.front());
            it->second.pop_front();
        }
        std::vector<Bytes> out = std::move(a.before);
        if (a.silent) {
            return out;
        }
        if (!a.instead.empty()) {
            out.insert(out.end(), a.instead.begin(), a.instead.end());
            return out;
        }
        Bytes payload;
        if (a.payload) {
            payload = *a.payload;
        } else if (a.status == 0 || a.status == 2) {
            payload = record(request.opcode, request.payload);
        }
        // The request id is always echoed. A scripted opcode replaces the request's own opcode.
        out.push_back(wire::control_frame(KIND_RESPONSE, a.opcode.value_or(request.opcode),
                                          request.request_id, a.status, payload));
        return out;
    }
};

ControlDongle::ControlDongle(Simulator& simulator, int dongle)
    : simulator_(simulator), dongle_(dongle), state_(std::make_shared<State>()) {
    simulator_.set_responder(dongle_, Collection::Control,
                             [state = state_](const Written& w) -> std::vector<Bytes> {
                                 auto request = wire::read_control_request(w.bytes);
                                 // A write the codec cannot read gets no answer at all.
                                 if (!request) {
                                     return {};
                                 }
                                 return state->answer(*request);
                             });
}

void ControlDongle::set_info(wire::InfoRecord info) {
    std::lock_guard lock(state_->mutex);
    state_->info = info;
    // Clearing the raw payload makes opcode 0x01 answer from this structured record again. A raw
    // payload stays in force until the next set_info.
    state_->info_payload.reset();
}

void ControlDongle::set_info_payload(Bytes payload) {
    std::lock_guard lock(state_->mutex);
    state_->info_payload = std::move(payload);
}

void ControlDongle::set_status(wire::StatusRecord status) {
    std::lock_guard lock(state_->mutex);
    state_->status = status;
}

void ControlDongle::set_peer(wire::PeerRecord peer) {
    std::lock_guard lock(state_->mutex);
    state_->peer = std::move(peer);
}

void ControlDongle::set_mic(wire::MicMuteRecord mic) {
    std::lock_guard lock(state_->mutex);
    state_->mic = mic;
}

wire::StatusRecord ControlDongle::status() const {
    std::lock_guard lock(state_->mutex);
    return state_->status;
}

void ControlDongle::script(std::uint8_t opcode, ControlAnswer answer) {
    std::lock_guard lock(state_->mutex);
    state_->scripts[opcode].push_back(std::move(answer));
}

void ControlDongle::silence(int n) {
    std::lock_guard lock(state_->mutex);
    // Replaces any remaining count rather than adding to it; the next n requests are swallowed
    // whole, scripts included.
    state_->silent = n;
}

void ControlDongle::status_event(const wire::StatusRecord& status) {
    {
        std::lock_guard lock(state_->mutex);
        state_->status = status;
    }
    // The stored status is updated before the event goes out, so later 0x02 and 0x03 answers match
    // it. The event uses opcode 0x80 and request id 0.
    raw(wire::control_frame(KIND_EVENT, 0x80, 0, 0, wire::status_record(status)));
}

void ControlDongle::completion(std::uint16_t request_id, std::uint8_t result, std::uint8_t opcode,
                               std::uint8_t reason, std::uint8_t scope) {
    // The result travels as the frame's status byte, and the completion record's value is always
    // 0.
    raw(wire::control_frame(KIND_EVENT, 0x81, request_id, result,
                            wire::completion_record(opcode, reason, scope, 0)));
}

void ControlDongle::response(std::uint8_t opcode, std::uint16_t request_id, std::uint8_t status,
                             const Bytes& payload) {
    raw(wire::control_frame(KIND_RESPONSE, opcode, request_id, status, payload));
}

void ControlDongle::raw(Bytes report) {
    simulator_.inject(dongle_, Collection::Control, std::move(report));
}

void ControlDongle::link_error() {
    // Sets the control collection's faults to read_fails alone, which replaces any other faults
    // set on it.
    simulator_.set_faults(dongle_, Collection::Control, Faults{.read_fails = true});
}

std::vector<wire::ControlRequest> ControlDongle::requests() const {
    std::vector<wire::ControlRequest> out;
    // Reports the codec cannot read are skipped, so malformed writes never appear in this list.
    for (auto& r : simulator_.control_requests(dongle_)) {
        if (r) {
            out.push_back(std::move(*r));
        }
    }
    return out;
}

std::vector<wire::ControlRequest> ControlDongle::requests(std::uint8_t opcode) const {
    auto all = requests();
    std::erase_if(all, [&](const auto& r) { return r.opcode != opcode; });
    return all;
}

}  // namespace tovra::dongle_sim
