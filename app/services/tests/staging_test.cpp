// The staging self-update: the manifest derivation and the progress arithmetic as pure functions,
// then staging_update_check and staging_update_install through the command table against the
// HTTPS test host, with keys and signatures made by the minisign CLI and the application's own
// exit guard.
#include "services/staging.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/table.hpp"
#include "dongle/service.hpp"
#include "main/exit_guard.hpp"
#include "services/commands.hpp"
#include "services/staging_update.hpp"
#include "state/app_state.hpp"
#include "tovra/https_host/host.hpp"
#include "tovra/minisign/cli.hpp"
#include "tovra/shell/updater.hpp"
#include "tovra/test_support/fake_app.hpp"
#include "tovra/test_support/temp_dir.hpp"

namespace tovra_app_lib {
namespace {

namespace fs = std::filesystem;
namespace cli = tovra::minisign::testing;
using json = nlohmann::json;
using tovra::shell::Reply;
using tovra::test_support::read_all;
using tovra::test_support::TempDir;
using tovra::test_support::write_file;
using namespace std::chrono_literals;
// A command's refusal: its code and detail.
using Refusal = std::pair<std::string, json>;

// Puts `endpoints` under updater.endpoints beside a placeholder pubkey, so the rows below differ
// only in the endpoints value; a plain string is passed through as it is and counts as no
// endpoints.
json plugins_with(json endpoints) {
    return {{"updater", {{"endpoints", std::move(endpoints)}, {"pubkey", "x"}}}};
}

TEST(StagingEndpoints, DerivesEachEndpointOrSaysWhyNot) {
    struct Case {
        json plugins;
        std::vector<std::string> urls;
        std::string error;  // "" when the derivation succeeds
    };
    // The rows follow the order of the errors: no updater, then no endpoints array, then a
    // non-string entry, then an entry with no '/', and then a derived URL with no scheme.
    const std::vector<Case> cases{
        {json::object(), {}, "no updater config"},
        {{{"updater", "https://u/latest.json"}}, {}, "no updater endpoints configured"},
        {{{"updater", {{"pubkey", "x"}}}}, {}, "no updater endpoints configured"},
        {plugins_with("https://u/latest.json"), {}, "no updater endpoints configured"},
        {plugins_with({"https://u/latest.json", 7}), {}, "endpoint is not a string"},
        {plugins_with({"latest.json"}), {}, "unexpected endpoint shape: latest.json"},
        {plugins_with({"u/latest.json"}), {}, "bad staging url u/staging/latest.json: Bad scheme"},
        {plugins_with(json::array()), {}, ""},
        {plugins_with({"https://u.example/desktop/stable/latest.json", "http://v.example/l.json"}),
         {"https://u.example/desktop/stable/staging/latest.json",
          "http://v.example/staging/l.json"},
         ""},
        // Cut at the last '/' of the whole text, query included.
        {plugins_with({"https://u.example/a/latest.json?path=x/y"}),
         {"https://u.example/a/latest.json?path=x/staging/y"},
         ""},
        {plugins_with({"https://u.example/stable/"}), {"https://u.example/stable/staging/"}, ""},
    };
    // Each failure message prints the row's plugins JSON, so a failing row can be identified.
    for (const auto& c : cases) {
        auto r = staging_endpoints(c.plugins);
        if (c.error.empty()) {
            // This is an ASSERT because the next line dereferences `r`, and dereferencing an
            // expected that holds no value is undefined.
            ASSERT_TRUE(r.has_value()) << c.plugins << ": " << r.error();
            EXPECT_EQ(*r, c.urls) << c.plugins;
        } else {
            ASSERT_FALSE(r.has_value()) << c.plugins;
            EXPECT_EQ(r.error(), c.error) << c.plugins;
        }
    }
}

// chunk() adds each chunk's size to a running count and returns a percent only when it should be
// sent. For example, chunks 5, 4, 1, 990 of 1000 make running counts 5, 9, 10, 1000. Rounding down
// gives 0, 0, 1, 100, and the repeated 0 is dropped. With 600 and 600 of 1000, the second count of
// 1200 reports 100. With no total, or a total of 0, nothing is sent.
TEST(StagingProgress, PercentRoundsDownAndRepeatsAreNotSent) {
    using Chunks = std::vector<std::size_t>;
    using Sent = std::vector<std::uint64_t>;
    struct Case {
        Chunks chunks;
        std::optional<std::uint64_t> total;
        Sent sent;
    };
    const std::vector<Case> cases{
        {{400, 400, 200}, 1000, {40, 80, 100}},
        {{400, 400, 200}, std::nullopt, {}},
        {{400, 400, 200}, 0, {}},
        {{5, 4, 1, 990}, 1000, {0, 1, 100}},  // the first always; unchanged values never
        {{600, 600}, 1000, {60, 100}},        // more than announced counts as all of it
    };
    // Each row gets a new DownloadProgress because the count carries over between chunk calls.
    for (const auto& c : cases) {
        DownloadProgress progress;
        Sent sent;
        for (auto n : c.chunks)
            if (auto p = progress.chunk(n, c.total)) sent.push_back(*p);
        EXPECT_EQ(sent, c.sent) << c.chunks.size() << " chunks, total "
                                << (c.total ? std::to_string(*c.total) : "none");
    }
}

// The commands as the page calls them, on an application that has what the window start-up
// registers: the updater's settings (the suite's key, the test host's CA, a target file of the
// test's) with the application's exit guard, AppState, the dongle service and StagingUpdate.
class StagingChannel : public ::testing::Test {
  protected:
    // The key pair is made once for the whole suite with the minisign CLI. It lives on the heap
    // because it must outlive the individual tests and is freed in TearDownTestSuite.
    static void SetUpTestSuite() {
        keys_dir_ = new TempDir("staging-keys");
        keys_ = new cli::Keys(cli::make_keys(keys_dir_->path));
    }
    // The keys are deleted before the directory that holds their files, which is the reverse of
    // the order they were created.
    static void TearDownTestSuite() {
        delete keys_;
        delete keys_dir_;
    }

