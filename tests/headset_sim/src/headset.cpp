/*
 * Runs the simulated headset over stream sockets. Each `attach` starts a thread that reads bytes,
 * rebuilds GAIA packets with `GaiaReader`, records them, and passes each to `handle`. `handle`
 * first applies the scripted behaviour (drop, silence, ignore, refusals). It then answers legacy,
 * feature-page, upgrade or plain V3 requests through `answer_v3` and `answer_upgrade`, and writes
 * BR/EDR frames with `write_packet`. One `mutex_` guards all shared state, and `changed_` wakes
 * waiters when packets, links or the stall flag change. Each link's `write_mutex` keeps frames
 * from different threads from interleaving. `Throttle` sits between host and headset and paces the
 * host's writes with three relay threads.
 */
#include "tovra/headset_sim/headset.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "tovra/protocol/frame.hpp"
#include "tovra/protocol/requests.hpp"
#include "tovra/protocol/upgrade.hpp"

namespace tovra::headset_sim {

namespace proto = tovra::protocol;
namespace vmu = tovra::protocol::vmu;

namespace {

// Only the string's bytes, with no length prefix or terminator.
std::vector<std::uint8_t> text(const std::string& s) {
    return {s.begin(), s.end()};
}

// Keeps the feature and number of a V3 id and swaps in the given type. With `PacketType::command`
// it normalises an incoming id by clearing its type bits; with response or error it builds the
// reply's id.
std::uint16_t response_id(std::uint16_t command, proto::PacketType type) {
    return proto::v3_command_id(proto::v3_feature(command), type, proto::v3_number(command));
}

}  // namespace

// The two models differ only in the version of feature 31, the battery types, the names and the
// application version.
Profile Profile::hqz703() {
    Profile p;
    p.bt_name = "Tovra HQZ70.3";
    p.features = {{0, 1}, {5, 1}, {7, 1}, {8, 1}, {12, 1}, {13, 1}, {31, 3}};
    p.battery_types = {0, 1};
    p.app_version = "3.4.0";
    p.variant = "hqz703";
    p.name_model = "HQZ70.3";
    return p;
}

Profile Profile::hqz40() {
    Profile p;
    p.bt_name = "Tovra HQZ40";
    p.features = {{0, 1}, {5, 1}, {7, 1}, {8, 1}, {12, 1}, {13, 1}, {31, 2}};
    p.battery_types = {0};
    p.app_version = "2.22.1";
    p.variant = "hqz40";
    p.name_model = "HQZ40";
    return p;
}

// One socket's state. `page` lives here, so feature paging is per link. Only the link's own
// `serve` thread closes `fd`; other threads only shut it down.
struct Device::Link {
    int fd = -1;
    std::uint64_t id = 0;
    std::mutex write_mutex;
    std::size_t page = 0;  // the next supported-features page
    bool closed = false;   // guarded by Device::mutex_
};

Device::Device(Profile profile) : profile_(std::move(profile)) {}

Device::~Device() {
    stop();
}

// The previous link is dropped before the new one is counted, so ids run 1, 2, 3… `link_bytes_` is
// reset so an upgrade script's `drop_after` counts per link. `raw_` is cleared because it holds
// only the current link's bytes. The thread is recorded under the lock so `stop` always finds it.
void Device::attach(int fd) {
    drop_link();
    auto link = std::make_shared<Link>();
    link->fd = fd;
    {
        std::lock_guard lock(mutex_);
        link->id = ++links_;
        current_ = link;
        link_bytes_ = 0;
        all_links_.push_back(link);
        raw_.clear();
        threads_.emplace_back([this, link] { serve(link); });
    }
    changed_.notify_all();
}

// `shutdown` rather than `close`: the serve thread's blocked read returns 0, so that thread leaves
// its loop and closes the fd itself. Threads still holding the link then write to a shut-down
// socket and fail, instead of to a closed fd.
void Device::drop_link() {
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(mutex_);
        link = std::move(current_);
        current_.reset();
        if (link) {
            link->closed = true;
        }
    }
    if (link) {
        ::shutdown(link->fd, SHUT_RDWR);
    }
    changed_.notify_all();
}

// Every link still open gets shut down, including ones replaced by a later attach whose threads
// are still running.
void Device::stop() {
    drop_link();
    std::vector<std::thread> threads;
    std::thread reboot;
    {
        std::lock_guard lock(mutex_);
        for (auto& link : all_links_) {
            if (!link->closed) {
                link->closed = true;
                ::shutdown(link->fd, SHUT_RDWR);  // also frees a thread stuck in a write
            }
        }
        all_links_.clear();
        threads.swap(threads_);
        reboot = std::move(reboot_thread_);
    }
    // Joins happen outside `mutex_`, because each serve thread and the reboot thread take `mutex_`
    // before they finish; joining under the lock would deadlock.
    for (auto& t : threads) {
        if (t.joinable()) {
            t.join();
        }
    }
    if (reboot.joinable()) {
        reboot.join();
    }
}

