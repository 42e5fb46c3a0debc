#pragma once
// A dongle's update collection, played in-process behind the LinkOpener/UpgradeLink seam with
// the HID library's blocking behaviour: send calls return at once, recv waits for an input
// report up to its timeout, a vanished collection fails opens with NotFound and every call on a
// link opened before with Disconnected. It answers the connect command and the update and version
// packets as the dongle does, reboots after the transfer, keeps the image it received and logs
// every report. Rules inject faults: error indications, silence, malformed or late reports.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tovra/dongle_dfu/frame.hpp"
#include "tovra/dongle_dfu/link.hpp"

namespace tovra::testing {

namespace dfu = tovra::dongle_dfu;
using namespace std::chrono_literals;

// What the responder does when it receives something, instead of or besides its normal answer.
struct DfuRule {
    // `on` for the connect command rather than an opcode.
    static constexpr int CONNECT = 0x100;

    enum class Kind : std::uint8_t {
        Replace,  // answer `reports` instead (nothing else happens)
        Prepend,  // answer `reports`, then the normal answer
        Delay,    // the answer comes `delay` later
        Silence,  // no answer, now or ever after
    };

    int on = CONNECT;
    int occurrence = 1;  // the n-th time it is received (from 1); 0 for every time
    Kind kind = Kind::Replace;
    std::vector<dfu::Report> reports;
    std::chrono::milliseconds delay{0};

    static DfuRule replace(int on, std::vector<dfu::Report> reports, int occurrence = 1) {
        return {on, occurrence, Kind::Replace, std::move(reports), {}};
    }
    static DfuRule prepend(int on, std::vector<dfu::Report> reports, int occurrence = 1) {
        return {on, occurrence, Kind::Prepend, std::move(reports), {}};
    }
    static DfuRule late(int on, std::chrono::milliseconds delay, int occurrence = 1) {
        return {on, occurrence, Kind::Delay, {}, delay};
    }
    static DfuRule silence(int on, int occurrence = 1) {
        return {on, occurrence, Kind::Silence, {}, {}};
    }
};

struct DfuScript {
    dfu::DeviceId id{{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}};
    std::uint8_t connect_status = 0;
    std::uint16_t major = 3;
    std::uint16_t minor = 7;
    std::uint16_t ps_config = 1;
    std::array<std::uint8_t, 8> variant{'M', 'D', '-', 'R', 'A', 'D', '0', '1'};
    // Answered to each SYNC_REQ in turn; past the list, 0 before the first reboot and 3 after.
    std::vector<std::uint8_t> resume_points;
    // How many SYNC_REQs (from the first) are answered with ERROR_WARN_IND "sync id different".
    int sync_id_different = 0;
    // DATA_BYTES_REQ (count, skip) in turn; past the list, `request_size` bytes with no skip.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> requests;
    std::uint32_t request_size = 4096;
    // IS_VALIDATION_DONE_CFM delays answered in turn before TRANSFER_COMPLETE_IND.
    std::vector<std::uint16_t> validation_delays;
    // After TRANSFER_COMPLETE_RES the collection is gone this long.
    std::chrono::milliseconds reboot_gone{60};
    // One open during the reboot succeeds, with a link that is dead already.
    bool back_once_early = false;
    // After COMMIT_CFM: COMPLETE_IND, or the commit outcome (0x25) with this byte.
    std::optional<std::uint8_t> commit_outcome;
    bool answer_abort = true;
    // How long each output report takes to write, as a real USB transfer does.
    std::chrono::microseconds write_latency{0};
    std::vector<DfuRule> rules;
};

struct DfuLogEntry {
    enum class What : std::uint8_t {
        Open,     // ok: a link was given
        Command,  // feature report 3 from the host (ok false: the collection was gone)
        Data,     // output report 5 from the host
        Input,    // input report 6 handed to the host
        Reboot,   // the collection went away
    };
    What what = What::Open;
    bool ok = true;
    dfu::Report bytes;
};

class DfuResponder final : public dfu::LinkOpener {
  public:
    explicit DfuResponder(DfuScript script = {});
    ~DfuResponder() override;

    std::expected<std::unique_ptr<dfu::UpgradeLink>, dfu::LinkError> open(
        const dfu::DeviceId& id) override;

    // Input report 6 carrying the packet.
    static dfu::Report report_of(const dfu::VmuPacket& packet);

    // Queues an input report for the host, due after `after`.
    void inject(dfu::Report report, std::chrono::milliseconds after = 0ms);
    // Unplugs the dongle (links die, opens fail) or plugs it back in.
    void set_present(bool present);
    // The next recv throws, as faulty HID code would.
    void throw_on_next_recv();

    // The image bytes received, by offset.
    std::vector<std::uint8_t> image() const;
    std::vector<DfuLogEntry> log() const;
    // Opcodes of the packets the host wrote, in order.
    std::vector<std::uint8_t> opcodes_from_host() const;
    // Command reports with that command byte; `attempted` counts those sent while gone as well.
    int commands(std::uint8_t command, bool attempted = false) const;
    int reboots() const;
    // The sync id of the last SYNC_REQ.
    std::optional<std::uint32_t> last_sync_id() const;
    // Waits until the log satisfies `pred`; false when `timeout` passed first.
    bool wait_log(const std::function<bool(const std::vector<DfuLogEntry>&)>& pred,
                  std::chrono::milliseconds timeout = 10s) const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace tovra::testing
