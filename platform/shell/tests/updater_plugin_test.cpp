// The updater and process plug-ins as the page calls them, on a real application (no window is
// shown: the plug-ins need its configuration, state and runtime) against the HTTPS test host.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

#include "tovra/https_host/host.hpp"
#include "tovra/log/log.hpp"
#include "tovra/minisign/cli.hpp"
#include "tovra/runtime/runtime.hpp"
#include "tovra/shell/shell.hpp"
#include "tovra/test_support/closed_port.hpp"
#include "tovra/test_support/temp_dir.hpp"
#include "tovra/test_support/wait.hpp"

namespace fs = std::filesystem;
namespace shell = tovra::shell;
namespace cli = tovra::minisign::testing;
using nlohmann::json;
using testing::HasSubstr;
using tovra::test_support::read_all;
using tovra::test_support::TempDir;
using tovra::test_support::write_file;

namespace {

// A window whose show, hide, focus and close calls do nothing and whose native handles are null.
// It answers only the label "main" and the application, which is all that call() needs to pass a
// window to Plugin::invoke.
class PageWindow final : public shell::Window {
  public:
    explicit PageWindow(shell::App& app) : app_(app) {}
    const std::string& label() const override { return label_; }
    shell::App& app() override { return app_; }
    void unminimize() override {}
    void show() override {}
    void set_focus() override {}
    void hide() override {}
    void close() override {}
    void* native_window() override { return nullptr; }
    void* native_web_view() override { return nullptr; }

  private:
    shell::App& app_;
    std::string label_ = "main";
};

// For each test, builds an application with the updater and process plug-ins on its own runtime,
// against a fresh HTTPS host. Both plug-ins share one guard, which records every reason it is
// asked with and refuses while refuse_ is set.
class UpdaterPlugin : public ::testing::Test {
  protected:
    // The key pair is made once and shared by every test through the static pointers. Keys are
    // deleted before the folder that holds them.
    static void SetUpTestSuite() {
        keys_dir_ = new TempDir("plugin-keys");
        keys_ = new cli::Keys(cli::make_keys(keys_dir_->path));
    }
    static void TearDownTestSuite() {
        delete keys_;
        delete keys_dir_;
    }

    // The old target is written, and plant() runs, before the application is built, so files a
    // subclass plants are already there when the updater plug-in is initialized.
    void SetUp() override {
        fs::create_directories(target().parent_path());
        write_file(target(), "old executable");
        plant();
        shell::AppConfig config;
        config.identifier = "com.tovra.plugintest";
        config.version = "1.5.0";
        config.windows = {shell::WindowConfig{}};
        config.updater.endpoints = {host_.base() + "/stable/latest.json"};
        config.updater.pubkey = keys_->public_base64();
        // The guard appends to reasons_ under mutex_ and reads the atomic refuse_, so a test can
        // flip refuse_ between commands and then compare the recorded reasons.
        auto guard = [this](shell::AppHandle&, std::string_view reason) {
            std::lock_guard lock(mutex_);
            reasons_.emplace_back(reason);
            return refuse_.load();
        };
        auto updater =
            shell::updater_plugin({.ca_file = host_.ca_file(), .guard = guard, .target = target()});
        auto process = shell::process_plugin(guard);
        // The raw pointers are taken before the owning handles move into the builder. Afterwards
        // the tests reach both plug-ins only through them.
        updater_ = updater.get();
        process_ = process.get();
        shell::Builder builder;
        builder.plugin(std::move(updater)).plugin(std::move(process)).runtime(&runtime_);
        auto app = builder.build(std::move(config));
        ASSERT_TRUE(app) << app.error();
        app_ = std::move(*app);
        // The UpdaterContext state the tests read, and the removal of planted leftovers, come
        // after this explicit initialize against the built app.
        updater_->initialize(*app_);
        window_ = std::make_unique<PageWindow>(*app_);
    }
    // app_ is declared after runtime_ and so is destroyed before it. Shutting the runtime down
    // here stops its work before the application goes.
    void TearDown() override { runtime_.shutdown(); }

    // What a test puts beside the target before the application starts.
    virtual void plant() {}

    fs::path target() const { return dir_.path / "app" / "tovra_app"; }