// Reads, parses and answers on the same thread. While `handle` writes or sleeps, nothing more is
// read from this link.
void Device::serve(std::shared_ptr<Link> link) {
    proto::GaiaReader reader;
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // While `stall_` is set, nothing is read, so the socket buffers fill and the peer's
            // writes block. The predicate also wakes on `closed`, so a stalled link can still be
            // dropped.
            changed_.wait(lock, [&] { return !stall_ || link->closed; });
            if (link->closed) {
                break;
            }
        }
        ssize_t n = ::read(link->fd, buf.data(), buf.size());
        // EINTR is retried; end of stream or any other error ends the link.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        std::span<const std::uint8_t> bytes(buf.data(), static_cast<std::size_t>(n));
        {
            std::lock_guard lock(mutex_);
            // Every byte read is kept, framed or not, before the reader consumes it.
            raw_.insert(raw_.end(), bytes.begin(), bytes.end());
        }
        reader.push(bytes);
        while (auto packet = reader.next()) {
            {
                std::lock_guard lock(mutex_);
                // The packet is recorded and waiters are woken before it is answered, so
                // `wait_received` can return before the reply is written.
                received_.push_back(Received{*packet, link->id});
            }
            changed_.notify_all();
            handle(*link, *packet);
        }
    }
    {
        std::lock_guard lock(mutex_);
        link->closed = true;
        // A newer `attach` may already have replaced `current_`; only this link's own entry is
        // cleared.
        if (current_ == link) {
            current_.reset();
        }
    }
    ::close(link->fd);
    changed_.notify_all();
}

// Loops over partial sends. MSG_NOSIGNAL makes a closed peer return an error instead of raising
// SIGPIPE. On an error, the rest of the bytes is dropped silently.
void Device::write_bytes(Link& link, const std::vector<std::uint8_t>& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(link.fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        off += static_cast<std::size_t>(n);
    }
}

// The split setting is read under `mutex_`, then `write_mutex` is held across both parts, so no
// other frame can land between them. Example: `split_` 3 and a 10-byte frame send 3 bytes, pause 2
// ms, then send 7. A split of 0, or one at or past the frame size, sends the frame whole.
void Device::write_packet(Link& link, const GaiaPacket& packet, bool may_split) {
    auto frame = proto::encode_bredr(packet, false);
    std::size_t split = 0;
    {
        std::lock_guard lock(mutex_);
        split = may_split ? split_ : 0;
    }
    std::lock_guard lock(link.write_mutex);
    if (split > 0 && split < frame.size()) {
        write_bytes(link, std::vector<std::uint8_t>(
                              frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(split)));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        write_bytes(link, std::vector<std::uint8_t>(
                              frame.begin() + static_cast<std::ptrdiff_t>(split), frame.end()));
    } else {
        write_bytes(link, frame);
    }
}

// Called with `mutex_` held. Layout: a more-follows byte, then id/version pairs. Example with 7
// features and 3 per page: page 0 gives 0..3 with more 1, page 1 gives 3..6 with more 1, page 2
// gives 6..7 with more 0, and page 3 gives no pairs and more 0 unless `endless_pages`. A
// `features_reply` is returned whatever the page.
std::vector<std::uint8_t> Device::features_page(std::size_t page) const {
    if (profile_.features_reply) {
        return *profile_.features_reply;
    }
    const auto& all = profile_.features;
    // A per-page value of 0 puts everything on page 0. The floor of 1 keeps an empty list from
    // making every page start at 0.
    std::size_t per = profile_.features_per_page ? profile_.features_per_page
                                                 : std::max<std::size_t>(all.size(), 1);
    std::size_t from = std::min(all.size(), page * per);
    std::size_t to = std::min(all.size(), from + per);
    bool more = profile_.endless_pages || to < all.size();
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(more ? 1 : 0)};
    for (std::size_t i = from; i < to; ++i) {
        out.push_back(all[i].id);
        out.push_back(all[i].version);
    }
    return out;
}

namespace {
// The name as GET_NAME and the rename notification carry it: limit, model, prefix.
std::vector<std::uint8_t> name_record(const Profile& p) {
    // Example: limit 16, model "HQZ40", prefix "Tovra" give 16, 5, the five model bytes, 5, the
    // five prefix bytes: 13 bytes. Lengths are cut to 8 bits.
    std::vector<std::uint8_t> out{p.name_max_prefix,
                                  static_cast<std::uint8_t>(p.name_model.size())};
    out.insert(out.end(), p.name_model.begin(), p.name_model.end());
    out.push_back(static_cast<std::uint8_t>(p.name_prefix.size()));
    out.insert(out.end(), p.name_prefix.begin(), p.name_prefix.end());
    return out;
}
}  // namespace