    // Every test starts on the staging channel. The target file holds "old executable", and later
    // assertions compare against that text. The updater points at the test host's stable manifest,
    // and the staging commands derive ".../desktop/staging/latest.json" from it.
    void SetUp() override {
        ::setenv("TOVRA_APP_UPDATE_CHANNEL", "staging", 1);
        fs::create_directories(target().parent_path());
        write_file(target(), "old executable");
        auto context = std::make_shared<tovra::shell::UpdaterContext>();
        context->settings.endpoints = {host_.base() + "/desktop/latest.json"};
        context->settings.pubkey = keys_->public_base64();
        context->settings.current_version = "1.5.0";
        context->settings.target = target();
        context->settings.ca_file = host_.ca_file();
        context->guard = refuse_exit_if_upgrading;
        // The context is kept in context_ so that a test can change its endpoints after SetUp.
        context_ = app_.manage(std::move(context));
        app_.manage(std::make_shared<AppState>());
        app_.manage(dongles_);
        app_.manage(std::make_shared<StagingUpdate>());
    }
    // The environment belongs to the whole process, so the channel is cleared here and does not
    // reach the next test.
    void TearDown() override { ::unsetenv("TOVRA_APP_UPDATE_CHANNEL"); }

    // The target gets its own "app" directory, so files_beside_target counts only what the install
    // leaves next to it.
    fs::path target() const { return dir_.path / "app" / "tovra_app"; }

    // call() dispatches a command with no arguments and waits for the reply that the resolver puts
    // in the promise. The table is built once and shared by every test. After 60 seconds with no
    // reply, it returns an error with the code "no answer" so the test does not hang.
    Reply call(const std::string& name) {
        static const commands::Table table = [] {
            commands::Table t;
            services::register_commands(t);
            return t;
        }();
        auto promise = std::make_shared<std::promise<Reply>>();
        auto future = promise->get_future();
        tovra::shell::Invoke invoke{
            name, json::object(),
            tovra::shell::Resolver([promise](Reply r) { promise->set_value(std::move(r)); })};
        // If dispatch returns false, the test fails here, but the wait still runs and ends in "no
        // answer" if the resolver is never called.
        EXPECT_TRUE(commands::dispatch(table, app_, invoke));
        if (future.wait_for(60s) != std::future_status::ready)
            return {Reply::Kind::error, R"({"code":"no answer","detail":null})"};
        return future.get();
    }
    // A refusal yields the string "refused", which matches no expected value such as "1.6.0" or
    // null, so the caller's comparison fails as well.
    json ok(const std::string& name) {
        auto r = call(name);
        EXPECT_EQ(r.kind, Reply::Kind::ok) << name << ": " << r.body;
        return r.kind == Reply::Kind::ok ? json::parse(r.body) : json("refused");
    }
    // An ok reply yields {"answered", null}, which matches no expected Refusal.
    Refusal refused(const std::string& name) {
        auto r = call(name);
        EXPECT_EQ(r.kind, Reply::Kind::error) << name << ": " << r.body;
        if (r.kind != Reply::Kind::error) return {"answered", nullptr};
        auto e = json::parse(r.body);
        return {e["code"].get<std::string>(), e["detail"]};
    }

