// The page's restart on the application's own plug-in and exit guard: refused while the dongle
// service records a running update, so an update installed by the staging channel cannot restart
// the application in the middle of a dongle flash.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "dongle/service.hpp"
#include "main/exit_guard.hpp"
#include "state/app_state.hpp"
#include "tovra/runtime/runtime.hpp"
#include "tovra/shell/shell.hpp"

namespace {

namespace shell = tovra::shell;
using namespace std::chrono_literals;

// A minimal window labelled "main" whose actions do nothing and whose native handles are null. It
// is just enough to pass to plugin->invoke as the calling window.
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

TEST(RestartGuard, ARunningDongleUpdateRefusesTheRestart) {
    // One worker and one blocking thread run the plug-in's asynchronous work.
    tovra::rt::Runtime runtime{{.worker_threads = 1, .blocking_threads = 1}};
    auto dongles = std::make_shared<tovra_app_lib::dongle::DongleService>();
    // Records a running dongle update in the shared service, the state under which the restart is
    // expected to be refused.
    dongles->lock()->running = tovra_app_lib::dongle::Running{{}, {}};
    auto process = shell::process_plugin(tovra_app_lib::refuse_exit_if_upgrading);
    // The raw pointer is kept before ownership moves into the builder, so the test can call the
    // plug-in directly.
    auto* plugin = process.get();
    shell::Builder builder;
    builder.plugin(std::move(process)).runtime(&runtime);
    // The same DongleService pointer the test modified is managed, so the app sees the running
    // update.
    builder.manage(std::make_shared<tovra_app_lib::AppState>()).manage(dongles);
    shell::AppConfig config;
    config.identifier = "com.tovra.restartguardtest";
    config.version = "1.5.0";
    config.windows = {shell::WindowConfig{}};
    auto app = builder.build(std::move(config));
    ASSERT_TRUE(app) << app.error();
    PageWindow window(**app);

    auto promise = std::make_shared<std::promise<shell::Reply>>();
    auto answer = promise->get_future();
    // The window label "main" matches PageWindow's label.
    shell::Invoke invoke{"plugin:process|restart", nlohmann::json::object(),
                         shell::Resolver([promise](shell::Reply r) { promise->set_value(r); }),
                         app->get(), "main"};
    ASSERT_TRUE(plugin->invoke(**app, window, "restart", invoke));
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    const auto reply = answer.get();
    EXPECT_EQ(reply.kind, shell::Reply::Kind::refusal);
    EXPECT_EQ(reply.body, "restart refused: a firmware upgrade is in progress");
    // The runtime is shut down before it and the app leave scope.
    runtime.shutdown();
}

}  // namespace
