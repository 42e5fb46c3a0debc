// Serves one simulated headset on an already connected stream socket, for rigs that hand a
// socket over (for example the stand-in Bluetooth service):
//   tovra-headset-sim --fd N [--model hqz703|hqz40] [--trace FILE] [--state FILE] [--max-rx N]
//                     [--new-version V] [--warning CODE]...
// Runs until the far end closes the link.
//
// Like a real headset, it notifies the host of the EQ set, user-set band gains, noise control
// state, mode and transparency step it was told to change.
//
// Observation for tests that only see the simulator from outside:
//   --trace FILE  appends one line per received GAIA packet: vendor id, command id and payload
//                 (when there is one) in lower-case hex, separated by blanks ("001d 0a06
//                 0202001e").
//   --state FILE  holds the headset's settings as one JSON object, rewritten whole (temporary
//                 file, then rename) whenever one of them changes. It also carries what a
//                 firmware upgrade left (resume point, sync id, and the image received so far
//                 in FILE.image), read back at start: a rig starts one process per link, and the
//                 headset's upgrade partition outlives its reboot.
//   --max-rx N    the maximum RX packet size the headset reports (0 unless given).
//   --new-version V  the version the headset runs after an upgrade's commit reboot.
//   --warning CODE   an upgrade warning (0x21: battery low) sent in place of the first data
//                    request; repeated, in turn.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "tovra/headset_sim/headset.hpp"

namespace {

constexpr int poll_ms = 20;

// A headset tells the registered host about settings it was asked to change, in the
// notifications of their features (the payloads are laid out as the matching replies).
void report_changes(tovra::headset_sim::Device& device, const tovra::headset_sim::Profile& before,
                    const tovra::headset_sim::Profile& now) {
    constexpr std::uint8_t music_processing = 5, audio_curation = 8;
    constexpr std::uint8_t noise_control = 1;  // the audio-curation feature of the AC state
    if (now.eq_set != before.eq_set) device.notify(music_processing, 1, {now.eq_set});
    if (now.ac_state != before.ac_state)
        device.notify(audio_curation, 0, {noise_control, now.ac_state});
    if (now.current_mode != before.current_mode)
        device.notify(audio_curation, 1, {now.current_mode, 1, 0, 0});
    std::vector<std::uint8_t> bands;  // counted list of the bands whose gain changed
    for (std::size_t b = 0; b < std::max(now.band_gains.size(), before.band_gains.size()); ++b) {
        auto gain = [b](const auto& p) {
            return b < p.band_gains.size() ? p.band_gains[b] : std::int16_t{0};
        };
        if (gain(now) != gain(before)) bands.push_back(static_cast<std::uint8_t>(b));
    }
    if (!bands.empty()) {
        bands.insert(bands.begin(), static_cast<std::uint8_t>(bands.size()));
        device.notify(music_processing, 2, std::move(bands));
    }
    if (now.leakthrough_step != before.leakthrough_step)
        device.notify(audio_curation, 8, {noise_control, now.leakthrough_step});
}

std::string hex(const std::uint8_t* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::string trace_line(const tovra::protocol::GaiaPacket& packet) {
    const std::uint8_t ids[] = {static_cast<std::uint8_t>(packet.vendor_id >> 8),
                                static_cast<std::uint8_t>(packet.vendor_id),
                                static_cast<std::uint8_t>(packet.command_id >> 8),
                                static_cast<std::uint8_t>(packet.command_id)};
    std::string line = hex(ids, 2) + ' ' + hex(ids + 2, 2);
    if (!packet.payload.empty()) line += ' ' + hex(packet.payload.data(), packet.payload.size());
    return line + '\n';
}

nlohmann::ordered_json settings(const tovra::headset_sim::Profile& p,
                                const tovra::headset_sim::UpgradeStore& u) {
    return {{"btName", p.bt_name},
            {"appVersion", p.app_version},
            {"batteryLevel", p.battery_level},
            {"acState", p.ac_state},
            {"currentMode", p.current_mode},
            {"leakthroughStep", p.leakthrough_step},
            {"eqSet", p.eq_set},
            {"upgradeResumePoint", u.resume_point},
            {"upgradeSyncId", u.sync_id},
            {"upgradeImageBytes", u.image.size()}};
}

// What an earlier process of this headset left: its version and its upgrade partition.
void restore(const std::string& state_path, tovra::headset_sim::Profile& profile,
             tovra::headset_sim::UpgradeStore& store) {
    std::ifstream in(state_path, std::ios::binary);
    if (!in) return;
    auto state = nlohmann::json::parse(in, nullptr, false);
    if (!state.is_object()) return;
    if (auto v = state.find("appVersion"); v != state.end() && v->is_string()) {
        profile.app_version = v->get<std::string>();
    }
    if (auto v = state.find("upgradeResumePoint"); v != state.end() && v->is_number_unsigned()) {
        store.resume_point = v->get<std::uint8_t>();
    }
    if (auto v = state.find("upgradeSyncId"); v != state.end() && v->is_number_unsigned()) {
        store.sync_id = v->get<std::uint32_t>();
    }
    std::ifstream image(state_path + ".image", std::ios::binary);
    store.image.assign(std::istreambuf_iterator<char>(image), {});
}

bool write_whole(const std::filesystem::path& path, const std::string& text) {
    auto temp = path;
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) return false;
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    return !ec;
}

}  // namespace