    // A package signed with the suite's key, offered as `version` by the staging manifest.
    void publish(const std::string& package, const std::string& version = "1.6.0",
                 const std::string& served = "") {
        // The signature is made over `package`, while the host serves `served` when that is given.
        // A test can therefore serve bytes that differ from the signed ones while the manifest
        // stays valid.
        const auto file = dir_.path / "package.bin";
        write_file(file, package);
        host_.put("/pkg/tovra_app", served.empty() ? package : served);
        host_.put("/desktop/staging/latest.json",
                  json{{"version", version},
                       {"url", host_.base() + "/pkg/tovra_app"},
                       {"signature", cli::base64_encode(read_all(keys_->sign(file)))}}
                      .dump());
    }
    // Each progress event must carry exactly one field, "percent".
    std::vector<std::uint64_t> percents() const {
        std::vector<std::uint64_t> out;
        for (const auto& p : app_.payloads(app_update_progress_event)) {
            EXPECT_EQ(p.size(), 1u) << p;
            out.push_back(p["percent"].get<std::uint64_t>());
        }
        return out;
    }
    // A count of 1 means only the executable is in its directory; any file the install leaves
    // there raises the count.
    std::size_t files_beside_target() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(target().parent_path())) ++n;
        return n;
    }

    static TempDir* keys_dir_;
    static cli::Keys* keys_;
    TempDir dir_{"staging-test"};
    tovra::https_host::Host host_;
    tovra::test_support::FakeApp app_;
    std::shared_ptr<tovra::shell::UpdaterContext> context_;
    // The fixture keeps the dongle service so that a test can set a running firmware upgrade,
    // which the install then sees.
    std::shared_ptr<dongle::DongleService> dongles_ = std::make_shared<dongle::DongleService>();
};
TempDir* StagingChannel::keys_dir_ = nullptr;
cli::Keys* StagingChannel::keys_ = nullptr;

TEST_F(StagingChannel, ChecksTheStagingManifestAndInstallsWithProgress) {
    // Serving 1000 bytes in 400-byte pieces gives counts of 400, 800 and 1000 if each piece
    // arrives alone. That matches the 40, 80, 100 row of the pure test.
    const std::string package(1000, 'n');
    publish(package);
    // 400 bytes at a time, so the download arrives in several pieces.
    host_.put_trickled("/pkg/tovra_app", package, 400, 100ms);
    // The check answers with the staging manifest's version, and that version becomes the pending
    // update.
    EXPECT_EQ(ok("staging_update_check"), "1.6.0");
    EXPECT_EQ(host_.requests("/desktop/staging/latest.json"), 1);
    EXPECT_EQ(host_.requests("/desktop/latest.json"), 0) << "the stable manifest is not asked";

    // The install answers null, replaces the target's contents and leaves no other file beside it.
    EXPECT_EQ(ok("staging_update_install"), nullptr);
    EXPECT_EQ(read_all(target()), package);
    EXPECT_EQ(files_beside_target(), 1u);
    // How the pieces fall depends on the network; whatever they were, each value is new, the
    // last is 100 and nothing follows it.
    const auto sent = percents();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), 100u);
    // The sent values must rise strictly, so no value is repeated.
    for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_LT(sent[i - 1], sent[i]);

    // The install took the pending update, so a second install finds nothing.
    EXPECT_EQ(refused("staging_update_install"), (Refusal{"no_pending_update", nullptr}));
}