    // The invoke is labelled "plugin:<plugin name>|<command>", for example "plugin:<name>|check".
    // The promise is shared with the resolver so it stays alive if the answer arrives after a
    // timeout. A false return from invoke becomes the refusal "not a command", and no answer
    // within 60 s becomes "no answer".
    shell::Reply call(shell::Plugin& plugin, const std::string& command,
                      json args = json::object()) {
        auto promise = std::make_shared<std::promise<shell::Reply>>();
        auto answer = promise->get_future();
        shell::Invoke invoke{"plugin:" + plugin.name() + "|" + command, std::move(args),
                             shell::Resolver([promise](shell::Reply r) { promise->set_value(r); }),
                             app_.get(), "main"};
        if (!plugin.invoke(*app_, *window_, command, invoke))
            return {shell::Reply::Kind::refusal, "not a command"};
        if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return {shell::Reply::Kind::refusal, "no answer"};
        return answer.get();
    }
    // The body is parsed only on an ok reply. Otherwise null JSON is returned after the failed
    // expectation, so the test carries on.
    json ok(shell::Plugin& plugin, const std::string& command, json args = json::object()) {
        auto reply = call(plugin, command, std::move(args));
        EXPECT_EQ(reply.kind, shell::Reply::Kind::ok) << reply.body;
        return reply.kind == shell::Reply::Kind::ok ? json::parse(reply.body) : json();
    }
    std::string refusal(shell::Plugin& plugin, const std::string& command,
                        json args = json::object()) {
        auto reply = call(plugin, command, std::move(args));
        EXPECT_EQ(reply.kind, shell::Reply::Kind::refusal) << reply.body;
        return reply.body;
    }

    // A package signed with the suite's key and a manifest offering it as 1.6.0.
    void publish(const std::string& package, const std::string& version = "1.6.0") {
        // The package is signed through a file, because the CLI signs files, and served at
        // /pkg/tovra_app. The manifest's URL points there, and its default version of 1.6.0 is
        // newer than the configured 1.5.0.
        const auto file = dir_.path / "package.bin";
        write_file(file, package);
        host_.put("/pkg/tovra_app", package);
        host_.put("/stable/latest.json",
                  json{{"version", version},
                       {"notes", "fixes"},
                       {"url", host_.base() + "/pkg/tovra_app"},
                       {"signature", cli::base64_encode(read_all(keys_->sign(file)))}}
                      .dump());
    }
    // 1 means only the target is there; 2 means a downloaded package is waiting beside it.
    std::size_t files_beside_target() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(target().parent_path())) ++n;
        return n;
    }

    static TempDir* keys_dir_;
    static cli::Keys* keys_;
    // One worker thread and two blocking threads run the plug-ins' commands; TearDown shuts them
    // down.
    tovra::rt::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 2}};
    TempDir dir_{"plugin-test"};
    tovra::https_host::Host host_;
    std::unique_ptr<shell::App> app_;
    std::unique_ptr<PageWindow> window_;
    shell::Plugin* updater_ = nullptr;
    shell::Plugin* process_ = nullptr;
    std::atomic<bool> refuse_{false};
    std::mutex mutex_;
    std::vector<std::string> reasons_;
};
TempDir* UpdaterPlugin::keys_dir_ = nullptr;
cli::Keys* UpdaterPlugin::keys_ = nullptr;

// The plug-in stores its settings in the application state: endpoints and version from the
// configuration, target from the plug-in options. A builder made from them must build, and the
// guard must be set.
TEST_F(UpdaterPlugin, RegistersItsSettingsForNativeCallers) {
    auto context = app_->state().get<shell::UpdaterContext>();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->settings.endpoints, app_->config().updater.endpoints);
    EXPECT_EQ(context->settings.current_version, "1.5.0");
    EXPECT_EQ(context->settings.target, target());
    EXPECT_TRUE(context->builder().build());
    EXPECT_TRUE(context->guard);
}

