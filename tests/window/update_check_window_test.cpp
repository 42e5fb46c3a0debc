// The application's update check from the settings card, in the real window: an update endpoint
// where nothing is published reads "up to date"; one that cannot be reached (a closed port, a
// certificate from a CA the application does not trust) reads as a failed check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app_window.hpp"
#include "tovra/https_host/host.hpp"
#include "tovra/test_support/closed_port.hpp"

namespace {

using namespace tovra_window_test;

class UpdateCheckWindow : public AppWindow {
  protected:
    // Each case starts its own application, with its own endpoint.
    void SetUp() override {}
    void TearDown() override {
        AppWindow::TearDown();
        ::unsetenv("TOVRA_PROBE_UPDATER_ENDPOINTS");
        ::unsetenv("TOVRA_PROBE_UPDATER_CA");
    }

    // Starts the application with this update endpoint, for a user past the language and terms.
    ::testing::AssertionResult start_with(const std::string& endpoint) {
        close_app();
        ::setenv("TOVRA_PROBE_UPDATER_ENDPOINTS", endpoint.c_str(), 1);
        ::setenv("TOVRA_PROBE_UPDATER_CA", host_.ca_file().c_str(), 1);
        make_home();
        launch();
        if (!open_past_first_pages())
            return ::testing::AssertionFailure() << "the page did not open past the first pages";
        return ::testing::AssertionSuccess();
    }

    json card_text() {
        return driver_->run(
            "const e = document.querySelector('[data-role=update-card] [data-field=update-text]');"
            "done(e ? e.textContent.trim() : null);");
    }

    // Settings, then the card's check: its text once the check has ended.
    std::string check_from_settings() {
        if (!press_on("[data-action=settings]")) return "no settings button";
        if (!press_on("[data-role=update-card] [data-action=update-check]"))
            return "no check button";
        json text;
        page_wait([&] {
            text = card_text();
            return text == "You're up to date" || text == "Update check failed";
        });
        return text.is_string() ? text.get<std::string>() : text.dump();
    }

    tovra::https_host::Host host_;
};

TEST_F(UpdateCheckWindow, NothingPublishedIsUpToDateAndAnUnreachableHostAFailedCheck) {
    const tovra::test_support::ClosedPort closed;
    tovra::https_host::Host stranger;
    stranger.put("/stable/latest.json", "{}");
    host_.put_status("/stable/latest.json", "404");

    const struct {
        const char* name;
        std::string endpoint;
        const char* card;
    } cases[] = {
        {"nothing published", host_.base() + "/stable/latest.json", "You're up to date"},
        {"closed port", closed.https_url("/stable/latest.json"), "Update check failed"},
        {"untrusted certificate", stranger.base() + "/stable/latest.json", "Update check failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(start_with(c.endpoint));
        EXPECT_EQ(check_from_settings(), c.card);
    }
    // The host was asked: at start-up and by the check.
    EXPECT_GE(host_.requests("/stable/latest.json"), 2);
}

}  // namespace