int main(int argc, char** argv) {
    int fd = -1;
    std::string model = "hqz703";
    std::string trace_path;
    std::string state_path;
    std::uint32_t max_rx = 0;
    std::string new_version = "3.5.0";
    std::deque<std::uint16_t> warnings;
    bool usage = false;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) {
            usage = true;
        } else if (std::strcmp(argv[i], "--fd") == 0) {
            fd = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--model") == 0) {
            model = argv[i + 1];
        } else if (std::strcmp(argv[i], "--trace") == 0) {
            trace_path = argv[i + 1];
        } else if (std::strcmp(argv[i], "--state") == 0) {
            state_path = argv[i + 1];
        } else if (std::strcmp(argv[i], "--max-rx") == 0) {
            max_rx = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
        } else if (std::strcmp(argv[i], "--new-version") == 0) {
            new_version = argv[i + 1];
        } else if (std::strcmp(argv[i], "--warning") == 0) {
            warnings.push_back(static_cast<std::uint16_t>(std::strtoul(argv[i + 1], nullptr, 0)));
        } else {
            usage = true;
        }
    }
    if (usage || fd < 0 || (model != "hqz703" && model != "hqz40")) {
        std::fprintf(stderr,
                     "usage: tovra-headset-sim --fd N [--model hqz703|hqz40] [--trace FILE] "
                     "[--state FILE] [--max-rx N] [--new-version V] [--warning CODE]...\n");
        return 2;
    }
    auto profile = model == "hqz40" ? tovra::headset_sim::Profile::hqz40()
                                    : tovra::headset_sim::Profile::hqz703();
    tovra::headset_sim::UpgradeStore store;
    if (!state_path.empty()) restore(state_path, profile, store);
    auto device = std::make_shared<tovra::headset_sim::Device>(profile);
    device->set_max_rx(max_rx);
    device->set_upgrade_store(store);
    tovra::headset_sim::UpgradeScript script;
    script.new_version = new_version;
    script.warnings = warnings;
    device->set_upgrade(script);

    std::ofstream trace;
    if (!trace_path.empty()) {
        trace.open(trace_path, std::ios::binary | std::ios::app);
        if (!trace) {
            std::fprintf(stderr, "tovra-headset-sim: cannot open %s\n", trace_path.c_str());
            return 1;
        }
    }
    std::string last_state;
    std::size_t image_written = store.image.size();
    auto observe = [&, seen = std::size_t{0}, before = profile]() mutable {
        if (trace.is_open()) {
            const auto got = device->received();
            for (; seen < got.size(); ++seen) trace << trace_line(got[seen].packet);
            trace.flush();
        }
        const auto now = device->profile();
        report_changes(*device, before, now);
        before = now;
        if (!state_path.empty()) {
            const auto upgrade = device->upgrade_store();
            // The image first, so that the settings never name bytes the image file lacks.
            if (upgrade.image.size() != image_written &&
                write_whole(state_path + ".image",
                            std::string(upgrade.image.begin(), upgrade.image.end()))) {
                image_written = upgrade.image.size();
            }
            auto text = settings(now, upgrade).dump() + '\n';
            if (text != last_state && write_whole(state_path, text)) last_state = std::move(text);
        }
    };

    observe();  // the state before anything was asked
    device->attach(fd);
    // Packets and settings change on the link's thread; follow them until the link closes.
    for (std::size_t count = 0;;) {
        device->wait_received(count + 1, poll_ms);
        observe();
        count = device->received().size();
        if (device->wait_link_closed(0)) break;
    }
    device->stop();  // a reboot under way ends first, with the version it brings
    observe();
    return 0;
}