void Device::handle(Link& link, const GaiaPacket& packet) {
    // V3 ids are normalised with their type bits cleared, so scripting keys match what
    // `received_commands` reports. Legacy ids are used as sent.
    std::uint16_t command = packet.vendor_id == proto::VENDOR_V3
                                ? response_id(packet.command_id, proto::PacketType::command)
                                : packet.command_id;
    std::vector<GaiaPacket> before;
    bool drop = false;
    bool answer_legacy = false;
    {
        std::lock_guard lock(mutex_);
        // `drop_on` is checked first, so it wins over silence and `ignore`.
        if (drop_on_.contains(command)) {
            drop = true;
        } else if (silent_ || ignored_.contains(command)) {
            return;
        }
        // The legacy API-version request is the only legacy packet answered; any other legacy
        // packet gets no reply.
        if (packet.vendor_id == proto::VENDOR_LEGACY && command == proto::LEGACY_GET_API_VERSION) {
            answer_legacy = profile_.answers_legacy;
            before = before_legacy_;
        }
    }
    if (drop) {
        drop_link();
        return;
    }
    if (packet.vendor_id != proto::VENDOR_V3) {
        if (!answer_legacy) {
            return;
        }
        // Packets queued before the legacy answer are never split; only the acknowledgement
        // follows the split setting.
        for (const auto& p : before) {
            write_packet(link, p, false);
        }
        Profile p = profile();
        // The acknowledgement's payload is a 0 byte, then the profile's legacy protocol, major and
        // minor.
        write_packet(link,
                     GaiaPacket{{0, p.legacy_protocol, p.legacy_major, p.legacy_minor},
                                proto::VENDOR_LEGACY,
                                proto::LEGACY_GET_API_VERSION_ACK},
                     true);
        return;
    }
    if (command == proto::command::GET_SUPPORTED_FEATURES) {
        // The first-page request restarts paging; NEXT then moves on page by page.
        link.page = 0;
    }
    bool drop_after = false;
    std::optional<GaiaPacket> reply;
    {
        std::lock_guard lock(mutex_);
        // A refusal applies to any V3 command, upgrade commands included, because the later
        // branches only run when no reply is set yet.
        if (auto it = refused_.find(command); it != refused_.end()) {
            reply = GaiaPacket{
                {it->second}, proto::VENDOR_V3, response_id(command, proto::PacketType::error)};
            // A counted refusal is used up on its last use. Example: `refuse_times(c, s, 2)`
            // refuses two requests, and the third is answered normally.
            if (auto left = refusals_left_.find(command);
                left != refusals_left_.end() && --left->second == 0) {
                refusals_left_.erase(left);
                refused_.erase(it);
            }
        }
    }
    // Upgrade commands write all their packets here and never reach `answer_v3`.
    if (!reply && (command == vmu::UPGRADE_CONNECT || command == vmu::UPGRADE_DISCONNECT ||
                   command == vmu::UPGRADE_CONTROL)) {
        auto answer = answer_upgrade(packet);
        for (const auto& p : answer.packets) {
            write_packet(link, p, true);
        }
        // A commit reboot either comes back with the scripted version after `reboot_ms`, or makes
        // the headset unreachable and drops the link for good.
        if (answer.reboot) {
            UpgradeScript script;
            {
                std::lock_guard lock(mutex_);
                script = script_;
            }
            if (script.reboot_after_transfer) {
                reboot(script.new_version, script.reboot_ms);
            } else {
                set_reachable(false);
                drop_link();
            }
        } else if (answer.drop) {
            drop_link();
        }
        return;
    }
    if (!reply) {
        if (command == proto::command::GET_SUPPORTED_FEATURES ||
            command == proto::command::GET_SUPPORTED_FEATURES_NEXT) {
            std::lock_guard lock(mutex_);
            reply = proto::v3_packet(response_id(command, proto::PacketType::response),
                                     features_page(link.page++));
        } else {
            reply = answer_v3(packet, drop_after);
        }
    }
    write_packet(link, *reply, true);
    // Only a successful rename is followed by the notification; a refused one is not. The flag
    // byte is 1 when the requested prefix fits the limit. The name record is read after
    // `answer_v3` has applied the rename.
    if (command == proto::command::SET_NAME &&
        reply->command_id == response_id(command, proto::PacketType::response)) {
        // The outcome of a rename follows its answer as a notification, with the name it kept.
        std::vector<std::uint8_t> note{
            static_cast<std::uint8_t>(packet.payload.size() <= profile().name_max_prefix)};
        const auto name = name_record(profile());
        note.insert(note.end(), name.begin(), name.end());
        write_packet(
            link,
            proto::v3_packet(proto::v3_command_id(proto::v3_feature(proto::command::SET_NAME),
                                                  proto::PacketType::notification, 5),
                             std::move(note)),
            true);
    }
    // The 5 ms pause gives the reset's answer time to leave before the link goes.
    if (drop_after) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        drop_link();
    }
}

