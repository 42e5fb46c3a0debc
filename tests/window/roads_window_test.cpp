// Roads through the real window (Xvfb, private session bus, WebKitWebDriver, the window probe):
// the settings with the legal texts, the notices and the feedback form sent to a relay (the
// HTTPS host); the dongle tab against the dongle simulator under the HID seam, with the headset
// behind its tunnel and its firmware update; the headset firmware update from the notice to the
// complete screen, then from a local file. Each road
// starts the application once and keeps a screenshot of every step for people to look at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_window.hpp"
#include "digest.hpp"
#include "tovra/bluez_rig/logind.hpp"
#include "tovra/bluez_rig/rig.hpp"
#include "tovra/https_host/host.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovra_window_test;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class WindowRoad : public AppWindow {
  protected:
    explicit WindowRoad(std::string road) : road_(std::move(road)) {}

    void SetUp() override {
        ASSERT_FALSE(env("TOVRA_ROAD_SCREENSHOTS").empty());
        shots_ = fs::path(env("TOVRA_ROAD_SCREENSHOTS")) / road_;
        fs::create_directories(shots_);
        for (const auto& old : fs::directory_iterator(shots_))
            if (old.path().extension() == ".png") fs::remove(old.path());
        make_home();
        prepare();
        launch();
        // A user who chose the language and accepted the terms before: the page opens on the
        // search screen.
        ASSERT_TRUE(reload_with({{"tovra.locale", "en"}, {"tovra.eula_accepted", "1"}}));
    }
    void TearDown() override {
        if (HasFailure() && driver_) {
            try {
                shot("failure");
            } catch (const std::exception&) {
            }
        }
        AppWindow::TearDown();
    }

    // What a road sets up before the application starts.
    virtual void prepare() {}

    // Keeps a screenshot of the window as <step>.png once the page has settled: fonts and
    // pictures loaded, transitions over and a frame painted after them.
    void shot(const std::string& step) {
        driver_->run(R"(
            const busy = () => document.getAnimations().some((a) => a.playState === 'running' &&
                a.effect?.getComputedTiming().iterations !== Infinity);
            const loading = () => [...document.images].some((i) => !i.complete);
            const until = performance.now() + 3000;
            document.fonts.ready.then(async () => {
                while ((busy() || loading()) && performance.now() < until) await new Promise((r) => setTimeout(r, 50));
                requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
            });)");
        const auto png = driver_->screenshot();
        ASSERT_GT(png.size(), 8u);
        EXPECT_EQ(std::string(png.begin(), png.begin() + 8), "\x89PNG\r\n\x1a\n");
        std::ofstream(shots_ / (step + ".png"), std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()),
                   static_cast<std::streamsize>(png.size()));
    }

    // Text of the first element matching `css` (blanks folded), null while there is none.
    json text_of(const std::string& css) {
        return driver_->run(
            "const e = document.querySelector(arguments[0]);"
            "done(e ? e.textContent.trim().replace(/\\s+/g, ' ') : null);",
            {css});
    }
    json attribute_of(const std::string& css, const std::string& name) {
        return driver_->run(
            "const e = document.querySelector(arguments[0]);"
            "done(e ? e.getAttribute(arguments[1]) : null);",
            {css, name});
    }
    bool shown(const std::string& css) { return driver_->find(css).has_value(); }
    bool text_becomes(const std::string& css, const std::string& want) {
        return page_wait([&] { return text_of(css) == want; });
    }
    // Waits for an element and clicks it as a user would.
    ::testing::AssertionResult click(const std::string& css) {
        if (!page_wait([&] { return driver_->click_at(css); }))
            return ::testing::AssertionFailure() << "nothing to click at " << css;
        return ::testing::AssertionSuccess();
    }
    // Types into the element at `css` as a user would.
    ::testing::AssertionResult type(const std::string& css, const std::string& text) {
        const auto element = driver_->find(css);
        if (!element) return ::testing::AssertionFailure() << "nothing to type into at " << css;
        driver_->send_keys(*element, text);
        return ::testing::AssertionSuccess();
    }

    std::string road_;
    fs::path shots_;
};

// The settings road: the system's URL handler is a recording stand-in registered in this home's
// XDG settings, and the feedback relay is the HTTPS host.
class SettingsRoad : public WindowRoad {
  protected:
    SettingsRoad() : WindowRoad("settings") {}

