// The application as the window tests drive it: the real start-up, window and page, with a few
// test commands around the real command handler to put the core into the states under test.
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "digest.hpp"
#include "dongle/backend.hpp"
#include "dongle/firmware_source.hpp"
#include "dongle/service.hpp"
#include "main/window/run.hpp"
#include "state/app_state.hpp"
#include "tovra/dongle_sim/control.hpp"
#include "tovra/dongle_sim/simulator.hpp"
#include "tovra/dongle_sim/tunnel.hpp"
#include "tovra/dongle_sim/update.hpp"
#include "tovra/headset_sim/headset.hpp"
#include "tovra/shell/shell.hpp"

namespace {

using tovra::shell::Invoke;
using tovra_app_lib::AppState;

std::optional<AppState::Guard> held_state;

// Under the HID seam in place of hidapi: dongles come and go by probe command.
const auto dongles = std::make_shared<tovra::dongle_sim::Simulator>();

namespace sim = tovra::dongle_sim;
namespace wire = tovra::dongle_sim::wire;
namespace hs = tovra::headset_sim;

// A plugged dongle whose control and update collections answer as a real one would, and whose
// tunnel carries a session to the headset paired with it, when the test gives one.
struct Played {
    wire::InfoRecord info;
    std::unique_ptr<sim::ControlDongle> control;
    std::unique_ptr<sim::UpdateDongle> update;
    std::unique_ptr<sim::TunnelDongle> tunnel;
    std::shared_ptr<hs::Device> headset;  // stopped before the tunnel goes
};
std::mutex played_mutex;
std::map<int, Played> played;

sim::ControlDongle* control_of(int dongle) {
    std::lock_guard lock(played_mutex);
    auto it = played.find(dongle);
    return it == played.end() ? nullptr : it->second.control.get();
}

// Set once a held image transfer has stopped taking writes.
std::atomic<bool> update_held{false};

std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
    return tovra_window_test::sha256_hex(
        {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

std::uint32_t bits(const nlohmann::json& list) {
    std::uint32_t out = 0;
    for (const auto& b : list) out |= 1U << b.get<int>();
    return out;
}

wire::Mac mac_of(const std::string& text) {
    wire::Mac mac{};
    for (std::size_t i = 0; i < mac.size() && i * 3 + 2 <= text.size(); ++i)
        mac[i] = static_cast<std::uint8_t>(std::stoi(text.substr(i * 3, 2), nullptr, 16));
    return mac;
}

// The dongle's status with the fields the test names changed, the valid bits they need set and
// the sequence advanced, so the session takes it as news.
wire::StatusRecord status_with(wire::StatusRecord s, const nlohmann::json& fields) {
    ++s.sequence;
    const std::pair<const char*, std::uint8_t wire::StatusRecord::*> bytes[] = {
        {"mode", &wire::StatusRecord::mode},
        {"transport_policy", &wire::StatusRecord::transport_policy},
        {"requested_mode", &wire::StatusRecord::requested_mode},
        {"requested_transport_policy", &wire::StatusRecord::requested_transport_policy},
        {"connection", &wire::StatusRecord::connection},
        {"active_transport", &wire::StatusRecord::active_transport},
        {"codec", &wire::StatusRecord::codec},
    };
    for (const auto& [key, field] : bytes)
        if (fields.contains(key)) s.*field = fields[key].get<std::uint8_t>();
    if (fields.contains("state")) s.state = fields["state"].get<std::uint16_t>();
    if (fields.contains("radio_rate")) s.radio_rate = fields["radio_rate"].get<std::uint32_t>();
    if (fields.contains("valid")) s.valid = bits(fields["valid"]);
    return s;
}

wire::PeerRecord peer_of(const nlohmann::json& p) {
    wire::PeerRecord peer;
    peer.connected = p.value("connected", false);
    peer.transport = p.value("transport", std::uint8_t{0});
    if (p.contains("address")) peer.address = mac_of(p["address"].get<std::string>());
    if (p.contains("name")) peer.name = p["name"].get<std::string>();
    return peer;
}

// Plays the dongle's control collection from the test's records (info, status, peer and the
// microphone setting) and its update collection with the version the test names.
void play(int dongle, const nlohmann::json& records) {
    Played p;
    if (records.contains("info")) {
        const auto& i = records["info"];
        p.control = std::make_unique<sim::ControlDongle>(*dongles, dongle);
        wire::InfoRecord info;
        const auto fw = i.value("firmware", std::vector<std::uint8_t>{1, 4, 2});
        info.firmware = {fw.at(0), fw.at(1), fw.at(2)};
        info.commands = bits(i.value("commands", nlohmann::json::array()));
        info.capabilities = bits(i.value("capabilities", nlohmann::json::array()));
        info.codec_bits = bits(i.value("codecs", nlohmann::json::array()));
        info.build = i.value("build", 0U);
        p.control->set_info(info);
        p.info = info;
        p.control->set_status(status_with({}, records.value("status", nlohmann::json::object())));
        if (records.contains("peer")) p.control->set_peer(peer_of(records["peer"]));
        p.control->set_mic(wire::MicMuteRecord{.enabled = records.value("mic", std::uint8_t{0})});
    }
    if (records.contains("version")) {
        tovra::testing::DfuScript script;
        script.major = records["version"].at(0).get<std::uint16_t>();
        script.minor = records["version"].at(1).get<std::uint16_t>();
        // Each image report takes this long to write, as over USB.
        script.write_latency = std::chrono::microseconds(records.value("write_latency_us", 0));
        // The dongle leaves the bus in its reboot after an update and comes back.
        p.update = std::make_unique<sim::UpdateDongle>(*dongles, dongle, std::move(script), true);
    }
    if (records.contains("headset")) {
        // The headset the dongle offers as its control target, on the other end of the tunnel.
        const auto& h = records["headset"];
        auto profile = hs::Profile::hqz703();
        profile.battery_level = h.value("battery", profile.battery_level);
        p.headset = std::make_shared<hs::Device>(std::move(profile));
        p.tunnel = std::make_unique<sim::TunnelDongle>(*dongles, dongle);
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            p.headset->attach(fds[0]);
            p.tunnel->attach_headset(fds[1]);
        }
        p.tunnel->set_core({.caps = 0x000F, .open_ticket = 0x77});
        p.tunnel->set_target({.offered = 1,
                              .identity_kind = 1,
                              .peer = mac_of(h.value("address", std::string())),
                              .route = 1,
                              .ready = 1,
                              .reason = 0,
                              .ticket = 0x55});
    }
    std::lock_guard lock(played_mutex);
    played[dongle] = std::move(p);
}

nlohmann::json arg(const Invoke& call, const char* key) {
    const auto* body = std::get_if<nlohmann::json>(&call.body);
    return body && body->contains(key) ? (*body)[key] : nlohmann::json();
}

// Holds the image transfer once `reports` more reports were written to the dongle's update
// collection: it takes no more writes until released, so the page stays at one point of the
// transfer.
void hold_update(int dongle, std::size_t reports) {
    update_held = false;
    const auto written = [dongle](const std::vector<sim::Written>& log) {
        return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const auto& w) {
            return w.dongle == dongle && w.collection == sim::Collection::Update &&
                   w.type == sim::ReportType::Output && w.ok;
        }));
    };
    const std::size_t until = written(dongles->written()) + reports;
    std::thread([dongle, until, written, simulator = dongles] {
        const bool reached = simulator->wait_written(
            [&](const std::vector<sim::Written>& log) { return written(log) >= until; },
            std::chrono::minutes(5));
        if (!reached) return;
        simulator->set_faults(dongle, sim::Collection::Update, {.stall_writes = true});
        update_held = true;
    }).detach();
}