// Holds `mutex_` throughout and edits `profile_` in place for SET commands. SET commands answer
// with an empty payload, even when their input is too short or malformed and is ignored. Any
// command not listed gets an error with `command_not_supported`.
std::optional<GaiaPacket> Device::answer_v3(const GaiaPacket& packet, bool& drop_after) {
    namespace c = proto::command;
    std::lock_guard lock(mutex_);
    Profile& p = profile_;
    std::uint16_t command = response_id(packet.command_id, proto::PacketType::command);
    const auto& in = packet.payload;
    std::vector<std::uint8_t> out;
    bool known = true;
    switch (command) {
        case c::GET_SERIAL_NUMBER:
            out = text(p.serial);
            break;
        case c::GET_VARIANT:
            out = text(p.variant);
            break;
        case c::GET_APPLICATION_VERSION:
            out = text(p.app_version);
            break;
        case c::REGISTER_NOTIFICATION:
            out = in;
            break;
        case c::SET_TRANSPORT_PARAMETER:
        case c::GET_TRANSPORT_INFO: {
            // A missing key counts as key 0. Key 7 answers 4, key 3 of GET answers `max_rx_`, and
            // anything else answers 0. The value is 4 bytes big-endian: key 3 with max RX 1024
            // gives {3, 0, 0, 4, 0}.
            std::uint8_t key = in.empty() ? 0 : in[0];
            std::uint32_t value = key == 7 ? 4 : 0;
            if (command == c::GET_TRANSPORT_INFO && key == 3) {
                value = max_rx_;
            }
            out = {key, static_cast<std::uint8_t>(value >> 24),
                   static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
                   static_cast<std::uint8_t>(value)};
            break;
        }
        case c::GET_SUPPORTED_BATTERIES:
            out = p.battery_types;
            break;
        case c::GET_BATTERY_LEVELS:
            // Each requested battery type is paired with the same single level.
            for (auto t : in) {
                out.push_back(t);
                out.push_back(p.battery_level);
            }
            break;
        case c::GET_AC_STATE:
            out = {1, p.ac_state};
            break;
        case c::SET_AC_STATE:
            // Only the second byte is taken, matching GET's two-byte form.
            if (in.size() >= 2) {
                p.ac_state = in[1];
            }
            break;
        case c::GET_MODES_COUNT:
            out = {p.modes_count};
            break;
        case c::GET_CURRENT_MODE:
            out = {p.current_mode, 1, 0, 0};
            break;
        case c::SET_MODE:
            if (!in.empty()) {
                p.current_mode = in[0];
            }
            break;
        case c::GET_LEAKTHROUGH_GAIN_CONFIGURATION:
            out = p.leakthrough_config;
            break;
        case c::GET_LEAKTHROUGH_GAIN_STEP:
            out = {1, p.leakthrough_step};
            break;
        case c::SET_LEAKTHROUGH_GAIN_STEP:
            if (!in.empty()) {
                p.leakthrough_step = in[0];
            }
            break;
        case c::GET_EQ_STATE:
            out = {static_cast<std::uint8_t>(p.eq_enabled ? 1 : 0)};
            break;
        case c::GET_AVAILABLE_PRESETS:
            out = {static_cast<std::uint8_t>(p.presets.size())};
            out.insert(out.end(), p.presets.begin(), p.presets.end());
            break;
        case c::GET_EQ_SET:
            out = {p.eq_set};
            break;
        case c::SET_EQ_SET:
            if (!in.empty()) {
                p.eq_set = in[0];
            }
            break;
        case c::GET_USER_SET_NUMBER_OF_BANDS:
            out = {p.band_count};
            break;
        case c::GET_USER_SET_CONFIGURATION: {
            // Fewer than two input bytes mean band 0 alone. Each band takes 7 bytes: frequency,
            // two fixed bytes, 1, gain; the numbers are big-endian. The frequency is 100 shifted
            // by the band modulo 8: band 3 gives 800 and band 9 gives 200. Gains never set read as
            // 0. A first band after the last gives no bands.
            std::uint8_t first = in.size() >= 2 ? in[0] : 0;
            std::uint8_t last = in.size() >= 2 ? in[1] : 0;
            out = {first, last};
            for (unsigned b = first; b <= last; ++b) {
                std::uint16_t freq = static_cast<std::uint16_t>(100u << (b % 8));
                const auto gain =
                    static_cast<std::uint16_t>(b < p.band_gains.size() ? p.band_gains[b] : 0);
                out.insert(out.end(),
                           {static_cast<std::uint8_t>(freq >> 8), static_cast<std::uint8_t>(freq),
                            0x10, 0x00, 1, static_cast<std::uint8_t>(gain >> 8),
                            static_cast<std::uint8_t>(gain)});
            }
            break;
        }
        case c::SET_USER_SET_GAINS:
            // first band, last band, then one big-endian gain per band
            if (in.size() >= 2 && in[1] >= in[0] && in.size() == 2 + 2u * (in[1] - in[0] + 1u)) {
                if (p.band_gains.size() <= in[1]) {
                    p.band_gains.resize(in[1] + 1u, 0);
                }
                for (unsigned b = in[0]; b <= in[1]; ++b) {
                    const std::size_t at = 2 + 2 * (b - in[0]);
                    p.band_gains[b] = static_cast<std::int16_t>((in[at] << 8) | in[at + 1]);
                }
            }
            break;
        case c::SET_MULTIPOINT:
        case c::SET_PROMPT_VOLUME:
        case c::BROADCAST_SCAN_START:
        case c::BROADCAST_SCAN_STOP:
        case c::BROADCAST_JOIN:
        case c::BROADCAST_SET_CODE:
        case c::BROADCAST_LEAVE:
            break;
        case c::SET_NAME:
            // A headset keeps the new prefix, within its limit, and advertises it from then on.
            if (in.size() <= p.name_max_prefix) {
                p.name_prefix.assign(in.begin(), in.end());
                p.bt_name =
                    p.name_prefix.empty() ? p.name_model : p.name_prefix + " " + p.name_model;
            }
            break;
        case c::GET_ALL_STATISTICS_IN_CATEGORY: {
            // The category comes from two big-endian bytes and is 1 when they are missing. The
            // codec is the last byte of the fixed reply.
            std::uint16_t category =
                in.size() >= 2 ? static_cast<std::uint16_t>((in[0] << 8) | in[1]) : 1;
            out = {0,
                   static_cast<std::uint8_t>(category >> 8),
                   static_cast<std::uint8_t>(category),
                   1,
                   0,
                   1,
                   p.codec};
            break;
        }
        case c::GET_PROMPT_VOLUME:
            // Signed values are sent as their byte patterns: -6 goes out as 0xFA.
            out = {static_cast<std::uint8_t>(p.prompt_min), static_cast<std::uint8_t>(p.prompt_max),
                   p.prompt_step, static_cast<std::uint8_t>(p.prompt_volume)};
            break;
        case c::BROADCAST_GET_STATE:
            out = {1};
            break;
        case c::BROADCAST_GET_INFO:
            out = std::vector<std::uint8_t>(14, 0);
            break;
        case c::GET_NAME: {
            out = name_record(p);
            break;
        }
        case c::RESET_PAIRINGS:
        case c::FACTORY_RESET:
            // Only flags the drop; `handle` performs it after the answer is written.
            drop_after = drop_after_reset_;
            break;
        default:
            known = false;
            break;
    }
    if (!known) {
        return GaiaPacket{{proto::V3Status::command_not_supported},
                          proto::VENDOR_V3,
                          response_id(command, proto::PacketType::error)};
    }
    return proto::v3_packet(response_id(command, proto::PacketType::response), std::move(out));
}