    void prepare() override {
        opened_ = dir_ / "opened.txt";
        const auto handler = dir_ / "browser.sh";
        std::ofstream(handler) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_.string()
                               << "'\n";
        fs::permissions(handler, fs::perms::owner_all);
        fs::create_directories(dir_ / "data" / "applications");
        std::ofstream(dir_ / "data" / "applications" / "tovra-test-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << handler.string()
            << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
        fs::create_directories(dir_ / "config");
        std::ofstream(dir_ / "config" / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/http=tovra-test-browser.desktop\n"
               "x-scheme-handler/https=tovra-test-browser.desktop\n";

        relay_.put_status("/feedback", "204");
        ::setenv("TOVRA_PROBE_FEEDBACK_RELAY", (relay_.base() + "/feedback").c_str(), 1);
        ::setenv("TOVRA_PROBE_FEEDBACK_CA", relay_.ca_file().c_str(), 1);
    }
    void TearDown() override {
        WindowRoad::TearDown();
        ::unsetenv("TOVRA_PROBE_FEEDBACK_RELAY");
        ::unsetenv("TOVRA_PROBE_FEEDBACK_CA");
    }

    std::vector<std::string> opened() {
        std::ifstream in(opened_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The first bold heading of a legal document as the build ships it.
    static std::string first_heading(const std::string& lang, const std::string& doc) {
        const auto text = read_text(fs::path(TOVRA_LEGAL_DIR) / lang / (doc + ".html"));
        const auto start = text.find("<b>");
        const auto end = text.find("</b>", start);
        return start == std::string::npos ? "" : text.substr(start + 3, end - start - 3);
    }

    fs::path opened_;
    tovra::https_host::Host relay_;
};

TEST_F(SettingsRoad, LegalTextsNoticesTheSystemBrowserAndFeedbackThroughTheRelay) {
    // Settings and the three documents in each language, each in its own text.
    for (const char* lang : {"en", "fi", "de"}) {
        SCOPED_TRACE(lang);
        ASSERT_TRUE(reload_with({{"tovra.locale", lang}}));
        ASSERT_TRUE(click("[data-action=settings]"));
        ASSERT_TRUE(page_wait([&] { return shown("[data-screen=settings]"); }));
        EXPECT_EQ(driver_->run("done(document.documentElement.lang)"), lang);
        shot(std::string("settings-") + lang);
        const struct {
            const char* row;  // the settings row, also the reader's screen
            const char* file;
        } docs[] = {{"manual", "guide"}, {"terms", "eula"}, {"privacy", "privacy"}};
        for (const auto& doc : docs) {
            ASSERT_TRUE(click(std::string("[data-row=") + doc.row + "]"));
            const std::string screen = std::string("[data-screen=") + doc.row + "]";
            EXPECT_TRUE(text_becomes(screen + " [data-entry=\"0\"]", first_heading(lang, doc.file)))
                << doc.row << ": " << text_of(screen + " [data-entry=\"0\"]");
            if (std::string(doc.row) != "manual") {
                const std::string date = lang == std::string("en")   ? "27 September 2026"
                                         : lang == std::string("fi") ? "27. syyskuuta 2026"
                                                                     : "27. September 2026";
                EXPECT_NE(text_of(screen + " .u-eyebrow").get<std::string>().find(date),
                          std::string::npos)
                    << text_of(screen + " .u-eyebrow");
            }
            shot(std::string("legal-") + doc.row + "-" + lang);
            ASSERT_TRUE(click("[data-action=back]"));
            ASSERT_TRUE(page_wait([&] { return shown("[data-screen=settings]"); }));
        }
    }
    ASSERT_TRUE(reload_with({{"tovra.locale", "en"}}));
    ASSERT_TRUE(click("[data-action=settings]"));

    // The notices, then a page link that opens an https address in a new window: the shell hands
    // the address to the system's handler and opens no view of its own; a link of another scheme
    // opens nothing.
    ASSERT_TRUE(click("[data-row=notices]"));
    ASSERT_TRUE(page_wait([&] { return shown("[data-screen=notices] [data-action=source]"); }));
    shot("notices");
    driver_->run(
        "for (const [id, href] of [['plain', 'http://example.org/plain'], ['secure', "
        "'https://example.org/licences?x=1']]) {"
        "  const a = document.createElement('a'); a.id = id; a.href = href; a.target = '_blank';"
        "  a.rel = 'noopener'; a.textContent = id; document.querySelector('[data-screen=notices] "
        "h1').append(a); }"
        "done(true);");
    ASSERT_TRUE(click("#plain"));
    ASSERT_TRUE(click("#secure"));
    EXPECT_TRUE(page_wait([&] { return !opened().empty(); }))
        << "the system's URL handler was not called";
    EXPECT_EQ(opened(), std::vector<std::string>{"https://example.org/licences?x=1"});
    EXPECT_EQ(invoke_ok("probe_window_state")["windows"], 1) << "a second window appeared";
    EXPECT_EQ(driver_->session("GET", "/window/handles").size(), 1u) << "a second view appeared";
    EXPECT_EQ(driver_->run("done(location.href)"), "tovra://localhost/");
    // A notice's Source link, which the opener's scope leaves to a new window, reaches the
    // system's handler the same way.
    ASSERT_TRUE(click("[data-screen=notices] [data-action=source]"));
    EXPECT_TRUE(page_wait([&] { return opened().size() == 2; }))
        << "the Source link reached no handler";
    EXPECT_EQ(opened(), (std::vector<std::string>{"https://example.org/licences?x=1",
                                                  "https://github.com/m4rc1e/mavenproFont"}));
    EXPECT_EQ(invoke_ok("probe_window_state")["windows"], 1) << "a second window appeared";
    EXPECT_EQ(driver_->session("GET", "/window/handles").size(), 1u) << "a second view appeared";
    ASSERT_TRUE(click("[data-action=back]"));

    // Ask Us: a message with an attachment set on the file input reaches the relay; the thank-you
    // notice shows and the page returns to the settings.
    ASSERT_TRUE(click("[data-row=feedback]"));
    ASSERT_TRUE(page_wait([&] { return shown("[data-screen=feedback]"); }));
    const auto log = dir_ / "session.log";
    std::ofstream(log) << "2026-12-14 06:00:01 dongle attached\n2026-12-14 06:00:02 mode changed\n";
    ASSERT_TRUE(type("[data-field=name]", "  Aino Virtanen "));
    ASSERT_TRUE(type("[data-field=email]", "aino@example.com  "));
    ASSERT_TRUE(type("[data-field=message]", "The dongle tab shows the wrong mode."));
    ASSERT_TRUE(type("[data-field=file]", log.string()));
    EXPECT_TRUE(text_becomes("[data-role=attachment] .file-name", "session.log"));
    shot("feedback-form");
    ASSERT_TRUE(click("[data-action=send]"));
    ASSERT_TRUE(relay_.wait_requests("POST", "/feedback", 1)) << "nothing reached the relay";
    const auto sent = relay_.recorded("/feedback");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(
        sent[0].body,
        R"({"email":"aino@example.com","subject":"Tovra App Feedback from Aino Virtanen",)"
        R"("message":"From: Aino Virtanen\n\nThe dongle tab shows the wrong mode.",)"
        R"("attachment":{"name":"session.log","content_type":"text/plain","data_base64":)"
        R"("MjAyNi0xMi0xNCAwNjowMDowMSBkb25nbGUgYXR0YWNoZWQKMjAyNi0xMi0xNCAwNjowMDowMiBtb2RlIGNoYW5nZWQK"}})");
    EXPECT_EQ(sent[0].header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(sent[0].header("user-agent"), "tovra-app/1.5.0 (linux)");
    EXPECT_TRUE(text_becomes(".toast[data-kind=success]", "Thank you for your feedback!"))
        << text_of(".toast");
    EXPECT_TRUE(page_wait([&] { return shown("[data-screen=settings]"); }));
    shot("feedback-sent");
}

// What a program wrote (stdout and stderr) once it ended; empty when it did not end in 10 s.
std::string output_of(const std::vector<std::string>& argv, const fs::path& scratch) {
    fs::remove(scratch);
    const pid_t pid = spawn(argv, scratch);
    if (!wait_child(pid, 10s)) {
        ::kill(pid, SIGKILL);
        wait_child(pid, 5s);
        return "";
    }
    return read_text(scratch);
}

// The process owning the application id on the session bus, 0 while none does.
int app_id_owner(const fs::path& scratch) {
    const auto reply =
        output_of({"/usr/bin/dbus-send", "--session", "--print-reply",
                   "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                   "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:com.tovra.desktop"},
                  scratch);
    const auto at = reply.find("uint32 ");
    return at == std::string::npos ? 0 : std::atoi(reply.c_str() + at + 7);
}

// Whether a top-level window of that title and process is shown on the display.
bool window_shown(int pid, const std::string& title, const fs::path& scratch) {
    std::istringstream tree(output_of({"/usr/bin/xwininfo", "-root", "-children"}, scratch));
    for (std::string line; std::getline(tree, line);) {
        if (line.find("\"" + title + "\"") == std::string::npos) continue;
        std::istringstream words(line);
        std::string id;
        words >> id;
        const auto props = output_of({"/usr/bin/xprop", "-id", id, "_NET_WM_PID"}, scratch);
        if (props.find("= " + std::to_string(pid) + "\n") == std::string::npos) continue;
        if (output_of({"/usr/bin/xwininfo", "-id", id}, scratch).find("IsViewable") !=
            std::string::npos)
            return true;
    }
    return false;
}

// The arguments a process was started with, after the program's path.
std::vector<std::string> arguments_of(int pid) {
    const auto raw = read_text(fs::path("/proc") / std::to_string(pid) / "cmdline");
    std::vector<std::string> out;
    for (std::size_t start = 0; start < raw.size();) {
        const auto end = raw.find('\0', start);
        out.push_back(raw.substr(start, end - start));
        start = end == std::string::npos ? raw.size() : end + 1;
    }
    if (!out.empty()) out.erase(out.begin());
    return out;
}

// The application's own update, stable channel: the update host (the HTTPS host with its CA)
// offers 1.6.0, signed with a minisign key made for the road. The window runs a copy of the probe
// from the road's folder, which the install replaces; the package is a small program that
// records the arguments it was started with.
class UpdateRoad : public WindowRoad {
  protected:
    UpdateRoad() : WindowRoad("update") {}

    void prepare() override {
        probe_ = probe_path();
        const auto bin = dir_ / "bin";
        fs::create_directories(bin);
        installed_ = bin / "tovra_window_probe";
        fs::copy_file(probe_, installed_);
        ::setenv("TOVRA_WINDOW_PROBE", installed_.c_str(), 1);

        const auto keys = dir_ / "keys";
        fs::create_directories(keys);
        const auto log = dir_ / "minisign.log";
        ASSERT_EQ(wait_child(spawn({"/usr/bin/minisign", "-G", "-W", "-f", "-p",
                                    (keys / "key.pub").string(), "-s", (keys / "key.sec").string()},
                                   log),
                             30s),
                  0)
            << read_text(log);

        recorded_ = dir_ / "restarted-with.txt";
        // Large enough for several progress steps (the shell reports every 64 KiB).
        std::string padding;
        for (int i = 0; i < 3000; ++i) padding += "#" + std::string(99, '=') + "\n";
        package_ = "#!/bin/sh\n# Tovra App 1.6.0 (test package)\n" + padding +
                   "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + recorded_.string() +
                   "'\n";
        const auto file = dir_ / "tovra_app-1.6.0";
        std::ofstream(file, std::ios::binary) << package_;
        ASSERT_EQ(wait_child(spawn({"/usr/bin/minisign", "-S", "-s", (keys / "key.sec").string(),
                                    "-m", file.string(), "-x", file.string() + ".minisig", "-t",
                                    "timestamp:1765692000\tfile:tovra_app-1.6.0"},
                                   log),
                             30s),
                  0)
            << read_text(log);
        host_.put_trickled("/pkg/tovra_app-1.6.0", package_, 64 * 1024, 1s);
        // The package's last piece waits until the test has seen and pictured the progress.
        host_.hold_end("/pkg/tovra_app-1.6.0", true);
        host_.put("/stable/latest.json",
                  json({{"version", "1.6.0"},
                        {"notes", "Road test release"},
                        {"url", host_.base() + "/pkg/tovra_app-1.6.0"},
                        {"signature", base64(read_text(file.string() + ".minisig"))}})
                      .dump());
        ::setenv("TOVRA_PROBE_UPDATER_ENDPOINTS", (host_.base() + "/stable/latest.json").c_str(),
                 1);
        ::setenv("TOVRA_PROBE_UPDATER_CA", host_.ca_file().c_str(), 1);
        ::setenv("TOVRA_PROBE_UPDATER_PUBKEY", base64(read_text(keys / "key.pub")).c_str(), 1);
    }
    void TearDown() override {
        WindowRoad::TearDown();
        ::setenv("TOVRA_WINDOW_PROBE", probe_.c_str(), 1);
        for (const char* name : {"TOVRA_PROBE_UPDATER_ENDPOINTS", "TOVRA_PROBE_UPDATER_CA",
                                 "TOVRA_PROBE_UPDATER_PUBKEY"})
            ::unsetenv(name);
    }

    static std::string base64(const std::string& in) {
        static const char* table =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        for (std::size_t i = 0; i < in.size(); i += 3) {
            std::uint32_t n = static_cast<std::uint8_t>(in[i]) << 16;
            if (i + 1 < in.size()) n |= static_cast<std::uint8_t>(in[i + 1]) << 8;
            if (i + 2 < in.size()) n |= static_cast<std::uint8_t>(in[i + 2]);
            out += table[(n >> 18) & 63];
            out += table[(n >> 12) & 63];
            out += i + 1 < in.size() ? table[(n >> 6) & 63] : '=';
            out += i + 2 < in.size() ? table[n & 63] : '=';
        }
        return out;
    }

    // The update card sits at the foot of the settings: whole, with its bar, in the pictures.
    void card_in_view() {
        driver_->run(
            "document.querySelector('[data-role=update-card]').scrollIntoView({block: "
            "'center'}); requestAnimationFrame(() => done(true));");
    }

    std::string probe_;
    fs::path installed_, recorded_;
    std::string package_;
    tovra::https_host::Host host_;
};

TEST_F(UpdateRoad, CheckUpdateNowProgressInstallAndRestartIntoTheNewProgram) {
    const int pid = app_pid();
    const auto arguments = arguments_of(pid);
    ASSERT_FALSE(arguments.empty());

    // The start-up check finds 1.6.0 and asks; Later leaves it to the settings.
    ASSERT_TRUE(page_wait([&] { return shown("[data-dialog=update-prompt]"); }))
        << "no update prompt: " << text_of("body");
    EXPECT_EQ(text_of("[data-dialog=update-prompt] ~ [data-field=update-text]"),
              "Version 1.6.0 is available. The update takes under a minute and the app restarts.")
        << text_of("[data-field=update-text]");
    shot("1-prompt");
    ASSERT_TRUE(click("[data-action=update-later]"));
    ASSERT_TRUE(page_wait([&] { return !shown("[data-dialog=update-prompt]"); }));

    // While a dongle update is marked running, Update now on the settings card starts nothing:
    // the package is not fetched and the card offers a new check.
    ASSERT_EQ(invoke_ok("probe_dongle_updating", {{"value", true}}), true);
    ASSERT_TRUE(click("[data-action=settings]"));
    ASSERT_TRUE(page_wait([&] { return shown("[data-screen=settings]"); }));
    const std::string card = "[data-role=update-card] [data-field=update-text]";
    EXPECT_TRUE(text_becomes(card, "Update available: 1.6.0")) << text_of(card);
    ASSERT_TRUE(click("[data-role=update-card] [data-action=update-install]"));
    EXPECT_TRUE(page_wait([&] {
        return shown("[data-role=update-card] [data-action=update-check]");
    })) << text_of(card);
    EXPECT_EQ(text_of(card), "Update check failed");
    EXPECT_EQ(host_.requests("/pkg/tovra_app-1.6.0"), 0);
    EXPECT_EQ(fs::file_size(installed_), fs::file_size(probe_));
    // The refusal is the close guard's: the page says an update is in progress.
    EXPECT_TRUE(page_wait([&] { return shown("[data-dialog=close-blocked]"); }));
    card_in_view();
    shot("2-refused");
    ASSERT_TRUE(click("[data-action=continue-upgrade]"));
    ASSERT_TRUE(page_wait([&] { return !shown("[data-dialog=close-blocked]"); }));
    ASSERT_EQ(invoke_ok("probe_dongle_updating", {{"value", false}}), false);

    // Settings → Check: the card offers the new version again.
    ASSERT_TRUE(click("[data-role=update-card] [data-action=update-check]"));
    EXPECT_TRUE(text_becomes(card, "Update available: 1.6.0")) << text_of(card);
    card_in_view();
    shot("3-available");

    // Update now: the card shows the download's progress as the package arrives.
    driver_->run(R"(
        window.__progress = [];
        const note = () => {
            const t = document.querySelector('[data-role=update-card] [data-field=update-text]')
                ?.textContent.trim();
            if (t && t.startsWith('Downloading') && window.__progress.at(-1) !== t)
                window.__progress.push(t);
        };
        new MutationObserver(note).observe(document.body, {subtree: true, childList: true,
            characterData: true});
        done(true);)");
    ASSERT_TRUE(click("[data-role=update-card] [data-action=update-install]"));
    // The host sends the package in pieces a second apart and holds its last piece, so the card
    // shows a step below 100 % until the test lets the download end.
    json seen;
    ASSERT_TRUE(page_wait([&] {
        try {
            seen = driver_->run("done(window.__progress)");
        } catch (const std::exception&) {
            return false;  // the window may already be gone
        }
        for (const auto& text : seen) {
            const auto t = text.get<std::string>();
            const int pct = std::atoi(t.c_str() + t.rfind(' ') + 1);
            if (pct > 0 && pct < 100) return true;
        }
        return false;
    })) << "no progress shown: "
        << seen;
    EXPECT_EQ(seen.at(0), "Downloading… 0%") << seen;
    card_in_view();
    shot("4-downloading");
    host_.hold_end("/pkg/tovra_app-1.6.0", false);

    // The package replaces the executable, keeping its mode, and the restart starts it with the
    // arguments the application had.
    EXPECT_TRUE(process_ended(pid, 60s)) << "the application did not end for the restart";
    EXPECT_TRUE(page_wait([&] { return fs::exists(recorded_); }))
        << "the new program did not start";
    EXPECT_EQ(read_text(installed_), package_);
    EXPECT_NE(fs::status(installed_).permissions() & fs::perms::owner_exec, fs::perms::none);
    std::vector<std::string> got;
    std::istringstream lines(read_text(recorded_));
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    EXPECT_EQ(got, arguments);
    EXPECT_TRUE(app_id_released(10s));
}

// A restart without an update: refused while a dongle update is marked running, then a new
// process of the same program owns the application id and shows its window.
class RestartRoad : public WindowRoad {
  protected:
    RestartRoad() : WindowRoad("restart") {}
    void TearDown() override {
        if (restarted_ > 0) {
            ::kill(restarted_, SIGTERM);
            if (!process_ended(restarted_, 10s)) ::kill(restarted_, SIGKILL);
            process_ended(restarted_, 5s);
        }
        WindowRoad::TearDown();
    }
    int restarted_ = 0;
};

TEST_F(RestartRoad, RefusedUnderADongleUpdateThenANewProcessWithItsWindow) {
    const int pid = app_pid();
    const auto title = state_["title"].get<std::string>();
    const auto arguments = arguments_of(pid);
    const auto scratch = dir_ / "query.log";
    ASSERT_EQ(app_id_owner(scratch), pid);
    ASSERT_TRUE(window_shown(pid, title, scratch));

    ASSERT_EQ(invoke_ok("probe_dongle_updating", {{"value", true}}), true);
    listen("upgrade://close-blocked");
    const auto refused = driver_->invoke("plugin:process|restart");
    ASSERT_TRUE(refused.contains("err")) << refused;
    EXPECT_NE(refused["err"].dump().find("restart refused: a firmware upgrade is in progress"),
              std::string::npos)
        << refused;
    EXPECT_EQ(await_events("upgrade://close-blocked", 1).size(), 1u);
    EXPECT_EQ(invoke_ok("probe_window_state")["pid"], pid);
    EXPECT_EQ(app_id_owner(scratch), pid);
    EXPECT_TRUE(page_wait([&] { return shown("[data-dialog=close-blocked]"); }));
    shot("1-refused");
    ASSERT_TRUE(click("[data-action=continue-upgrade]"));

    ASSERT_EQ(invoke_ok("probe_dongle_updating", {{"value", false}}), false);
    try {
        (void)driver_->invoke("plugin:process|restart");  // the answer may not outrun the exit
    } catch (const std::exception&) {
    }
    EXPECT_TRUE(process_ended(pid, 60s)) << "the application did not end for the restart";
    EXPECT_TRUE(page_wait([&] {
        const int owner = app_id_owner(scratch);
        if (owner > 0 && owner != pid) restarted_ = owner;
        return restarted_ > 0;
    })) << "no new process took the application id";
    EXPECT_EQ(arguments_of(restarted_), arguments);
    EXPECT_TRUE(page_wait([&] { return window_shown(restarted_, title, scratch); }))
        << "the new process shows no window";
}

// The dongle road: a dongle played by the simulator under the HID seam, listening to what the
// page asks and answering with status events as the dongle would. Behind its tunnel sits a
// headset simulator; the firmware host (the HTTPS host, signing with its own key) offers the
// dongle a newer firmware and the headset none, and logind's stand-in takes the sleep inhibitor.
class DongleRoad : public WindowRoad {
  protected:
    DongleRoad() : WindowRoad("dongle") {}

    void prepare() override {
        auto started = tovra::bluez_rig::Logind::start();  // points DBUS_SYSTEM_BUS_ADDRESS at it
        ASSERT_TRUE(started) << started.error();
        logind_ = std::move(*started);

        host_.put_signed("/" + image_path, image_);
        host_.put_signed("/mosker-dongle/firmware-manifest.json",
                         json({{"schema", 1},
                               {"model", "mosker-dongle"},
                               {"releases",
                                {{{"version", "3.12.5"},
                                  {"build_id", "b-3.12.5"},
                                  {"channel", "production"},
                                  {"packages",
                                   {{{"from", {"3.12"}},
                                     {"trust_anchor", "adk_reference"},
                                     {"path", image_path},
                                     {"sha256", sha256_hex(image_)},
                                     {"size", image_.size()}}}}}}}})
                             .dump());
        // The headset runs the newest firmware there is: no notice covers the lab.
        host_.put("/fw/hqz703/firmware-manifest.json",
                  json({{"branches",
                         {{{"id", "stable"},
                           {"name", "Stable"},
                           {"description_en", "Stable firmware"},
                           {"description_fi", "Vakaa laiteohjelmisto"},
                           {"description_de", "Stabile Firmware"},
                           {"latest_version", "3.4.0"},
                           {"firmware_path", "hqz703/stable.bin"}}}}})
                      .dump());
        const auto key = host_.public_key_der();
        std::ofstream(dir_ / "firmware.der", std::ios::binary)
            .write(reinterpret_cast<const char*>(key.data()),
                   static_cast<std::streamsize>(key.size()));
        for (const auto& [name, value] :
             {std::pair{"TOVRA_PROBE_DONGLE_FIRMWARE_BASE", host_.base() + "/"},
              std::pair{"TOVRA_PROBE_DONGLE_FIRMWARE_CA", host_.ca_file().string()},
              std::pair{"TOVRA_PROBE_DONGLE_FIRMWARE_KEY", (dir_ / "firmware.der").string()},
              std::pair{"TOVRA_PROBE_HEADSET_FIRMWARE_BASE", host_.base() + "/fw/"},
              std::pair{"TOVRA_PROBE_HEADSET_FIRMWARE_CA", host_.ca_file().string()},
              std::pair{"TOVRA_PROBE_HEADSET_FIRMWARE_KEY", (dir_ / "firmware.der").string()}})
            ::setenv(name, value.c_str(), 1);
    }
    void TearDown() override {
        WindowRoad::TearDown();
        logind_.reset();
        for (const char* name :
             {"TOVRA_PROBE_DONGLE_FIRMWARE_BASE", "TOVRA_PROBE_DONGLE_FIRMWARE_CA",
              "TOVRA_PROBE_DONGLE_FIRMWARE_KEY", "TOVRA_PROBE_HEADSET_FIRMWARE_BASE",
              "TOVRA_PROBE_HEADSET_FIRMWARE_CA", "TOVRA_PROBE_HEADSET_FIRMWARE_KEY"})
            ::unsetenv(name);
    }

    // The control requests the dongle received with this opcode: their payloads.
    std::vector<std::vector<int>> requests(int opcode) {
        std::vector<std::vector<int>> out;
        for (const auto& r : invoke_ok("probe_dongle_requests", {{"dongle", dongle_}}))
            if (r["opcode"] == opcode) out.push_back(r["payload"].get<std::vector<int>>());
        return out;
    }
    void status_event(const json& status, const json& peer = nullptr) {
        invoke_ok("probe_dongle_status", {{"dongle", dongle_}, {"status", status}, {"peer", peer}});
    }
    json update_state() { return invoke_ok("probe_dongle_update_state", {{"dongle", dongle_}}); }

    // Enough image reports for several whole percents between the page's progress steps.
    static std::string firmware_image() {
        std::string image(40'000, '\0');
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 11 + 3);
        return image;
    }

    const std::string image_path = "mosker-dongle/fw/3.12.5.bin";
    const std::string image_ = firmware_image();
    std::unique_ptr<tovra::bluez_rig::Logind> logind_;
    tovra::https_host::Host host_;
    int dongle_ = -1;
};

TEST_F(DongleRoad, PlugModePairingHeadsetSettingsMuteFirmwareAndUnplug) {
    // Music over Classic with aptX Adaptive to another maker's earbuds; the dongle can pair,
    // keeps the microphone mute to itself on request and carries a headset session through its
    // tunnel. Its update collection answers version 3.12 (the control collection's 3.12.4).
    const json play = {{"info",
                        {{"firmware", {3, 12, 4}},
                         {"commands", {2, 3, 4, 10, 16, 17, 20}},
                         {"capabilities", {10, 11}},
                         {"codecs", {1, 4, 6}}}},
                       {"status",
                        {{"valid", {0, 3, 4, 5, 14}},
                         {"mode", 0},
                         {"transport_policy", 1},
                         {"connection", 3},
                         {"active_transport", 1},
                         {"codec", 4}}},
                       {"peer",
                        {{"connected", true},
                         {"transport", 1},
                         {"name", "Studio Buds"},
                         {"address", "12:34:56:78:9A:BC"}}},
                       {"mic", 0},
                       {"version", {3, 12}},
                       {"write_latency_us", 5000},
                       {"headset", {{"battery", 37}, {"address", "00:1B:66:70:03:01"}}}};
    dongle_ = invoke_ok("probe_dongle_plug", {{"serial", "MD01-0123456789AB"}, {"play", play}})
                  .get<int>();

    // Plugged: the search shows the dongle's card, which opens its tab with the dongle's mode,
    // codec and firmware.
    ASSERT_TRUE(page_wait([&] { return shown("[data-device=dongle] [data-action=open-dongle]"); }))
        << text_of("body");
    shot("01-search-with-dongle");
    ASSERT_TRUE(click("[data-device=dongle] [data-action=open-dongle]"));
    ASSERT_TRUE(page_wait([&] { return shown("[data-page=dongle]"); }));
    EXPECT_TRUE(text_becomes("[data-field=mode] dd", "Music"));
    EXPECT_TRUE(text_becomes("[data-field=codec] dd", "aptX Adaptive"));
    EXPECT_TRUE(text_becomes("[data-field=firmware] dd", "3.12.4"));
    EXPECT_TRUE(text_becomes("[data-field=headset-line]", "Studio Buds · Classic"))
        << text_of("[data-field=headset-line]");
    EXPECT_EQ(attribute_of("[data-mode=hq]", "aria-checked"), "true");
    // Another maker's earbuds are not offered for settings.
    EXPECT_FALSE(shown("[data-action=open-headset]"));
    shot("02-dongle-tab");

    // Games: a mode request reaches the dongle; its status event moves the tile.
    ASSERT_TRUE(click("[data-mode=gaming]"));
    EXPECT_TRUE(page_wait([&] { return !requests(0x10).empty(); })) << "no mode request";
    EXPECT_EQ(requests(0x10), (std::vector<std::vector<int>>{{0x01, 0xFF}}));
    status_event({{"mode", 1}});
    EXPECT_TRUE(
        page_wait([&] { return attribute_of("[data-mode=gaming]", "aria-checked") == "true"; }));
    EXPECT_EQ(attribute_of("[data-mode=hq]", "aria-checked"), "false");
    EXPECT_TRUE(text_becomes("[data-field=mode] dd", "Games"));
    shot("03-games");

    // Pairing: the dongle searches, then a headset it paired connects; the dialog names it.
    ASSERT_TRUE(click("[data-row=pair]:not([disabled])"));
    ASSERT_TRUE(page_wait([&] { return shown("[data-dialog=dongle-pair]"); }));
    ASSERT_TRUE(click("[data-action=start-pairing]:not([disabled])"));
    EXPECT_TRUE(page_wait([&] { return requests(0x11).size() == 1; })) << "no pairing request";
    status_event({{"connection", 1}, {"state", 1 << 3}});
    EXPECT_TRUE(text_becomes("[data-field=pair-state]", "The dongle is looking for headphones…"));
    shot("04-pairing");
    status_event({{"connection", 3}, {"state", 0}}, {{"connected", true},
                                                     {"transport", 1},
                                                     {"name", "Tovra HQZ70.3"},
                                                     {"address", "00:1B:66:70:03:01"}});
    EXPECT_TRUE(
        text_becomes("[data-field=pair-state]", "Tovra HQZ70.3 is connected to the dongle."))
        << text_of("[data-field=pair-state]");
    shot("05-paired");
    ASSERT_TRUE(click("[data-action=ok]"));
    ASSERT_TRUE(page_wait([&] { return !shown("[data-dialog=dongle-pair]"); }));
    EXPECT_TRUE(text_becomes("[data-field=headset-line]", "Tovra HQZ70.3 · Classic"))
        << text_of("[data-field=headset-line]");

    // Settings on the headset line: the session runs through the dongle's tunnel to the headset
    // behind it, and the lab shows that headset's battery.
    ASSERT_TRUE(click("[data-row=headset] [data-action=open-headset]:not([disabled])"));
    ASSERT_TRUE(page_wait([&] { return shown("[data-page=lab]"); })) << text_of("body");
    EXPECT_TRUE(text_becomes("[data-part=device-header] [data-field=battery]", "37 %"))
        << text_of("[data-part=device-header]");
    EXPECT_TRUE(text_becomes("[data-part=device-header] [data-field=connection]", "Connected"))
        << text_of("[data-part=device-header]");
    EXPECT_NE(text_of("[data-part=device-header] [data-action=codec]")
                  .get<std::string>()
                  .find("Via the dongle"),
              std::string::npos)
        << text_of("[data-part=device-header]");
    EXPECT_EQ(update_state()["headset_session"], true);
    shot("06-headset-lab");
    ASSERT_TRUE(click("[data-section=dongle]"));
    ASSERT_TRUE(page_wait([&] { return shown("[data-page=dongle]"); }));
    EXPECT_TRUE(
        text_becomes("[data-field=headset-line]", "Tovra HQZ70.3 · Settings through the dongle"))
        << text_of("[data-field=headset-line]");

    // The microphone mute: the switch asks the dongle, whose answer sets the switch.
    const std::string mute = "[data-row=mic-mute] .toggle";
    ASSERT_EQ(attribute_of(mute, "aria-pressed"), "false");
    ASSERT_TRUE(click(mute + ":not([disabled])"));
    EXPECT_TRUE(page_wait([&] { return requests(0x14).size() == 1; })) << "no mute request";
    const auto asked = requests(0x14);
    ASSERT_EQ(asked.size(), 1u);
    ASSERT_GE(asked[0].size(), 2u);
    EXPECT_EQ(asked[0][1], 1) << "the request does not turn the mute on";
    EXPECT_TRUE(page_wait([&] { return attribute_of(mute, "aria-pressed") == "true"; }));
    shot("07-mute-on");

    // Firmware: the check offers 3.12.5 from the host.
    ASSERT_TRUE(click("[data-row=firmware] [data-action=firmware-update]:not([disabled])"));
    ASSERT_TRUE(page_wait([&] { return shown("[data-page=dongle-update]"); }));
    EXPECT_TRUE(text_becomes("[data-field=update-text]", "Version 3.12.5 is available."))
        << text_of("[data-page=dongle-update]");
    EXPECT_EQ(text_of("[data-field=update-status]"), "Mosker Dongle · 3.12.4");
    EXPECT_TRUE(shown("[data-field=update-body]"));
    shot("08-update-offered");

    // Update: the headset session through this dongle ends first, then the image goes over; the
    // dongle takes no more of it about a fifth of the way, so the page can be looked at mid-way.
    driver_->run(R"(
        window.__seen = {texts: [], fill: []};
        const note = () => {
            const t = document.querySelector('[data-field=update-text]')?.textContent.trim();
            if (t && window.__seen.texts.at(-1) !== t) window.__seen.texts.push(t);
            const r = document.querySelector('[data-page=dongle-update] [role=progressbar]');
            const v = r ? Number(r.getAttribute('aria-valuenow')) : null;
            if (v !== null && window.__seen.fill.at(-1) !== v) window.__seen.fill.push(v);
        };
        new MutationObserver(note).observe(document.body, {subtree: true, childList: true,
            characterData: true, attributes: true});
        done(true);)");
    invoke_ok("probe_dongle_hold_update", {{"dongle", dongle_}, {"reports", 40}});
    ASSERT_TRUE(click("[data-action=start-update]"));
    ASSERT_TRUE(page_wait([&] { return update_state()["held"] == true; }))
        << "the transfer did not get under way: " << text_of("[data-page=dongle-update]");
    int pct = -1;
    EXPECT_TRUE(page_wait([&] {
        const auto title = text_of("[data-field=update-title]");
        if (!title.is_string() || !title.get<std::string>().ends_with(" %")) return false;
        pct = std::atoi(title.get<std::string>().c_str());
        return pct > 0 && pct < 100;
    })) << text_of("[data-page=dongle-update]");
    EXPECT_EQ(text_of("[data-field=update-text]"), "Sending the firmware");
    EXPECT_TRUE(shown("[data-field=update-keep]"));
    EXPECT_TRUE(shown("[data-action=cancel-update]:not([disabled])"));
    EXPECT_EQ(update_state()["headset_session"], false) << "the headset session still runs";
    const tovra::bluez_rig::Inhibitor awake{"idle:sleep", "Tovra App", "Dongle firmware update",
                                            "block"};
    EXPECT_TRUE(logind_->wait_inhibitors([&](const auto& list) {
        return std::find(list.begin(), list.end(), awake) != list.end();
    })) << "sleep is not blocked during the update";
    shot("09-update-transferring");

    // The restarted dongle reports its new firmware; the update ends on the complete screen.
    invoke_ok("probe_dongle_info", {{"dongle", dongle_}, {"firmware", {3, 12, 5}}});
    invoke_ok("probe_dongle_release_update", {{"dongle", dongle_}});
    ASSERT_TRUE(page_wait([&] { return shown("[data-page=dongle-update][data-stage=done]"); },
                          std::chrono::minutes(2)))
        << text_of("[data-page=dongle-update]");
    EXPECT_EQ(text_of("[data-field=update-title]"), "Update complete");
    EXPECT_EQ(text_of("[data-field=update-text]"), "The dongle now runs version 3.12.5.");
    EXPECT_TRUE(text_becomes("[data-field=update-status]", "Mosker Dongle · 3.12.5"))
        << text_of("[data-field=update-status]");
    const auto state = update_state();
    EXPECT_EQ(state["image_sha256"], sha256_hex(image_)) << state;
    EXPECT_EQ(state["reboots"], 1) << state;
    EXPECT_TRUE(logind_->wait_inhibitors([](const auto& list) { return list.empty(); }));
    shot("10-update-complete");

    // The page followed the phases in their order, and the ring filled as the image went over.
    const json seen = driver_->run("done(window.__seen)");
    const std::vector<std::string> order = {"Preparing",
                                            "Connecting to the dongle",
                                            "Sending the firmware",
                                            "The dongle checks the firmware",
                                            "The dongle restarts",
                                            "Finishing",
                                            "The dongle now runs version 3.12.5."};
    auto next = order.begin();
    for (const auto& text : seen["texts"]) {
        next = std::find(next, order.end(), text.get<std::string>());
        ASSERT_NE(next, order.end()) << "out of order or unknown: " << text << " in " << seen;
    }
    for (const char* must : {"Sending the firmware", "The dongle restarts"})
        EXPECT_NE(std::find(seen["texts"].begin(), seen["texts"].end(), must), seen["texts"].end())
            << must << " not shown: " << seen;
    const auto fill = seen["fill"].get<std::vector<int>>();
    EXPECT_TRUE(std::is_sorted(fill.begin(), fill.end())) << seen;
    EXPECT_TRUE(std::find(fill.begin(), fill.end(), pct) != fill.end()) << pct << " " << seen;

    // Back to the tab, which shows the new firmware.
    ASSERT_TRUE(click("[data-action=update-back]"));
    ASSERT_TRUE(page_wait([&] { return shown("[data-page=dongle]"); }));
    EXPECT_TRUE(text_becomes("[data-field=firmware] dd", "3.12.5"));

    // Unplugged with no headset session: the tab goes and the search shows.
    ASSERT_TRUE(shown("[data-section=dongle]"));
    invoke_ok("probe_dongle_unplug", {{"dongle", dongle_}});
    EXPECT_TRUE(page_wait([&] { return !shown("[data-section=dongle]"); }));
    EXPECT_TRUE(page_wait([&] { return shown("[data-screen=discovery]"); }));
    EXPECT_FALSE(shown("[data-page=dongle]"));
    EXPECT_FALSE(shown("[data-device=dongle]"));
    shot("11-unplugged");
}

// Unplugged while the firmware goes over: the window's close is refused in the dongle's words,
// and once the dongle is gone the search screen tells why the update ended.
TEST_F(DongleRoad, UnpluggedWhileSendingTheFirmwareIsToldOnTheSearchScreen) {
    const json play = {{"info",
                        {{"firmware", {3, 12, 4}},
                         {"commands", {2, 3, 4, 10, 16, 17, 20}},
                         {"capabilities", {10, 11}},
                         {"codecs", {1, 4, 6}}}},
                       {"status", {{"valid", {0, 3}}, {"mode", 0}, {"transport_policy", 1}}},
                       {"version", {3, 12}}};
    dongle_ = invoke_ok("probe_dongle_plug", {{"serial", "MD01-0123456789AB"}, {"play", play}})
                  .get<int>();
    // The card's buttons change once the dongle's live record arrives (it can pair then): a
    // click before that can land on the button that takes the old one's place.
    ASSERT_TRUE(page_wait([&] { return shown("[data-device=dongle] [data-action=pair-dongle]"); }))
        << text_of("body");
    ASSERT_TRUE(click("[data-device=dongle] [data-action=open-dongle]"));
    ASSERT_TRUE(page_wait([&] { return shown("[data-page=dongle]"); }));
    ASSERT_TRUE(click("[data-row=firmware] [data-action=firmware-update]:not([disabled])"));
    ASSERT_TRUE(text_becomes("[data-field=update-text]", "Version 3.12.5 is available."))
        << text_of("[data-page=dongle-update]");
    invoke_ok("probe_dongle_hold_update", {{"dongle", dongle_}, {"reports", 40}});
    ASSERT_TRUE(click("[data-action=start-update]"));
    ASSERT_TRUE(page_wait([&] { return update_state()["held"] == true; }))
        << "the transfer did not get under way: " << text_of("[data-page=dongle-update]");
    ASSERT_TRUE(text_becomes("[data-field=update-text]", "Sending the firmware"))
        << text_of("[data-page=dongle-update]");

    invoke_ok("probe_close");
    ASSERT_TRUE(page_wait([&] { return shown("[data-dialog=close-blocked]"); }));
    EXPECT_EQ(text_of("[data-dialog=close-blocked] ~ .dlg-text"),
              "The app can't be closed while the dongle is being updated. Wait for it to finish, "
              "or cancel the update.");
    shot("12-close-refused-mid-update");
    ASSERT_TRUE(click("[data-action=continue-upgrade]"));
    ASSERT_TRUE(page_wait([&] { return !shown("[data-dialog=close-blocked]"); }));

    driver_->run(R"(
        window.__toasts = [];
        new MutationObserver(() => {
            for (const t of document.querySelectorAll('.toast[data-kind=error]')) {
                const text = t.textContent.trim();
                if (!window.__toasts.includes(text)) window.__toasts.push(text);
            }
        }).observe(document.body, {subtree: true, childList: true, characterData: true});
        done(true);)");
    invoke_ok("probe_dongle_unplug", {{"dongle", dongle_}});
    EXPECT_TRUE(page_wait([&] { return shown("[data-screen=discovery]"); })) << text_of("body");
    json toasts;
    EXPECT_TRUE(page_wait([&] {
        return !(toasts = driver_->run("done(window.__toasts)")).empty();
    })) << "no word of the failed update: "
        << text_of("body");
    EXPECT_EQ(toasts, json::array({"The dongle keeps its old firmware, so nothing broke. Unplug "
                                   "it, plug it back in and try again."}));
    shot("13-unplugged-mid-update");
}

// The headset firmware road: the stand-in Bluetooth service hands each link to the headset
// simulator program (its state file carries the update across the reboot's new process), and the
// firmware host (the HTTPS host with its CA and signing key) offers two branches.
class FirmwareRoad : public WindowRoad {
  protected:
    // Each road keeps its screenshots in a folder of its own: a road's start clears its folder.
    explicit FirmwareRoad(std::string road = "firmware") : WindowRoad(std::move(road)) {}

    void prepare() override {
        auto started = tovra::bluez_rig::Rig::start();  // points DBUS_SYSTEM_BUS_ADDRESS at it
        ASSERT_TRUE(started) << started.error();
        rig_ = std::move(*started);
        rig_->add_adapter("hci0", true);
        rig_->add_device("hci0", address, tovra::bluez_rig::DeviceProps::alias(name));
        state_file_ = dir_ / "headset.json";
        std::vector<std::string> sim = {env("TOVRA_HEADSET_SIM"), "--model", "hqz703",
                                        "--new-version",          "3.5.0",   "--state",
                                        state_file_.string()};
        sim.insert(sim.end(), sim_extra_.begin(), sim_extra_.end());
        rig_->set_simulator(address, sim);

        host_.put(
            "/fw/hqz703/firmware-manifest.json",
            json({{"branches",
                   {branch("stable", "Stable", "3.5.0"), branch("legacy", "Legacy", "3.4.0")}}})
                .dump());
        std::string image(24'000, '\0');
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + 5);
        host_.put_signed("/fw/hqz703/stable.bin", image);
        host_.put_signed("/fw/hqz703/legacy.bin", image);
        const auto key = host_.public_key_der();
        std::ofstream(dir_ / "firmware.der", std::ios::binary)
            .write(reinterpret_cast<const char*>(key.data()),
                   static_cast<std::streamsize>(key.size()));
        ::setenv("TOVRA_PROBE_HEADSET_FIRMWARE_BASE", (host_.base() + "/fw/").c_str(), 1);
        ::setenv("TOVRA_PROBE_HEADSET_FIRMWARE_CA", host_.ca_file().c_str(), 1);
        ::setenv("TOVRA_PROBE_HEADSET_FIRMWARE_KEY", (dir_ / "firmware.der").c_str(), 1);
    }
    void TearDown() override {
        WindowRoad::TearDown();
        rig_.reset();
        for (const char* name :
             {"TOVRA_PROBE_HEADSET_FIRMWARE_BASE", "TOVRA_PROBE_HEADSET_FIRMWARE_CA",
              "TOVRA_PROBE_HEADSET_FIRMWARE_KEY"})
            ::unsetenv(name);
    }

    static json branch(const std::string& id, const std::string& title,
                       const std::string& version) {
        return {{"id", id},
                {"name", title},
                {"description_en", title + " firmware"},
                {"description_fi", title + " laiteohjelmisto"},
                {"description_de", title + " Firmware"},
                {"latest_version", version},
                {"firmware_path", "hqz703/" + id + ".bin"}};
    }
    // From the search to the preparation dialog: connect the headset, which runs 3.4.0; the
    // automatic check finds 3.5.0 and tells; Update now offers two branches, the installed one
    // not to be chosen; the other one is picked.
    void to_preparation() {
        ASSERT_TRUE(
            click("[data-screen=discovery] [data-device] [data-action=connect]:not([disabled])"));
        ASSERT_TRUE(page_wait([&] { return shown("[data-page=lab]"); })) << text_of("body");
        ASSERT_TRUE(page_wait([&] { return shown("[data-dialog=fw-notice]"); }))
            << "no firmware notice: " << text_of("body");
        EXPECT_EQ(headset()["appVersion"], "3.4.0");
        shot("1-notice");
        ASSERT_TRUE(click("[data-action=update-now]"));
        ASSERT_TRUE(page_wait([&] { return shown("[data-dialog=branch-picker]"); }))
            << text_of("body");
        EXPECT_TRUE(shown("[data-branch=legacy] input[disabled]"))
            << "the installed branch is offered";
        shot("2-branches");
        ASSERT_TRUE(click("[data-branch=stable]"));
        ASSERT_TRUE(click("[data-action=update]:not([disabled])"));
        ASSERT_TRUE(page_wait([&] { return shown("[data-dialog=fw-prep]"); })) << text_of("body");
        shot("3-preparation");
    }

    // A local upgrade file: header with the model's variant, one data section and the footer.
    static std::string upgrade_file(std::size_t size) {
        auto be32 = [](std::size_t v) {
            std::string out;
            for (int shift = 24; shift >= 0; shift -= 8)
                out += static_cast<char>((v >> shift) & 0xFF);
            return out;
        };
        const std::string body = "HQZ703AB" + std::string(20, '\x01');
        std::string data(size, '\0');
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 13 + 1);
        return "APPUHDR1" + be32(body.size()) + body + "PARTDATA" + be32(data.size()) + data +
               "APPUPFTR" + be32(0);
    }
    // The simulator's settings, null before it wrote them.
    json headset() {
        auto parsed = json::parse(read_text(state_file_), nullptr, false);
        return parsed.is_discarded() ? json() : parsed;
    }

    static constexpr const char* address = "00:1B:66:70:03:01";
    static constexpr const char* name = "Tovra HQZ70.3";
    std::unique_ptr<tovra::bluez_rig::Rig> rig_;
    tovra::https_host::Host host_;
    fs::path state_file_;
    std::vector<std::string> sim_extra_;  // more options of the simulator program
};

TEST_F(FirmwareRoad, NoticeBranchRebootReconnectCompleteThenALocalFile) {
    to_preparation();
    ASSERT_FALSE(HasFatalFailure());

    // The stages and ring values the page shows, as they come.
    driver_->run(R"(
        window.__seen = {stages: [], ring: []};
        const note = () => {
            const s = document.querySelector('[data-field=stage]')?.textContent.trim();
            if (s && window.__seen.stages.at(-1) !== s) window.__seen.stages.push(s);
            const r = document.querySelector('[data-field=ring]')?.dataset.value;
            if (r && window.__seen.ring.at(-1) !== r) window.__seen.ring.push(r);
        };
        new MutationObserver(note).observe(document.body, {subtree: true, childList: true,
            characterData: true, attributes: true});
        done(true);)");
    ASSERT_TRUE(click("[data-action=start]"));
    ASSERT_TRUE(page_wait([&] { return shown("[data-screen=updating]"); })) << text_of("body");
    bool ringed = false;
    const bool complete = page_wait(
        [&] {
            // The headset's questions are answered as a user would.
            if (shown("[data-dialog=dfu-question]")) (void)click("[data-action=continue]");
            if (!ringed && text_of("[data-field=big]").is_string() &&
                text_of("[data-field=big]").get<std::string>().ends_with(" %")) {
                ringed = true;
                shot("4-updating");
            }
            return shown("[data-screen=complete]");
        },
        std::chrono::minutes(3));
    const json seen = driver_->run("done(window.__seen)");
    ASSERT_TRUE(complete) << "no complete screen: " << text_of("body") << " seen " << seen;
    EXPECT_TRUE(text_becomes("[data-screen=complete] [data-field=fw] .v-label", "3.5.0"));
    EXPECT_EQ(headset()["appVersion"], "3.5.0");
    shot("5-complete");

    const auto stages = seen["stages"].get<std::vector<std::string>>();
    const auto at = [&](const std::string& s) {
        return std::find(stages.begin(), stages.end(), s);
    };
    EXPECT_NE(at("Restarting the headphones…"), stages.end()) << seen;
    EXPECT_NE(at("Reconnecting…"), stages.end()) << seen;
    EXPECT_LT(at("Restarting the headphones…"), at("Reconnecting…")) << seen;
    // The ring filled as the image went over, up to full.
    const auto ring = seen["ring"];
    std::vector<int> filled;
    for (const auto& v : ring)
        if (v.get<std::string>() != "sweep") filled.push_back(std::stoi(v.get<std::string>()));
    EXPECT_TRUE(std::any_of(filled.begin(), filled.end(), [](int v) { return v > 0 && v < 100; }))
        << ring;
    ASSERT_FALSE(filled.empty());
    EXPECT_EQ(filled.back(), 100) << ring;

    // A local file set on the About dialog's file input: the file dialog shows its name, size
    // and digest prefix, and the file is installed.
    ASSERT_TRUE(click("[data-screen=complete] [data-action=done]"));
    ASSERT_TRUE(click("[data-page=lab] [data-row=about]:not([disabled])"));
    ASSERT_TRUE(page_wait([&] { return shown("[data-field=firmware-file]:not([disabled])"); }));
    const auto file = dir_ / "hqz703-local.bin";
    const std::string bytes = upgrade_file(60'000);
    std::ofstream(file, std::ios::binary) << bytes;
    ASSERT_TRUE(type("[data-field=firmware-file]", file.string()));
    ASSERT_TRUE(page_wait([&] { return shown("[data-dialog=fw-file]"); })) << text_of("body");
    EXPECT_EQ(text_of("[data-field=file-name]"), "hqz703-local.bin");
    EXPECT_EQ(text_of("[data-field=file-facts]"),
              "0.1 MB · SHA-256 " + sha256_hex(bytes).substr(0, 12));
    shot("6-file");
    ASSERT_TRUE(click("[data-action=continue]"));
    ASSERT_TRUE(click("[data-action=start]"));
    ASSERT_TRUE(page_wait(
        [&] {
            if (shown("[data-dialog=dfu-question]")) (void)click("[data-action=continue]");
            return shown("[data-screen=complete]");
        },
        std::chrono::minutes(3)))
        << "the file was not installed: " << text_of("body");
    EXPECT_EQ(headset()["upgradeImageBytes"], bytes.size()) << headset();
    shot("7-file-complete");
}

// The same headset reporting a low battery when the image is to be sent: the question shows, and
// Cancel ends on the cancelled screen with the headset's image untouched.
class LowBatteryFirmwareRoad : public FirmwareRoad {
  protected:
    LowBatteryFirmwareRoad() : FirmwareRoad("firmware-battery") {
        sim_extra_ = {"--warning", "0x21"};
    }
};

TEST_F(LowBatteryFirmwareRoad, TheBatteryQuestionCancelledEndsOnTheCancelledScreen) {
    to_preparation();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(click("[data-action=start]"));
    ASSERT_TRUE(page_wait([&] {
        return shown("[data-dialog=dfu-question][data-kind=battery_low]");
    })) << "no battery question: "
        << text_of("body");
    shot("4-question");
    ASSERT_TRUE(click("[data-action=cancel]"));
    ASSERT_TRUE(page_wait([&] { return shown("[data-screen=cancelled]"); }))
        << "not cancelled: " << text_of("body");
    EXPECT_FALSE(shown("[data-dialog=dfu-question]"));
    shot("5-cancelled");
    const auto sim = headset();
    EXPECT_EQ(sim["appVersion"], "3.4.0") << sim;
    EXPECT_EQ(sim["upgradeImageBytes"], 0) << sim;
}

// The focus ring: wherever a key moves the focus it is drawn, also when the focus before it came
// from a click (the engine alone then draws none for a focus that a script moves); a press with
// the mouse draws none.
class FocusRing : public WindowRoad {
  protected:
    explicit FocusRing(std::string road = "focus") : WindowRoad(std::move(road)) {}

    using Ring = std::pair<std::string, bool>;

    // The focused element, named by its action, section, cell, headset or role, and whether it
    // draws the 2px focus outline.
    Ring focused() {
        const auto got = driver_->run(R"(
            const a = document.activeElement;
            const d = a.dataset ?? {};
            const name = a === document.body ? 'the body'
                : d.action ?? d.section ?? d.cell ?? d.headset ?? a.getAttribute('role') ?? a.tagName;
            const s = getComputedStyle(a);
            done([name, s.outlineStyle === 'solid' && s.outlineWidth === '2px']);)");
        return {got[0].get<std::string>(), got[1].get<bool>()};
    }
    // Waits until the focus is on `at` (a name as focused() gives it); answers whether it then
    // draws the ring, or the place the focus stayed.
    Ring focus_on(const std::string& at) {
        Ring now;
        page_wait([&] { return (now = focused()).first == at; });
        return now;
    }
    // Presses Tab until the focus is on an element matching `css`; false when it never gets there.
    bool tab_to(const std::string& css, int limit = 60) {
        for (int i = 0; i < limit; ++i) {
            if (driver_->run("done(document.activeElement.matches(arguments[0]))", {css}) == true)
                return true;
            driver_->press({key::tab});
        }
        return false;
    }
};

// The delete dialog of the settings in three languages and both themes.
class FocusRingInDialogs : public FocusRing {
  protected:
    void prepare() override {
        download_ = dir_ / "cache/com.tovra.desktop/soundscapes/rain_and_thunder.m4a";
        fs::create_directories(download_.parent_path());
        std::ofstream(download_) << std::string(4096, 'x');
    }
    fs::path download_;
};

TEST_F(FocusRingInDialogs, DrawnWhereverAKeyMovesTheFocusAlsoAfterTheMouse) {
    const std::string dialog = "[data-dialog=delete-downloads]";
    const std::string opener = "[data-action=delete-downloads]:not([disabled])";
    for (const auto& [locale, theme] :
         {std::pair{"en", "light"}, std::pair{"de", "dark"}, std::pair{"fi", "light"}}) {
        SCOPED_TRACE(std::string(locale) + ", " + theme);
        const std::string pass = std::string(locale) + "-" + theme;
        ASSERT_TRUE(reload_with(
            {{"tovra.locale", locale}, {"tovra.eula_accepted", "1"}, {"tovra.appearance", theme}}));
        ASSERT_TRUE(click("[data-action=settings]"));

        // Opened and closed with the mouse: no ring, neither on Cancel nor on the opener that
        // gets the focus back.
        ASSERT_TRUE(click(opener));
        ASSERT_TRUE(page_wait([&] { return shown(dialog); }));
        EXPECT_EQ(focus_on("cancel"), Ring("cancel", false)) << "opened by a click";
        ASSERT_TRUE(click(".surface [data-action=cancel]"));
        ASSERT_TRUE(page_wait([&] { return !shown(dialog); }));
        EXPECT_EQ(focus_on("delete-downloads"), Ring("delete-downloads", false))
            << "given back after a click on Cancel";

        // Opened with the mouse again, then keys: a ring on each control Tab reaches, and on the
        // opener when Escape closes the dialog.
        ASSERT_TRUE(click(opener));
        ASSERT_TRUE(page_wait([&] { return shown(dialog); }));
        EXPECT_EQ(focus_on("cancel"), Ring("cancel", false)) << "opened by a click";
        driver_->press({key::tab});
        EXPECT_EQ(focus_on("confirm-delete"), Ring("confirm-delete", true)) << "Tab";
        shot(pass + "-1-tab-after-click");
        driver_->press({key::tab});
        EXPECT_EQ(focus_on("cancel"), Ring("cancel", true)) << "Tab again";
        driver_->press({key::shift, key::tab});
        EXPECT_EQ(focus_on("confirm-delete"), Ring("confirm-delete", true)) << "Shift+Tab";
        driver_->press({key::escape});
        ASSERT_TRUE(page_wait([&] { return !shown(dialog); }));
        EXPECT_EQ(focus_on("delete-downloads"), Ring("delete-downloads", true))
            << "given back after Escape";

        // The settings walked with Tab only, Enter on the delete button, then Tab.
        driver_->run("document.activeElement.blur(); done(true);");
        ASSERT_TRUE(tab_to(opener));
        driver_->press({key::enter});
        ASSERT_TRUE(page_wait([&] { return shown(dialog); }));
        EXPECT_EQ(focus_on("cancel"), Ring("cancel", true)) << "opened by Enter";
        driver_->press({key::tab});
        EXPECT_EQ(focus_on("confirm-delete"), Ring("confirm-delete", true)) << "Tab after Enter";
        shot(pass + "-2-tab-after-keys");
        driver_->press({key::escape});
        ASSERT_TRUE(page_wait([&] { return !shown(dialog); }));
    }
    EXPECT_TRUE(fs::exists(download_)) << "the download was deleted";
}

// A headset session through the stand-in Bluetooth service and a second connected headset, so
// the tab bar, the game and the switch menu show.
class FocusRingOnTheScreens : public FocusRing {
  protected:
    FocusRingOnTheScreens() : FocusRing("focus-screens") {}

    void prepare() override {
        auto started = tovra::bluez_rig::Rig::start();  // points DBUS_SYSTEM_BUS_ADDRESS at it
        ASSERT_TRUE(started) << started.error();
        rig_ = std::move(*started);
        rig_->add_adapter("hci0", true);
        using tovra::bluez_rig::DeviceProps;
        rig_->add_device("hci0", address, DeviceProps::alias("Tovra HQZ70.3").connected());
        rig_->add_device("hci0", "00:1B:66:40:00:02",
                         DeviceProps::alias("Tovra HQZ40").connected());
        rig_->set_simulator(address, {env("TOVRA_HEADSET_SIM"), "--model", "hqz703", "--state",
                                      (dir_ / "headset.json").string()});
    }
    void TearDown() override {
        WindowRoad::TearDown();
        rig_.reset();
    }
    static constexpr const char* address = "00:1B:66:70:03:01";
    std::unique_ptr<tovra::bluez_rig::Rig> rig_;
};

TEST_F(FocusRingOnTheScreens, TabBarGameSwitchMenuAndSliderAfterTheMouse) {
    // Open the HQZ70.3 from the search: the lab with the tab bar.
    std::string device;
    ASSERT_TRUE(page_wait([&] {
        const auto id = driver_->run(
            "const c = [...document.querySelectorAll('[data-screen=discovery] [data-device]')]"
            ".find((e) => e.querySelector('.name')?.textContent.trim() === 'Tovra HQZ70.3');"
            "done(c?.querySelector('[data-action=connect]:not([disabled])') ? c.dataset.device : "
            "null);");
        if (id.is_string()) device = id.get<std::string>();
        return !device.empty();
    })) << text_of("body");
    ASSERT_TRUE(click("[data-device=\"" + device + "\"] [data-action=connect]"));
    ASSERT_TRUE(page_wait([&] { return text_of("[data-field=connection]") == "Connected"; }))
        << text_of("body");

    // The switch menu opened with the mouse: its item is focused without a ring; Down and Up
    // draw it, and so does Escape on the button it gives the focus back to.
    ASSERT_TRUE(click("[data-action=switch-headset]:not([disabled])"));
    ASSERT_TRUE(page_wait([&] { return shown("[role=menu] [role=menuitem]"); }));
    const auto on_item = [&] {
        return driver_->run("done(document.activeElement.matches('[role=menuitem]'))") == true;
    };
    ASSERT_TRUE(page_wait(on_item)) << "no headset item focused: " << focused().first;
    const auto first = focused();
    EXPECT_FALSE(first.second) << "opened by a click: " << first.first;
    driver_->press({key::down});
    auto second = focused();
    EXPECT_TRUE(page_wait([&] { return (second = focused()).first != first.first; }))
        << "Down did not move the focus";
    EXPECT_TRUE(on_item()) << second.first;
    EXPECT_TRUE(second.second) << "Down: " << second.first;
    shot("1-switch-menu-down");
    driver_->press({key::up});
    EXPECT_EQ(focus_on(first.first), Ring(first.first, true)) << "Up";
    driver_->press({key::escape});
    EXPECT_EQ(focus_on("switch-headset"), Ring("switch-headset", true)) << "Escape";

    // The lab's step slider, reached by Tab after a click on transparency, steps with an arrow.
    ASSERT_TRUE(click("[data-part=noise-control] [data-mode=transparency]:not([disabled])"));
    const std::string slider = "[data-part=transparency-level] [role=slider]";
    ASSERT_TRUE(page_wait([&] { return attribute_of(slider, "aria-disabled") == "false"; }))
        << text_of("[data-part=noise-control]");
    ASSERT_TRUE(tab_to(slider));
    const auto before = attribute_of(slider, "aria-valuenow");
    driver_->press({before == attribute_of(slider, "aria-valuemax") ? key::left : key::right});
    EXPECT_TRUE(page_wait([&] { return attribute_of(slider, "aria-valuenow") != before; }))
        << "the slider did not step";
    EXPECT_EQ(focused(), Ring("slider", true));
    shot("2-step-slider");

    // The game's tab pressed with the mouse: its guide opens; closed with Enter, the focus goes
    // back to the tab with a ring.
    ASSERT_TRUE(click("[data-section=mine]"));
    ASSERT_TRUE(page_wait([&] { return focused().first == "help-veikko"; })) << text_of("body");
    driver_->press({key::enter});
    EXPECT_EQ(focus_on("mine"), Ring("mine", true)) << "the guide closed with Enter";

    // The tab bar: the EQ tab pressed with the mouse, then the arrows, Home and End.
    ASSERT_TRUE(click("[data-section=eq]"));
    EXPECT_EQ(focus_on("eq"), Ring("eq", false)) << "pressed with the mouse";
    // the key, the tab then selected and focused
    for (const auto& [pressed, want] :
         {std::pair{key::right, "sound"}, std::pair{key::left, "eq"}, std::pair{key::end, "mine"},
          std::pair{key::home, "lab"}, std::pair{key::left, "mine"},
          std::pair{key::right, "lab"}}) {
        driver_->press({pressed});
        EXPECT_EQ(focus_on(want), Ring(want, true)) << "the key before " << want;
        EXPECT_EQ(attribute_of("[data-section=" + std::string(want) + "]", "aria-selected"),
                  "true");
        if (std::string_view(want) == "sound") shot("3-tab-bar-right");
    }

    // The game's cells, reached by Tab, take "f".
    ASSERT_TRUE(click("[data-section=mine]"));
    ASSERT_TRUE(tab_to("[data-cell]"));
    const auto cell = focused();
    EXPECT_TRUE(cell.second) << cell.first;
    const auto unflagged = attribute_of("[data-cell=\"" + cell.first + "\"]", "aria-label");
    driver_->press({"f"});
    EXPECT_TRUE(page_wait([&] {
        return attribute_of("[data-cell=\"" + cell.first + "\"]", "aria-label") != unflagged;
    })) << "f did not flag the cell";
    EXPECT_EQ(focused(), Ring(cell.first, true));
    shot("4-game-cell");
}

}  // namespace