// When the host sends no length, chunk gets no total, so no progress event is sent. This matches
// the row with no total in the pure test.
TEST_F(StagingChannel, NoProgressWithoutAnAnnouncedLength) {
    const std::string package(3000, 'p');
    publish(package);
    host_.put_without_length("/pkg/tovra_app", package);
    EXPECT_EQ(ok("staging_update_check"), "1.6.0");
    EXPECT_EQ(ok("staging_update_install"), nullptr);
    EXPECT_EQ(read_all(target()), package);
    EXPECT_TRUE(percents().empty());
}

// The checks run in a fixed order. First the channel must be "staging"; surrounding spaces and
// letter case are ignored, as " STAGING " shows, but extra words are not. Next comes the endpoint
// derivation, then the https requirement on the derived URL, and last the updater build, which is
// where an empty endpoint list fails.
TEST_F(StagingChannel, RefusalsBeforeTheCheck) {
    struct Case {
        const char* channel;  // nullptr: unset
        std::vector<std::string> endpoints;
        Refusal refusal;
    };
    const std::string base = host_.base();
    const std::vector<Case> cases{
        {nullptr, {base + "/desktop/latest.json"}, {"not_on_staging_channel", nullptr}},
        {"stable", {base + "/desktop/latest.json"}, {"not_on_staging_channel", nullptr}},
        {"staging x", {base + "/desktop/latest.json"}, {"not_on_staging_channel", nullptr}},
        {"staging",
         {"latest.json"},
         {"update_config_invalid", "unexpected endpoint shape: latest.json"}},
        {" STAGING ",
         {"u/latest.json"},
         {"update_config_invalid", "bad staging url u/staging/latest.json: Bad scheme"}},
        {"staging",
         {"http://127.0.0.1:1/desktop/latest.json"},
         {"staging_endpoint_rejected",
          "updater endpoint http://127.0.0.1:1/desktop/staging/latest.json is not an https "
          "address; insecure transport is not allowed"}},
        {"staging", {}, {"updater_build_failed", "the updater has no endpoints"}},
    };
    for (const auto& c : cases) {
        if (c.channel)
            ::setenv("TOVRA_APP_UPDATE_CHANNEL", c.channel, 1);
        else
            ::unsetenv("TOVRA_APP_UPDATE_CHANNEL");
        context_->settings.endpoints = c.endpoints;
        EXPECT_EQ(refused("staging_update_check"), c.refusal) << (c.channel ? c.channel : "unset");
    }
    // No request reached the host, so every refusal happened before any fetch.
    EXPECT_EQ(host_.request_lines().size(), 0u) << "nothing was fetched";
    // On the stable channel nothing is ever pending.
    EXPECT_EQ(refused("staging_update_install").first, "no_pending_update");

    // Without the updater's settings there is no configuration to derive from.
    tovra::test_support::FakeApp bare;
    bare.manage(std::make_shared<StagingUpdate>());
    ::setenv("TOVRA_APP_UPDATE_CHANNEL", "staging", 1);
    static const commands::Table table = [] {
        commands::Table t;
        services::register_commands(t);
        return t;
    }();
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    tovra::shell::Invoke invoke{
        "staging_update_check", json::object(),
        tovra::shell::Resolver([promise](Reply r) { promise->set_value(std::move(r)); })};
    ASSERT_TRUE(commands::dispatch(table, bare, invoke));
    // This is an ASSERT so that future.get() below is only reached once the reply is ready and
    // cannot block.
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(json::parse(future.get().body),
              (json{{"code", "update_config_invalid"}, {"detail", "no updater config"}}));
}

// The first endpoint has a '/' in its query, so the cut falls inside the query. The host then sees
// the unchanged path with the query "channel=a/staging/b". "/dir/" becomes "/dir/staging/".
// Neither address serves a manifest, so both are tried in order before the check fails with the
// plug-in's message.
TEST_F(StagingChannel, TheQueryAndATrailingSlashReachTheHostAsDerived) {
    context_->settings.endpoints = {host_.base() + "/q/latest.json?channel=a/b",
                                    host_.base() + "/dir/"};
    const auto [code, detail] = refused("staging_update_check");
    EXPECT_EQ(code, "update_check_failed");
    EXPECT_EQ(detail, "Could not fetch a valid release JSON");
    EXPECT_EQ(host_.queries("/q/latest.json"), std::vector<std::string>{"channel=a/staging/b"});
    EXPECT_EQ(host_.requests("/dir/staging/"), 1) << "the second endpoint is tried next";
}