namespace {

// Example: ("rx", 0x13) gives "rx 0x13". The digits are always two and lowercase, which is the
// form `wait_upgrade_line` compares against.
std::string opcode_line(const char* dir, std::uint8_t opcode) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string line = dir;
    line += " 0x";
    line += digits[opcode >> 4];
    line += digits[opcode & 15];
    return line;
}

// Most significant byte first: value 4096 with 4 bytes gives 00 00 10 00.
void put_be(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

}  // namespace

// Caller holds `mutex_`. Each outgoing message is traced as "tx". The legacy form puts the VMU
// event byte in front and sends under the legacy vendor.
GaiaPacket Device::vmu_note(std::uint8_t opcode, std::vector<std::uint8_t> data) {
    upgrade_trace_.push_back(opcode_line("tx", opcode));
    auto bytes = vmu::VmuPacket{opcode, std::move(data)}.encode();
    if (script_.legacy_form) {
        bytes.insert(bytes.begin(), vmu::VMU_PACKET_EVENT);
        return GaiaPacket{std::move(bytes), proto::VENDOR_LEGACY, vmu::LEGACY_EVENT_NOTIFICATION};
    }
    return proto::v3_packet(vmu::UPGRADE_DATA_NOTIFICATION, std::move(bytes));
}

// DATA_BYTES_REQ for the next stretch: a scripted skip, or one past what an earlier link already
// stored, moves the host on.
std::vector<std::uint8_t> Device::next_data_request() {
    // Stored bytes beyond the offset take precedence over a scripted skip there. Example: 10000
    // bytes stored by an earlier link and offset 0 give skip 10000, so the host resumes at 10000.
    // The payload is the request size, then the skip, each 4 bytes big-endian.
    std::uint32_t skip = 0;
    if (next_offset_ < store_.image.size()) {
        skip = static_cast<std::uint32_t>(store_.image.size()) - next_offset_;
    } else if (auto it = script_.skips.find(next_offset_); it != script_.skips.end()) {
        skip = it->second;
    }
    next_offset_ += skip;
    // The countdown the DATA case uses to know when to ask again.
    requested_ = script_.request_size;
    std::vector<std::uint8_t> data;
    put_be(data, script_.request_size, 4);
    put_be(data, skip, 4);
    return data;
}

