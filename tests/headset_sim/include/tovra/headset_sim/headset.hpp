#pragma once
// A simulated headset at the far end of a stream socket: it answers GAIA requests in BR/EDR
// frames from its profile, sends notifications, and can be scripted to refuse, stay silent, drop
// the link, reboot with a new version and split its replies.
//
// A `Device` is one headset that outlives its links; each link (one socket) is served by its own
// thread. Everything is thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tovra/protocol/packet.hpp"
#include "tovra/protocol/records.hpp"

namespace tovra::headset_sim {

using protocol::GaiaPacket;

// What the headset answers.
struct Profile {
    std::string bt_name = "Tovra HQZ70.3";
    std::vector<protocol::FeatureVersion> features;
    std::size_t features_per_page = 0;  // 0: every feature on the first page
    bool endless_pages = false;         // every page says that more follow
    bool answers_legacy = true;         // the legacy API-version request
    std::uint8_t legacy_protocol = 3, legacy_major = 1, legacy_minor = 0;
    std::string app_version = "3.4.0";
    std::string serial = "SN0001";
    std::string variant = "hqz703";
    std::vector<std::uint8_t> battery_types;
    std::uint8_t battery_level = 80;
    std::uint8_t ac_state = 1;  // noise control on
    std::uint8_t modes_count = 3;
    std::uint8_t current_mode = 1;
    std::vector<std::uint8_t> leakthrough_config{1, 5, 2, 0xF6, 3};
    std::uint8_t leakthrough_step = 3;
    bool eq_enabled = true;
    std::vector<std::uint8_t> presets{0, 1, 2, 63};
    std::uint8_t eq_set = 0;
    std::uint8_t band_count = 5;
    std::vector<std::int16_t> band_gains;  // user-set gains in 1/60 dB by band (absent: 0)
    bool multipoint = false;
    std::int8_t prompt_volume = -6, prompt_min = -30, prompt_max = 0;
    std::uint8_t prompt_step = 3;
    std::string name_model = "HQZ70.3";
    std::string name_prefix = "Tovra";
    std::uint8_t name_max_prefix = 16;
    std::uint8_t codec = 2;  // statistics: the codec in use
    // Answered to every features request instead of the pages built from `features`.
    std::optional<std::vector<std::uint8_t>> features_reply;

    // The two supported models, each with every feature their firmware offers.
    static Profile hqz703();
    static Profile hqz40();
};

// How the headset plays its side of a firmware upgrade (feature 6). The exchange state (image,
// resume point, sync id) outlives links, as it does across a real headset's reboot.
struct UpgradeScript {
    std::uint8_t protocol_version = 3;  // in SYNC_CFM
    std::uint32_t busy_answers = 0;     // START_CFM "busy" answers before the start succeeds
    std::uint32_t request_size = 4096;  // image bytes per data request; 0: all that is left
    std::map<std::uint32_t, std::uint32_t> skips;  // at a request from offset: bytes to skip
    std::uint16_t validation_delay_ms = 0;         // answered once to the first validation question
    std::deque<std::uint16_t> warnings;     // ERROR_WARN_IND codes sent instead of data requests
    bool confirm_abort = true;              // answer ABORT_REQ with ABORT_CFM
    std::optional<std::size_t> drop_after;  // drop the link once, after this many image bytes
    bool legacy_form = false;  // VMU packets in the legacy event (0x4003) instead of 0x0C80
    bool chatter = false;      // an unrelated notification before each upgrade message
    std::string new_version = "3.5.0";  // the version after the commit reboot
    int reboot_ms = 50;                 // how long that reboot keeps the headset away
    bool reboot_after_transfer = true;  // false: the headset never comes back
};

// The headset's upgrade partition.
struct UpgradeStore {
    std::vector<std::uint8_t> image;  // bytes received, at their offsets
    std::uint8_t resume_point = 0;
    std::uint32_t sync_id = 0;
    bool operator==(const UpgradeStore&) const = default;
};

// A socketpair whose host-to-headset direction is paced: each host write reaches the headset
// `latency` later (writes stay in flight meanwhile) and at most `bytes_per_second`. Small socket
// buffers make the host's writes wait for the pace.
class Throttle {
  public:
    Throttle(std::uint64_t bytes_per_second, std::chrono::microseconds latency);
    ~Throttle();
    Throttle(const Throttle&) = delete;
    Throttle& operator=(const Throttle&) = delete;
    // The host's end; the caller owns it.
    int take_host_fd();
    // The headset's end, for Device::attach.
    int take_device_fd();

  private:
    struct Inner;
    std::unique_ptr<Inner> inner_;
};

// One received packet, in arrival order.
struct Received {
    GaiaPacket packet;
    std::uint64_t link = 0;  // which link (1 for the first)
};

class Device : public std::enable_shared_from_this<Device> {
  public:
    explicit Device(Profile profile);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Serves one end of a connected stream socket (the device takes ownership of the fd) on a
    // thread of its own; an earlier link still open is dropped first.
    void attach(int fd);
    // Closes the current link as a headset going away would.
    void drop_link();
    // Stops every link thread (also done by the destructor).
    void stop();

