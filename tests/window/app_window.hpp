#pragma once
// The fixture of the real-window tests: a private home for the application, WebKitWebDriver
// launching the window-test build of it (TOVRA_WINDOW_PROBE: the real start-up, window and page
// with a few probe_ commands), and the page's internals to call commands through.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "tovra/test_support/temp_dir.hpp"
#include "webdriver.hpp"

namespace tovra_window_test {

inline std::string probe_path() {
    const char* p = std::getenv("TOVRA_WINDOW_PROBE");
    return p ? p : "";
}

class AppWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        make_home();
        launch();
    }
    void TearDown() override {
        close_app();
        if (HasFailure()) home_->keep();
        home_.reset();
    }

    // A fresh home, data, cache and config folder for the application, named after the test.
    void make_home() {
        namespace fs = std::filesystem;
        home_ = std::make_unique<tovra::test_support::TempDir>(
            std::string("tovra_window_") +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        dir_ = home_->path;
        fs::create_directories(dir_ / "home");
        ::setenv("HOME", (dir_ / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
    }

    // Starts the driver, which launches the application with this process's environment, and
    // waits until the page has loaded and its internals are there.
    void launch() {
        driver_ = std::make_unique<WebDriver>(probe_path(), dir_ / "driver.log");
        ASSERT_TRUE(page_wait([&] {
            return driver_
                ->run("done(!!window.__TOVRA_INTERNALS__ && document.readyState === 'complete')")
                .get<bool>();
        })) << "the page did not load";
        state_ = invoke_ok("probe_window_state");
    }

    // Ends the driver's session and the application; a later launch() is a first instance again.
    void close_app() {
        driver_.reset();
        if (state_.contains("pid")) {
            const int pid = state_["pid"].get<int>();
            if (!process_ended(pid, 0ms)) {
                ::kill(pid, SIGKILL);
                process_ended(pid, 5s);
            }
            // The bus may not have seen the process go yet: a launch before it has would find
            // the application id taken and end as a second instance.
            app_id_released(10s);
        }
        state_ = json();
    }

    // True once nothing owns the application id on the session bus (waits up to `limit`).
    bool app_id_released(std::chrono::milliseconds limit) {
        const auto out = dir_ / "bus-query.log";
        return page_wait(
            [&] {
                std::filesystem::remove(out);
                const pid_t query =
                    spawn({"/usr/bin/dbus-send", "--session", "--print-reply",
                           "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus.NameHasOwner", "string:com.tovra.desktop"},
                          out);
                wait_child(query, 5s);
                std::ifstream in(out);
                const std::string reply((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
                return reply.find("boolean false") != std::string::npos;
            },
            limit);
    }

    // Stores the entries in the page's local storage and loads the page again; true once the new
    // page has loaded with its internals.
    bool reload_with(const json& entries) {
        driver_->run(
            "window.__first_load = true;"
            "for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, v);"
            "done(true);",
            json::array({entries}));
        driver_->refresh();
        return page_wait([&] {
            try {
                return driver_
                    ->run(
                        "done(!!window.__TOVRA_INTERNALS__ && document.readyState === "
                        "'complete' && !window.__first_load)")
                    .get<bool>();
            } catch (const std::exception&) {
                return false;  // the driver may refuse scripts while the page navigates
            }
        });
    }

    // Loads the page again as for a user past the language and terms; true once the settings
    // button is there.
    bool open_past_first_pages() {
        return reload_with({{"tovra.locale", "en"}, {"tovra.eula_accepted", "1"}}) &&
               page_wait([&] {
                   return driver_->run("done(!!document.querySelector('[data-action=settings]'))")
                       .get<bool>();
               });
    }

    // Clicks the element at `css` once it is there; false when it never is.
    bool press_on(const std::string& css) {
        return page_wait([&] { return driver_->click_at(css); });
    }

    json invoke_ok(const std::string& command, const json& payload = json::object()) {
        auto reply = driver_->invoke(command, payload);
        EXPECT_TRUE(reply.contains("ok")) << command << ": " << reply.dump();
        return reply.value("ok", json());
    }

    // Starts collecting an event in the page; answers the listener id.
    int listen(const std::string& event) {
        auto reply = driver_->run(
            "window.__got = window.__got || {}; const ev = arguments[0]; window.__got[ev] = [];"
            "window.__TOVRA_INTERNALS__.listen(ev, (e) => window.__got[ev].push(e)).then(done, e "
            "=> done(String(e)));",
            {event});
        EXPECT_TRUE(reply.is_number()) << reply.dump();
        return reply.is_number() ? reply.get<int>() : -1;
    }
    json received(const std::string& event) {
        return driver_->run("done(window.__got[arguments[0]])", {event});
    }
    // Waits until `count` events arrived (or the limit passes); answers what arrived.
    json await_events(const std::string& event, std::size_t count) {
        json got;
        page_wait([&] { return (got = received(event)).size() >= count; });
        return got;
    }

    int app_pid() const { return state_["pid"].get<int>(); }

    std::unique_ptr<tovra::test_support::TempDir> home_;
    std::filesystem::path dir_;
    std::unique_ptr<WebDriver> driver_;
    json state_;
};

}  // namespace tovra_window_test