// Holds `mutex_` throughout. Every upgrade command gets an empty response first; only
// UPGRADE_CONTROL carries a VMU message, and a payload that does not decode gets just that
// response. The resume point moves 1 after the last data, 2 at transfer complete, 3 when the
// commit reboot is accepted, 4 once in progress, and 0 after the commit.
Device::UpgradeAnswer Device::answer_upgrade(const GaiaPacket& packet) {
    std::lock_guard lock(mutex_);
    UpgradeAnswer answer;
    const std::uint16_t command = response_id(packet.command_id, proto::PacketType::command);
    answer.packets.push_back(
        proto::v3_packet(response_id(command, proto::PacketType::response), {}));
    if (command != vmu::UPGRADE_CONTROL) {
        return answer;
    }
    auto message = vmu::VmuPacket::decode(packet.payload);
    if (!message) {
        return answer;
    }
    upgrade_trace_.push_back(opcode_line("rx", message->opcode));
    const auto& d = message->data;
    auto& out = answer.packets;
    auto tell = [&](std::uint8_t opcode, std::vector<std::uint8_t> data = {}) {
        // With chatter on, each VMU message is preceded by a notification on feature 5, number 0,
        // with payload {0}.
        if (script_.chatter) {
            out.push_back(
                proto::v3_packet(proto::v3_command_id(5, proto::PacketType::notification, 0), {0}));
        }
        out.push_back(vmu_note(opcode, std::move(data)));
    };
    namespace op = vmu::opcode;
    switch (message->opcode) {
        case op::SYNC_REQ: {
            std::uint32_t id = 0;
            // The id is little-endian from up to 4 bytes: {0x78,0x56,0x34,0x12} gives 0x12345678.
            // A shorter payload leaves the high bytes 0. The reply echoes it in the same order
            // after the resume point.
            for (std::size_t i = 0; i < 4 && i < d.size(); ++i) {
                id |= std::uint32_t{d[i]} << (8 * i);
            }
            // Another image than the one half stored: start over.
            if (id != store_.sync_id) {
                store_ = UpgradeStore{};
            }
            store_.sync_id = id;
            std::vector<std::uint8_t> data{store_.resume_point};
            for (int i = 0; i < 4; ++i) {
                data.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
            }
            data.push_back(script_.protocol_version);
            tell(op::SYNC_CFM, std::move(data));
            break;
        }
        case op::START_REQ:
            // The scripted count goes down by one for each busy answer (first byte 9); afterwards
            // the start answers 0.
            if (script_.busy_answers > 0) {
                --script_.busy_answers;
                tell(op::START_CFM, {9, 0, 0});
            } else {
                tell(op::START_CFM, {0, 0, 0});
            }
            break;
        case op::START_DATA_REQ:
            // Each data start counts from offset 0; `next_data_request` then skips what is already
            // stored. A queued warning takes that start's place, one warning per start.
            next_offset_ = 0;
            if (!script_.warnings.empty()) {
                const std::uint16_t code = script_.warnings.front();
                script_.warnings.pop_front();
                tell(op::ERROR_WARN_IND,
                     {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)});
            } else {
                tell(op::DATA_BYTES_REQ, next_data_request());
            }
            break;
        case op::DATA: {
            if (d.empty()) {
                break;
            }
            // The first byte flags the last packet; the rest lands at `next_offset_`, and the
            // image grows to fit.
            const bool last = d[0] == 1;
            const std::size_t n = d.size() - 1;
            if (store_.image.size() < next_offset_ + n) {
                store_.image.resize(next_offset_ + n);
            }
            std::copy(d.begin() + 1, d.end(),
                      store_.image.begin() + static_cast<std::ptrdiff_t>(next_offset_));
            next_offset_ += static_cast<std::uint32_t>(n);
            link_bytes_ += n;
            // One-shot: the bytes are already stored, then every reply, even the acknowledgement,
            // is discarded and the link drops.
            if (script_.drop_after && link_bytes_ >= *script_.drop_after) {
                script_.drop_after.reset();
                answer.drop = true;
                answer.packets.clear();
                break;
            }
            if (last) {
                store_.resume_point = 1;
                requested_ = 0;
            } else if (requested_ > 0) {
                requested_ -= std::min<std::uint32_t>(requested_, static_cast<std::uint32_t>(n));
                if (requested_ == 0) {
                    tell(op::DATA_BYTES_REQ, next_data_request());
                }
            }
            break;
        }
        case op::IS_VALIDATION_DONE_REQ:
            // `validation_told_` is only ever set, so the delay is answered once for the device's
            // lifetime; later questions complete the transfer.
            if (script_.validation_delay_ms > 0 && !validation_told_) {
                validation_told_ = true;
                tell(op::IS_VALIDATION_DONE_CFM,
                     {static_cast<std::uint8_t>(script_.validation_delay_ms >> 8),
                      static_cast<std::uint8_t>(script_.validation_delay_ms)});
            } else {
                store_.resume_point = 2;
                tell(op::TRANSFER_COMPLETE_IND);
            }
            break;
        case op::TRANSFER_COMPLETE_RES:
            // Only a first byte of 0 accepts the transfer; anything else leaves the state as it
            // is.
            if (!d.empty() && d[0] == 0) {
                store_.resume_point = 3;
                answer.reboot = true;
            }
            break;
        case op::IN_PROGRESS_RES:
            store_.resume_point = 4;
            tell(op::COMMIT_REQ);
            break;
        case op::COMMIT_CFM:
            if (!d.empty() && d[0] == 0) {
                store_.resume_point = 0;
                tell(op::COMPLETE_IND);
            }
            break;
        case op::ABORT_REQ:
            // The store is wiped except the sync id, so a later sync with the same id resumes from
            // point 0 with no image.
            if (script_.confirm_abort) {
                const auto sync = store_.sync_id;
                store_ = UpgradeStore{};
                store_.sync_id = sync;
                tell(op::ABORT_CFM);
            }
            break;
        default:
            break;
    }
    return answer;
}

void Device::set_max_rx(std::uint32_t size) {
    std::lock_guard lock(mutex_);
    max_rx_ = size;
}

void Device::set_upgrade(UpgradeScript script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

UpgradeStore Device::upgrade_store() const {
    std::lock_guard lock(mutex_);
    return store_;
}

void Device::set_upgrade_store(UpgradeStore store) {
    std::lock_guard lock(mutex_);
    store_ = std::move(store);
}

std::vector<std::string> Device::upgrade_trace() const {
    std::lock_guard lock(mutex_);
    return upgrade_trace_;
}

bool Device::wait_upgrade_line(const std::string& line, int ms) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        return std::find(upgrade_trace_.begin(), upgrade_trace_.end(), line) !=
               upgrade_trace_.end();
    });
}

// A plain refusal drops any remaining count, so it lasts until `allow`.
void Device::refuse(std::uint16_t command, std::uint8_t status) {
    std::lock_guard lock(mutex_);
    refused_[command] = status;
    refusals_left_.erase(command);
}

void Device::refuse_times(std::uint16_t command, std::uint8_t status, std::size_t times) {
    std::lock_guard lock(mutex_);
    // A count of 0 works like `allow`.
    if (times == 0) {
        refused_.erase(command);
        refusals_left_.erase(command);
        return;
    }
    refused_[command] = status;
    refusals_left_[command] = times;
}

void Device::allow(std::uint16_t command) {
    std::lock_guard lock(mutex_);
    refused_.erase(command);
    refusals_left_.erase(command);
}

void Device::ignore(std::uint16_t command) {
    std::lock_guard lock(mutex_);
    ignored_.insert(command);
}

void Device::clear_ignored() {
    std::lock_guard lock(mutex_);
    ignored_.clear();
}

void Device::set_silent(bool silent) {
    std::lock_guard lock(mutex_);
    silent_ = silent;
}

void Device::drop_on(std::uint16_t command) {
    std::lock_guard lock(mutex_);
    drop_on_.insert(command);
}

void Device::clear_drop_on(std::uint16_t command) {
    std::lock_guard lock(mutex_);
    drop_on_.erase(command);
}