    // ---- scripting (takes effect for the next packet) ----
    // Answers the V3 command (id without type bits) with an error carrying this status.
    void refuse(std::uint16_t command, std::uint8_t status);
    // Refuses only the next `times` of this command, then answers it normally again.
    void refuse_times(std::uint16_t command, std::uint8_t status, std::size_t times);
    // Answers the command normally again.
    void allow(std::uint16_t command);
    // Never answers this command (legacy 0x0300 included).
    void ignore(std::uint16_t command);
    void clear_ignored();
    // Answers nothing at all while set.
    void set_silent(bool silent);
    // Drops the link when this command arrives, without answering.
    void drop_on(std::uint16_t command);
    void clear_drop_on(std::uint16_t command);
    // After acknowledging a reset (pairings or factory), the link drops: on by default.
    void set_drop_after_reset(bool on);
    // Writes each reply in two parts, split after `byte` bytes (0: whole).
    void split_replies_at(std::size_t byte);
    // Stops reading the socket (its buffers fill up and the peer's writes stall).
    void stall_reads(bool on);
    // Sends these packets before the answer to the legacy API-version request.
    void before_legacy_answer(std::vector<GaiaPacket> packets);
    // Goes away and comes back after `down_ms` with a new application version; connects during
    // the reboot are refused.
    void reboot(std::string new_version, int down_ms);
    // Refuses (false) or accepts connects; a connector asks this.
    void set_reachable(bool on);
    bool reachable() const;
    // Connects hang instead of failing while set.
    void set_connect_hangs(bool on);
    bool connect_hangs() const;

    // The maximum RX packet size GET_TRANSPORT_INFO answers (0 unless set).
    void set_max_rx(std::uint32_t size);
    void set_upgrade(UpgradeScript script);
    UpgradeStore upgrade_store() const;
    void set_upgrade_store(UpgradeStore store);
    // Upgrade messages in order: "rx 0x13" for a host VMU opcode, "tx 0x14" for the headset's.
    std::vector<std::string> upgrade_trace() const;
    // Waits until the trace has a line equal to `line`, at most `ms`.
    bool wait_upgrade_line(const std::string& line, int ms) const;

    // ---- the far end's view ----
    void notify(std::uint8_t feature, std::uint8_t number, std::vector<std::uint8_t> payload = {});
    void send_raw(std::vector<std::uint8_t> bytes);
    std::vector<Received> received() const;
    // Command ids (V3 with their type bits cleared, legacy as sent) of every packet received.
    std::vector<std::uint16_t> received_commands() const;
    // Raw bytes received on the current link that were not GAIA frames (a lease's traffic).
    std::vector<std::uint8_t> raw_received() const;
    void clear_received();
    // Waits until `count` packets have been received in all, at most `ms`.
    bool wait_received(std::size_t count, int ms) const;
    std::uint64_t links_attached() const;
    // Waits until no link is open, at most `ms` (negative: without limit).
    bool wait_link_closed(int ms) const;
    // Connect attempts seen by connectors (for timing checks).
    void note_connect_attempt();
    std::vector<std::chrono::steady_clock::time_point> connect_attempts() const;
    Profile profile() const;

  private:
    struct Link;
    void serve(std::shared_ptr<Link> link);
    void handle(Link& link, const GaiaPacket& packet);
    std::optional<GaiaPacket> answer_v3(const GaiaPacket& packet, bool& drop_after);
    void write_packet(Link& link, const GaiaPacket& packet, bool may_split);
    void write_bytes(Link& link, const std::vector<std::uint8_t>& bytes);
    std::vector<std::uint8_t> features_page(std::size_t page) const;
    // Plays one upgrade command; answers what to write, and whether to drop or reboot after.
    struct UpgradeAnswer {
        std::vector<GaiaPacket> packets;
        bool drop = false;
        bool reboot = false;
    };
    UpgradeAnswer answer_upgrade(const GaiaPacket& packet);
    GaiaPacket vmu_note(std::uint8_t opcode, std::vector<std::uint8_t> data);
    std::vector<std::uint8_t> next_data_request();

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Profile profile_;
    std::map<std::uint16_t, std::uint8_t> refused_;
    std::map<std::uint16_t, std::size_t> refusals_left_;  // absent: refused until allowed
    std::set<std::uint16_t> ignored_;
    std::set<std::uint16_t> drop_on_;
    std::vector<GaiaPacket> before_legacy_;
    bool silent_ = false;
    bool drop_after_reset_ = true;
    bool stall_ = false;
    bool reachable_ = true;
    bool hangs_ = false;
    std::size_t split_ = 0;
    std::vector<Received> received_;
    std::vector<std::uint8_t> raw_;
    std::vector<std::chrono::steady_clock::time_point> attempts_;
    std::uint64_t links_ = 0;
    std::shared_ptr<Link> current_;
    std::vector<std::shared_ptr<Link>> all_links_;
    std::vector<std::thread> threads_;
    std::thread reboot_thread_;
    std::uint32_t max_rx_ = 0;
    UpgradeScript script_;
    UpgradeStore store_;
    std::vector<std::string> upgrade_trace_;
    std::uint32_t requested_ = 0;    // bytes of the open data request not yet received
    std::uint32_t next_offset_ = 0;  // where the next data request starts
    std::size_t link_bytes_ = 0;     // image bytes received on the current link
    bool validation_told_ = false;
};

}  // namespace tovra::headset_sim