TEST_F(StagingChannel, ThePendingSlotFollowsEachCheck) {
    const Refusal none{"no_pending_update", nullptr};
    publish("package one");

    // A failed check empties the slot.
    EXPECT_EQ(ok("staging_update_check"), "1.6.0");
    // The staging manifest now answers 404.
    host_.put_status("/desktop/staging/latest.json", "404");
    EXPECT_EQ(refused("staging_update_check"),
              Refusal("update_check_failed", "Could not fetch a valid release JSON"));
    EXPECT_EQ(refused("staging_update_install"), none);

    // So does a check that finds nothing newer.
    publish("package one");
    EXPECT_EQ(ok("staging_update_check"), "1.6.0");
    // The offered version 1.5.0 equals the current version, so the check answers null and empties
    // the slot.
    publish("package one", "1.5.0");
    EXPECT_EQ(ok("staging_update_check"), nullptr);
    EXPECT_EQ(refused("staging_update_install"), none);

    // A refusal before the plug-in's check leaves it; a later check replaces it.
    publish("package one");
    EXPECT_EQ(ok("staging_update_check"), "1.6.0");
    const auto configured = context_->settings.endpoints;
    // Empty endpoints are refused at the updater build, before the plug-in's check, so the 1.6.0
    // update stays pending until the next check replaces it with 1.7.0.
    context_->settings.endpoints = {};
    EXPECT_EQ(refused("staging_update_check").first, "updater_build_failed");
    context_->settings.endpoints = configured;
    publish("package two", "1.7.0");
    EXPECT_EQ(ok("staging_update_check"), "1.7.0");
    EXPECT_EQ(ok("staging_update_install"), nullptr);
    EXPECT_EQ(read_all(target()), "package two");
    EXPECT_EQ(refused("staging_update_install"), none);
    // The refused install leaves the target as the previous install wrote it.
    EXPECT_EQ(read_all(target()), "package two");
}

TEST_F(StagingChannel, AFailedInstallLeavesTheExecutableAndTakesTheUpdate) {
    struct Case {
        const char* what;
        std::function<void()> serve;
    };
    // Each row breaks the download after a good check: the package is missing, or the bytes served
    // differ by one byte from the bytes that were signed.
    const std::vector<Case> cases{
        {"the package is missing", [&] { host_.put_status("/pkg/tovra_app", "404"); }},
        {"one byte differs from the signed package",
         [&] { publish("signed package", "1.6.0", "signed packagE"); }},
    };
    // Each iteration publishes again, so the second row does not inherit the first row's 404.
    for (const auto& c : cases) {
        publish("signed package");
        EXPECT_EQ(ok("staging_update_check"), "1.6.0") << c.what;
        c.serve();
        EXPECT_EQ(refused("staging_update_install").first, "update_install_failed") << c.what;
        EXPECT_EQ(read_all(target()), "old executable") << c.what;
        // No file is left beside the target, and the failed install also emptied the slot.
        EXPECT_EQ(files_beside_target(), 1u) << c.what;
        EXPECT_EQ(refused("staging_update_install").first, "no_pending_update") << c.what;
    }
}

TEST_F(StagingChannel, ARunningDongleUpdateRefusesTheInstallAndKeepsTheUpdate) {
    publish("new executable");
    EXPECT_EQ(ok("staging_update_check"), "1.6.0");
    dongles_->lock()->running = dongle::Running{{}, {}};
    EXPECT_EQ(refused("staging_update_install"),
              (Refusal{"upgrade_running", "a firmware upgrade is in progress"}));
    EXPECT_EQ(app_.payloads("upgrade://close-blocked"), std::vector<json>{nullptr});
    EXPECT_EQ(host_.requests("/pkg/tovra_app"), 0) << "nothing was downloaded";
    EXPECT_EQ(read_all(target()), "old executable");

    dongles_->lock()->running.reset();
    // Once the dongle is idle, the same pending update installs without a new check.
    EXPECT_EQ(ok("staging_update_install"), nullptr) << "the update was still pending";
    EXPECT_EQ(read_all(target()), "new executable");
}

}  // namespace
}  // namespace tovra_app_lib