void Device::set_drop_after_reset(bool on) {
    std::lock_guard lock(mutex_);
    drop_after_reset_ = on;
}

void Device::split_replies_at(std::size_t byte) {
    std::lock_guard lock(mutex_);
    split_ = byte;
}

// The serve threads wait on `changed_` while stalled, so they must be woken to see the change.
void Device::stall_reads(bool on) {
    {
        std::lock_guard lock(mutex_);
        stall_ = on;
    }
    changed_.notify_all();
}

void Device::before_legacy_answer(std::vector<GaiaPacket> packets) {
    std::lock_guard lock(mutex_);
    before_legacy_ = std::move(packets);
}

// Unreachable first, so connects are refused from the moment the reboot begins.
void Device::reboot(std::string new_version, int down_ms) {
    {
        std::lock_guard lock(mutex_);
        reachable_ = false;
    }
    std::thread old;
    {
        std::lock_guard lock(mutex_);
        // A previous reboot thread is joined outside the lock, because it takes `mutex_` when it
        // wakes.
        old = std::move(reboot_thread_);
    }
    if (old.joinable()) {
        old.join();
    }
    {
        // Started before the link drops, so whoever sees the drop also finds the reboot.
        std::lock_guard lock(mutex_);
        reboot_thread_ = std::thread([this, version = std::move(new_version), down_ms] {
            // Restores the version and reachability together under `mutex_`, so a reconnect after
            // the reboot sees the new version.
            std::this_thread::sleep_for(std::chrono::milliseconds(down_ms));
            std::lock_guard inner(mutex_);
            profile_.app_version = version;
            reachable_ = true;
        });
    }
    drop_link();
}

void Device::set_reachable(bool on) {
    std::lock_guard lock(mutex_);
    reachable_ = on;
}

bool Device::reachable() const {
    std::lock_guard lock(mutex_);
    return reachable_;
}

void Device::set_connect_hangs(bool on) {
    std::lock_guard lock(mutex_);
    hangs_ = on;
}

bool Device::connect_hangs() const {
    std::lock_guard lock(mutex_);
    return hangs_;
}

// With no current link, the notification is simply not sent. It follows the split setting like any
// reply.
void Device::notify(std::uint8_t feature, std::uint8_t number, std::vector<std::uint8_t> payload) {
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(mutex_);
        link = current_;
    }
    if (link) {
        write_packet(
            *link,
            proto::v3_packet(proto::v3_command_id(feature, proto::PacketType::notification, number),
                             std::move(payload)),
            true);
    }
}

// Bytes go out unframed and never split, under the link's write lock so they do not cut into a
// frame.
void Device::send_raw(std::vector<std::uint8_t> bytes) {
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(mutex_);
        link = current_;
    }
    if (link) {
        std::lock_guard lock(link->write_mutex);
        write_bytes(*link, bytes);
    }
}

std::vector<Received> Device::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<std::uint16_t> Device::received_commands() const {
    std::vector<std::uint16_t> out;
    // Works on a copy taken under the lock, and normalises ids the same way `handle` does.
    for (const auto& r : received()) {
        out.push_back(r.packet.vendor_id == proto::VENDOR_V3
                          ? response_id(r.packet.command_id, proto::PacketType::command)
                          : r.packet.command_id);
    }
    return out;
}

std::vector<std::uint8_t> Device::raw_received() const {
    std::lock_guard lock(mutex_);
    return raw_;
}

void Device::clear_received() {
    std::lock_guard lock(mutex_);
    // Raw bytes are cleared with the packets.
    received_.clear();
    raw_.clear();
}

bool Device::wait_received(std::size_t count, int ms) const {
    std::unique_lock lock(mutex_);
    // Counts packets from every link since the last clear.
    return changed_.wait_for(lock, std::chrono::milliseconds(ms),
                             [&] { return received_.size() >= count; });
}

std::uint64_t Device::links_attached() const {
    std::lock_guard lock(mutex_);
    return links_;
}

bool Device::wait_link_closed(int ms) const {
    std::unique_lock lock(mutex_);
    // Also true before any link was attached.
    auto closed = [&] { return current_ == nullptr; };
    if (ms < 0) {
        changed_.wait(lock, closed);
        return true;
    }
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), closed);
}

void Device::note_connect_attempt() {
    std::lock_guard lock(mutex_);
    attempts_.push_back(std::chrono::steady_clock::now());
}

std::vector<std::chrono::steady_clock::time_point> Device::connect_attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
}

Profile Device::profile() const {
    std::lock_guard lock(mutex_);
    return profile_;
}

}  // namespace tovra::headset_sim

namespace tovra::headset_sim {

// Topology: the host's end pairs with `near` (small buffers), and `far` pairs with the headset's
// end. `take` queues what the host writes, `deliver` sends it on to `far` with delay and rate, and
// `back` copies the headset's answers to `near` unpaced.
struct Throttle::Inner {
    struct Piece {
        std::chrono::steady_clock::time_point due;
        std::vector<std::uint8_t> bytes;
    };

    std::uint64_t rate = 0;
    std::chrono::microseconds latency{};
    // Example: 1,000,000 B/s and 20,000 µs give 20,000 + 32,768 = 52,768 bytes.
    std::size_t cap = 0;  // bytes in flight at most: the bandwidth-delay product and a buffer
    int host_end = -1, device_end = -1;  // handed out
    int near = -1;                       // the relay's end towards the host
    int far = -1;                        // the relay's end towards the headset
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Piece> flight;
    std::size_t in_flight = 0;
    bool host_closed = false;
    bool stopping = false;
    std::thread take, deliver, back;

