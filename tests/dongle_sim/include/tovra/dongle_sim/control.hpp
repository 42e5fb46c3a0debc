#pragma once
// The dongle's control collection, played: answers GET_INFO, GET_STATUS, SUBSCRIBE_STATUS,
// GET_PEER and the microphone mute reads from records the test sets, and the commands at once.
// The test scripts exceptions per opcode (a refusal, acceptance with status 1, silence, a wrong
// opcode, frames sent ahead of the answer, a raw report instead) and sends events, late answers,
// malformed reports and a link error when it likes.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tovra/dongle_sim/simulator.hpp"
#include "tovra/dongle_sim/wire.hpp"

namespace tovra::dongle_sim {

// One scripted answer to the next request of an opcode.
struct ControlAnswer {
    std::uint8_t status = 0;
    // The response's payload; none: the opcode's record (or [reason] for a non-zero status).
    std::optional<Bytes> payload;
    std::optional<std::uint8_t> opcode;  // answer under another opcode
    bool silent = false;                 // no answer at all
    std::vector<Bytes> before;           // reports sent ahead of the answer
    std::vector<Bytes> instead;          // these reports in place of the answer
};

// Reason byte for refusals: the payload [reason].
ControlAnswer refused(std::uint8_t result, std::uint8_t reason);

class ControlDongle {
  public:
    // Installs itself as the responder of the dongle's control collection.
    ControlDongle(Simulator& simulator, int dongle);

    void set_info(wire::InfoRecord info);
    void set_info_payload(Bytes payload);  // in place of the record (for undecodable answers)
    void set_status(wire::StatusRecord status);
    void set_peer(wire::PeerRecord peer);
    void set_mic(wire::MicMuteRecord mic);
    wire::StatusRecord status() const;

    // Queues a scripted answer for the next request of the opcode not yet answered by one.
    void script(std::uint8_t opcode, ControlAnswer answer);
    // The next n requests, of any opcode, get no answer.
    void silence(int n);

    // Events and other inbound reports.
    void status_event(const wire::StatusRecord& status);
    void completion(std::uint16_t request_id, std::uint8_t result, std::uint8_t opcode,
                    std::uint8_t reason, std::uint8_t scope);
    void response(std::uint8_t opcode, std::uint16_t request_id, std::uint8_t status,
                  const Bytes& payload);
    void raw(Bytes report);
    // Every read of the control collection fails from now on.
    void link_error();

    // The requests the host sent, in order (unreadable ones left out).
    std::vector<wire::ControlRequest> requests() const;
    std::vector<wire::ControlRequest> requests(std::uint8_t opcode) const;

    struct State;

  private:
    Simulator& simulator_;
    int dongle_;
    std::shared_ptr<State> state_;
};

}  // namespace tovra::dongle_sim