// check answers a resource id in "rid", which download_and_install then takes. After the install,
// the target holds the package and nothing else is left in its folder. The guard was asked twice
// with "update install" during this one call.
TEST_F(UpdaterPlugin, CheckThenDownloadAndInstall) {
    const std::string package = "new executable " + std::string(200000, 'n');
    publish(package);
    const auto update = ok(*updater_, "check");
    ASSERT_TRUE(update.is_object()) << update;
    EXPECT_EQ(update["version"], "1.6.0");
    EXPECT_EQ(update["currentVersion"], "1.5.0");
    EXPECT_EQ(update["body"], "fixes");
    EXPECT_EQ(update["rawJson"]["version"], "1.6.0");
    EXPECT_EQ(ok(*updater_, "download_and_install", {{"rid", update["rid"]}, {"onEvent", 7}}),
              json(nullptr));
    EXPECT_EQ(read_all(target()), package);
    EXPECT_EQ(files_beside_target(), 1u);
    EXPECT_EQ(reasons_, std::vector<std::string>({"update install", "update install"}));
}

// install before download is refused. After download the package sits beside the untouched target,
// so the folder holds 2 entries. close_resource deletes it and forgets the rid, so the same rid is
// then "not found". A new check gives a new rid that downloads and installs normally.
TEST_F(UpdaterPlugin, DownloadKeepsThePackageUntilInstallOrClose) {
    publish("package one");
    auto rid = ok(*updater_, "check")["rid"];
    EXPECT_THAT(refusal(*updater_, "install", {{"rid", rid}}), HasSubstr("not been downloaded"));
    EXPECT_EQ(ok(*updater_, "download", {{"rid", rid}}), json(nullptr));
    EXPECT_EQ(files_beside_target(), 2u);
    EXPECT_EQ(read_all(target()), "old executable");
    updater_->close_resource(rid.get<std::uint64_t>());
    EXPECT_EQ(files_beside_target(), 1u);
    EXPECT_THAT(refusal(*updater_, "install", {{"rid", rid}}), HasSubstr("not found"));

    rid = ok(*updater_, "check")["rid"];
    EXPECT_EQ(ok(*updater_, "download", {{"rid", rid}}), json(nullptr));
    EXPECT_EQ(ok(*updater_, "install", {{"rid", rid}}), json(nullptr));
    EXPECT_EQ(read_all(target()), "package one");
    EXPECT_EQ(files_beside_target(), 1u);
}

// With refuse_ set, install, download_and_install and restart are each refused, and the package
// was fetched only once. The recorded reasons hold exactly these three calls, so the earlier
// download did not ask the guard.
TEST_F(UpdaterPlugin, RefusedWhileAFirmwareUpdateMayRun) {
    publish("package two");
    const auto rid = ok(*updater_, "check")["rid"];
    EXPECT_EQ(ok(*updater_, "download", {{"rid", rid}}), json(nullptr));
    refuse_ = true;
    for (const char* command : {"install", "download_and_install"})
        EXPECT_THAT(refusal(*updater_, command, {{"rid", rid}}),
                    HasSubstr("a firmware upgrade is in progress"));
    EXPECT_THAT(refusal(*process_, "restart"), HasSubstr("a firmware upgrade is in progress"));
    EXPECT_EQ(read_all(target()), "old executable");
    EXPECT_EQ(host_.requests("GET", "/pkg/tovra_app"), 1);  // the one download before
    EXPECT_EQ(reasons_, std::vector<std::string>({"update install", "update install", "restart"}));

    // The refusal kept the download: once nothing runs, it installs.
    refuse_ = false;
    EXPECT_EQ(ok(*updater_, "install", {{"rid", rid}}), json(nullptr));
    EXPECT_EQ(read_all(target()), "package two");
}