    // Host writes, stamped with the time they arrive at the far end.
    void take_loop() {
        std::vector<std::uint8_t> buf(8 * 1024);
        for (;;) {
            // End of stream or error from the host sets `host_closed`, and `deliver` drains what
            // is queued before closing towards the headset.
            ssize_t n = ::read(near, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            std::unique_lock lock(mutex);
            if (n <= 0) {
                host_closed = true;
                changed.notify_all();
                return;
            }
            // The check comes before the push, so a single read can take `in_flight` past `cap` by
            // up to 8 KiB.
            changed.wait(lock, [&] { return stopping || in_flight < cap; });
            if (stopping) return;
            flight.push_back(
                Piece{std::chrono::steady_clock::now() + latency, {buf.begin(), buf.begin() + n}});
            in_flight += static_cast<std::size_t>(n);
            changed.notify_all();
        }
    }

    // Hands the bytes on when they are due, no faster than the rate.
    void deliver_loop() {
        // `free_at` is when the paced channel is next free; it advances by schedule, not by the
        // clock.
        auto free_at = std::chrono::steady_clock::now();
        for (;;) {
            Piece piece;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stopping || !flight.empty() || host_closed; });
                if (stopping || (flight.empty() && host_closed)) break;
                piece = std::move(flight.front());
                flight.pop_front();
            }
            // Bytes go no earlier than they arrive; a late wake-up while busy is made up for.
            free_at = std::max(free_at, piece.due);
            constexpr std::size_t step = 1024;
            for (std::size_t off = 0; off < piece.bytes.size(); off += step) {
                const std::size_t n = std::min(step, piece.bytes.size() - off);
                // Each 1024-byte step costs n/rate seconds: at 1,000,000 B/s, 1024 bytes add
                // 1,024,000 ns.
                free_at += std::chrono::nanoseconds(n * 1'000'000'000ULL / rate);
                std::this_thread::sleep_until(free_at);
                std::size_t sent = 0;
                while (sent < n) {
                    ssize_t w =
                        ::send(far, piece.bytes.data() + off + sent, n - sent, MSG_NOSIGNAL);
                    if (w < 0 && errno == EINTR) continue;
                    // A failed send ends the relay without shutting down `far`'s write side.
                    if (w <= 0) return;
                    sent += static_cast<std::size_t>(w);
                }
            }
            std::lock_guard lock(mutex);
            // Bytes count as in flight until the whole piece is sent, which is what makes the
            // host's reader wait.
            in_flight -= piece.bytes.size();
            changed.notify_all();
        }
        ::shutdown(far, SHUT_WR);
    }

    // The headset's answers go back unpaced.
    void back_loop() {
        std::vector<std::uint8_t> buf(64 * 1024);
        for (;;) {
            ssize_t n = ::read(far, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::size_t sent = 0;
            while (sent < static_cast<std::size_t>(n)) {
                ssize_t w = ::send(near, buf.data() + sent, static_cast<std::size_t>(n) - sent,
                                   MSG_NOSIGNAL);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return;
                sent += static_cast<std::size_t>(w);
            }
        }
        ::shutdown(near, SHUT_WR);
    }
};

Throttle::Throttle(std::uint64_t bytes_per_second, std::chrono::microseconds latency)
    : inner_(std::make_unique<Inner>()) {
    auto& in = *inner_;
    // A floor of 1 keeps the per-step division in `deliver_loop` away from zero.
    in.rate = std::max<std::uint64_t>(bytes_per_second, 1);
    in.latency = latency;
    in.cap = 32 * 1024 + static_cast<std::size_t>(
                             in.rate * static_cast<std::uint64_t>(latency.count()) / 1'000'000);
    int a[2], b[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b) != 0) {
        throw std::runtime_error("socketpair failed");
    }
    // Small buffers on the host's side, so its writes wait for the pace.
    const int small = 8 * 1024;
    // Only the host's pair gets small buffers; the headset's pair keeps the system defaults.
    for (int fd : {a[0], a[1]}) {
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    in.host_end = a[0];
    in.near = a[1];
    in.far = b[0];
    in.device_end = b[1];
    // The threads hold `in` by reference; it sits behind `inner_` and stays in place until the
    // destructor has joined them.
    in.take = std::thread([&in] { in.take_loop(); });
    in.deliver = std::thread([&in] { in.deliver_loop(); });
    in.back = std::thread([&in] { in.back_loop(); });
}

Throttle::~Throttle() {
    auto& in = *inner_;
    {
        std::lock_guard lock(in.mutex);
        in.stopping = true;
    }
    in.changed.notify_all();
    ::shutdown(in.near, SHUT_RDWR);
    ::shutdown(in.far, SHUT_RDWR);
    for (auto* t : {&in.take, &in.deliver, &in.back}) {
        if (t->joinable()) t->join();
    }
    ::close(in.near);
    ::close(in.far);
    // Ends already handed out are -1 and stay with their taker.
    for (int fd : {in.host_end, in.device_end}) {
        if (fd >= 0) ::close(fd);
    }
}

int Throttle::take_host_fd() {
    // Hands the fd over once; a second call returns -1.
    return std::exchange(inner_->host_end, -1);
}

int Throttle::take_device_fd() {
    return std::exchange(inner_->device_end, -1);
}

}  // namespace tovra::headset_sim