bool probe_command(Invoke& call) {
    auto* app = dynamic_cast<tovra::shell::App*>(call.app);
    const std::string& cmd = call.command;
    if (!app) return false;
    if (!cmd.starts_with("probe_")) return false;
    auto state = app->state().get<AppState>();
    if (cmd == "probe_echo") {
        call.resolver.resolve(std::get<nlohmann::json>(call.body));
    } else if (cmd == "probe_fail") {
        call.resolver.reject({{"code", "probe_failed"}, {"detail", "as asked"}});
    } else if (cmd == "probe_digest") {
        const auto* raw = std::get_if<std::vector<std::uint8_t>>(&call.body);
        if (!raw) {
            call.resolver.refuse("probe_digest wants raw bytes");
            return true;
        }
        call.resolver.resolve({{"length", raw->size()}, {"sha256", sha256_hex(*raw)}});
    } else if (cmd == "probe_emit") {
        call.resolver.resolve(
            app->emit(arg(call, "event").get<std::string>(), arg(call, "payload")));
    } else if (cmd == "probe_set_preparing") {
        auto guard = state->try_lock();
        if (!guard) {
            call.resolver.refuse("AppState is held");
            return true;
        }
        (*guard)->preparing = arg(call, "value").get<bool>();
        call.resolver.resolve(nullptr);
    } else if (cmd == "probe_hold_state") {
        if (arg(call, "value").get<bool>()) {
            if (!held_state) held_state = state->try_lock();
        } else {
            held_state.reset();
        }
        call.resolver.resolve(held_state.has_value());
    } else if (cmd == "probe_dongle_updating") {
        auto dongles = app->state().get<tovra_app_lib::dongle::DongleService>();
        if (arg(call, "value").get<bool>()) {
            dongles->lock()->running = tovra_app_lib::dongle::Running{{}, {}};
        } else {
            dongles->lock()->running.reset();
        }
        call.resolver.resolve(dongles->upgrade_active());
    } else if (cmd == "probe_dongle_plug") {
        const auto layout = arg(call, "layout") == "one_node" ? tovra::dongle_sim::Layout::OneNode
                                                              : tovra::dongle_sim::Layout::NodeEach;
        const auto tunnel = arg(call, "tunnel");
        const int dongle =
            dongles->plug({.serial = arg(call, "serial").get<std::string>(),
                           .layout = layout,
                           .tunnel = tunnel.is_boolean() ? tunnel.get<bool>() : true});
        if (auto records = arg(call, "play"); records.is_object()) play(dongle, records);
        call.resolver.resolve(dongle);
    } else if (cmd == "probe_dongle_unplug") {
        const int dongle = arg(call, "dongle").get<int>();
        dongles->unplug(dongle);
        std::lock_guard lock(played_mutex);
        played.erase(dongle);
        call.resolver.resolve(nullptr);
    } else if (cmd == "probe_dongle_status") {
        // A status event from the dongle, as after a change it made itself.
        auto* control = control_of(arg(call, "dongle").get<int>());
        if (!control) {
            call.resolver.refuse("no played dongle");
            return true;
        }
        if (auto peer = arg(call, "peer"); peer.is_object()) control->set_peer(peer_of(peer));
        control->status_event(status_with(control->status(), arg(call, "status")));
        call.resolver.resolve(nullptr);
    } else if (cmd == "probe_dongle_requests") {
        // The control requests the dongle received: opcode and payload bytes.
        auto* control = control_of(arg(call, "dongle").get<int>());
        if (!control) {
            call.resolver.refuse("no played dongle");
            return true;
        }
        nlohmann::json out = nlohmann::json::array();
        for (const auto& r : control->requests())
            out.push_back({{"opcode", r.opcode}, {"payload", r.payload}});
        call.resolver.resolve(out);
    } else if (cmd == "probe_dongle_info") {
        // The firmware version the dongle's control collection reports from now on, as after
        // an update once it has restarted.
        const int dongle = arg(call, "dongle").get<int>();
        std::lock_guard lock(played_mutex);
        auto it = played.find(dongle);
        if (it == played.end() || !it->second.control) {
            call.resolver.refuse("no played dongle");
            return true;
        }
        const auto fw = arg(call, "firmware").get<std::vector<std::uint8_t>>();
        it->second.info.firmware = {fw.at(0), fw.at(1), fw.at(2)};
        it->second.control->set_info(it->second.info);
        call.resolver.resolve(nullptr);
    } else if (cmd == "probe_dongle_hold_update") {
        hold_update(arg(call, "dongle").get<int>(), arg(call, "reports").get<std::size_t>());
        call.resolver.resolve(nullptr);
    } else if (cmd == "probe_dongle_release_update") {
        dongles->set_faults(arg(call, "dongle").get<int>(), sim::Collection::Update, {});
        update_held = false;
        call.resolver.resolve(nullptr);
    } else if (cmd == "probe_dongle_update_state") {
        // The image the dongle received, its reboots, whether the transfer is held, and whether
        // a headset session is open on its tunnel.
        const int dongle = arg(call, "dongle").get<int>();
        std::lock_guard lock(played_mutex);
        auto it = played.find(dongle);
        if (it == played.end() || !it->second.update) {
            call.resolver.refuse("no played dongle");
            return true;
        }
        auto& responder = it->second.update->responder();
        const auto image = responder.image();
        const auto* tunnel = it->second.tunnel.get();
        call.resolver.resolve(
            {{"held", update_held.load()},
             {"image_bytes", image.size()},
             {"image_sha256", sha256_hex(image)},
             {"reboots", responder.reboots()},
             {"headset_session", tunnel && tunnel->session_ticket().has_value()}});
    } else if (cmd == "probe_dongle_list") {
        // What the application's HID backend finds, through whatever library start-up installed.
        auto backend = tovra_app_lib::dongle::HidBackend::create();
        if (!backend) {
            call.resolver.refuse(backend.error());
            return true;
        }
        nlohmann::json out = nlohmann::json::array();
        for (const auto& d : (*backend)->enumerate()) {
            out.push_back({{"deviceId", d.device_id.to_string()},
                           {"product", d.product.value_or("")},
                           {"control", d.control},
                           {"tunnel", d.tunnel}});
        }
        call.resolver.resolve(out);
    } else if (cmd == "probe_window_state") {
        auto* window = app->get_window("main");
        nlohmann::json out = {{"pid", ::getpid()}, {"exists", window != nullptr}};
        out["windows"] = g_list_length(
            gtk_application_get_windows(GTK_APPLICATION(g_application_get_default())));
        if (window) {
            auto* w = GTK_WINDOW(window->native_window());
            int width = 0, height = 0;
            gtk_window_get_size(w, &width, &height);
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
            const auto flags = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
            out.update({{"title", gtk_window_get_title(w)},
                        {"width", width},
                        {"height", height},
                        {"visible", static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w)))},
                        {"iconified", (flags & GDK_WINDOW_STATE_ICONIFIED) != 0},
                        {"has_icon", gtk_window_get_icon(w) != nullptr}});
        }
        call.resolver.resolve(out);
    } else if (cmd == "probe_resize") {
        auto* window = app->get_window("main");
        gtk_window_resize(GTK_WINDOW(window->native_window()), arg(call, "width").get<int>(),
                          arg(call, "height").get<int>());
        call.resolver.resolve(nullptr);
    } else if (cmd == "probe_hide") {
        app->get_window("main")->hide();
        call.resolver.resolve(nullptr);
    } else if (cmd == "probe_close") {
        call.resolver.resolve(nullptr);
        g_idle_add(
            [](gpointer p) -> gboolean {
                if (auto* w = static_cast<tovra::shell::App*>(p)->get_window("main")) w->close();
                return G_SOURCE_REMOVE;
            },
            app);
    } else if (cmd == "probe_quit") {
        call.resolver.resolve(nullptr);
        g_idle_add(
            [](gpointer p) -> gboolean {
                static_cast<tovra::shell::App*>(p)->request_exit();
                return G_SOURCE_REMOVE;
            },
            app);
    } else if (cmd == "probe_exit") {
        call.resolver.resolve(nullptr);
        static int code;
        code = arg(call, "code").get<int>();
        g_idle_add(
            [](gpointer p) -> gboolean {
                static_cast<tovra::shell::App*>(p)->exit(code);
                return G_SOURCE_REMOVE;
            },
            app);
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main() {
    std::signal(SIGPIPE,
                SIG_IGN);  // as the application: a dropped headset link ends its session only
    tovra_app_lib::RunOptions options;
    options.allow_automation = true;  // a test program: "--automation" lets the WebDriver in
    options.hid_library = dongles;
    // The dongle firmware host of a test, when it names one.
    if (const char* base = std::getenv("TOVRA_PROBE_DONGLE_FIRMWARE_BASE")) {
        options.dongle_firmware_base = base;
    }
    if (const char* ca = std::getenv("TOVRA_PROBE_DONGLE_FIRMWARE_CA")) {
        options.dongle_firmware_ca = ca;
    }
    if (const char* key = std::getenv("TOVRA_PROBE_DONGLE_FIRMWARE_KEY")) {
        options.dongle_firmware_key = key;
    }
    // The headset firmware host of a test, its CA and its signing key, when it names them.
    if (const char* base = std::getenv("TOVRA_PROBE_HEADSET_FIRMWARE_BASE")) {
        options.headset_firmware_base = base;
    }
    if (const char* ca = std::getenv("TOVRA_PROBE_HEADSET_FIRMWARE_CA")) {
        options.headset_firmware_ca = ca;
    }
    if (const char* key = std::getenv("TOVRA_PROBE_HEADSET_FIRMWARE_KEY")) {
        options.headset_firmware_key = key;
    }
    // The soundscape catalogue host's CA, when a test names one (the host is
    // TOVRA_SOUNDSCAPE_HOST).
    if (const char* ca = std::getenv("TOVRA_PROBE_SOUNDSCAPE_CA")) {
        options.soundscape_ca = ca;
    }
    // The application update host of a test (manifest addresses separated by blanks), its CA and
    // its minisign key (the base64 of the public-key file), when it names them.
    if (const char* endpoints = std::getenv("TOVRA_PROBE_UPDATER_ENDPOINTS")) {
        std::vector<std::string> list;
        std::istringstream words(endpoints);
        for (std::string word; words >> word;) list.push_back(word);
        options.updater_endpoints = std::move(list);
    }
    if (const char* ca = std::getenv("TOVRA_PROBE_UPDATER_CA")) {
        options.updater_ca = ca;
    }
    if (const char* key = std::getenv("TOVRA_PROBE_UPDATER_PUBKEY")) {
        options.updater_pubkey = key;
    }
    // The feedback relay of a test and its CA, when it names them.
    if (const char* url = std::getenv("TOVRA_PROBE_FEEDBACK_RELAY")) {
        options.feedback_relay_url = url;
    }
    if (const char* ca = std::getenv("TOVRA_PROBE_FEEDBACK_CA")) {
        options.feedback_relay_ca = ca;
    }
    options.wrap_handler = [](tovra::shell::CommandHandler inner) -> tovra::shell::CommandHandler {
        return
            [inner = std::move(inner)](Invoke& call) { return probe_command(call) || inner(call); };
    };
    tovra_app_lib::run_with(std::move(options));
}