// A manifest offering 1.5.0 is no update, so check answers null; a 404 gives the fixed text. A
// missing or string rid is refused as invalid, an unknown rid as not found, and "exit" as not a
// command, because invoke does not take it.
TEST_F(UpdaterPlugin, ChecksFindingNothingAndBadCalls) {
    publish("same", "1.5.0");
    EXPECT_EQ(ok(*updater_, "check"), json(nullptr));
    host_.put_status("/stable/latest.json", "404");
    EXPECT_EQ(refusal(*updater_, "check"), "Could not fetch a valid release JSON");
    EXPECT_THAT(refusal(*updater_, "download", json::object()), HasSubstr("invalid args `rid`"));
    EXPECT_THAT(refusal(*updater_, "download", {{"rid", "1"}}), HasSubstr("invalid args `rid`"));
    EXPECT_THAT(refusal(*updater_, "download_and_install", {{"rid", 99}}), HasSubstr("not found"));
    EXPECT_EQ(refusal(*updater_, "exit"), "not a command");

    // A package that does not verify is refused and leaves the target alone.
    publish("signed");
    // The host now serves different bytes from those the manifest's signature covers.
    host_.put("/pkg/tovra_app", "tampered");
    const auto rid = ok(*updater_, "check")["rid"];
    EXPECT_THAT(refusal(*updater_, "download_and_install", {{"rid", rid}}),
                HasSubstr("does not verify"));
    EXPECT_EQ(read_all(target()), "old executable");
    EXPECT_EQ(files_beside_target(), 1u);
}

// The page's check tells "nothing published" (the fixed text it shows as up to date) from a check
// that could not reach the update host (any other text, which it shows as an error).
TEST_F(UpdaterPlugin, CheckFailuresTellNothingPublishedFromAnUnreachableHost) {
    const std::string nothing_published = "Could not fetch a valid release JSON";
    const tovra::test_support::ClosedPort closed;
    tovra::https_host::Host stranger;  // a certificate from a CA the updater does not trust
    stranger.put("/stable/latest.json", "{}");
    const auto configured = app_->config().updater.endpoints;

    // up_to_date marks the cases whose refusal must be exactly the fixed text. The others must
    // name the endpoint and carry their reason.
    const struct {
        const char* name;
        std::function<void()> serve;
        std::string endpoint;
        bool up_to_date;
        const char* reason;
    } cases[] = {
        {"404", [&] { host_.put_status("/stable/latest.json", "404"); }, configured[0], true, ""},
        {"no manifest", [&] { host_.put("/stable/latest.json", "<html>maintenance</html>"); },
         configured[0], true, ""},
        {"closed port", [] {}, closed.https_url("/stable/latest.json"), false, "connect"},
        {"untrusted certificate", [] {}, stranger.base() + "/stable/latest.json", false,
         "certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.serve();
        // Each case rewrites the endpoints in the shared UpdaterContext, and the next check runs
        // with that list.
        app_->state().get<shell::UpdaterContext>()->settings.endpoints = {c.endpoint};
        const auto text = refusal(*updater_, "check");
        if (c.up_to_date) {
            EXPECT_EQ(text, nothing_published);
        } else {
            EXPECT_THAT(text, testing::Not(HasSubstr(nothing_published)));
            EXPECT_THAT(text, HasSubstr(c.endpoint));
            EXPECT_THAT(text, HasSubstr(c.reason));
        }
    }
}

// The public key in the shared context is replaced with one that does not read, so the check fails
// while building the updater. Exactly one warning is logged, and its "reason" is the same text the
// page received.
TEST_F(UpdaterPlugin, AnUpdaterThatCannotBeBuiltIsLogged) {
    tovra::log::Capture log;
    app_->state().get<shell::UpdaterContext>()->settings.pubkey = "bm90IGEga2V5";
    const auto text = refusal(*updater_, "check");
    EXPECT_THAT(text, HasSubstr("public key does not read"));
    const auto records = log.matching("update check failed", "tovra_app_lib::updater");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, tovra::log::Level::warn);
    EXPECT_EQ(records[0].field("reason"), text);
}

// Downloads that an earlier run was killed in the middle of, left beside the executable.
class UpdaterPluginAfterKilledDownloads : public UpdaterPlugin {
  protected:
    // Two files named like killed downloads are written beside the target before the application
    // starts.
    void plant() override {
        for (const char* name : {".tovra_app.update-k1lled", ".tovra_app.update-Q2w3E4"})
            write_file(target().parent_path() / name, std::string(4096, 'x'));
    }
};

TEST_F(UpdaterPluginAfterKilledDownloads, TheStartRemovesThem) {
    // The removal is polled for rather than checked once, and the old executable must survive it.
    EXPECT_TRUE(tovra::test_support::wait_until([&] { return files_beside_target() == 1; }))
        << files_beside_target();
    EXPECT_EQ(read_all(target()), "old executable");
}

}  // namespace
