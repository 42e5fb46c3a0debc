#pragma once
// An application handle for the soundscape tests: real managed state, the shared runtime, per-test
// folders, recorded events, and the command dispatcher called as the shell calls it.

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/table.hpp"
#include "soundscape/commands.hpp"
#include "soundscape/soundscapes.hpp"
#include "tovra/runtime/runtime.hpp"
#include "tovra/shell/app_handle.hpp"
#include "tovra/test_support/fake_app.hpp"

namespace soundscape_test {

// Its own runtime: tasks end first (a running blocking call is waited for), then the player's
// thread, both before the recorded events go.
class App : public tovra::test_support::FakeApp {
  public:
    App() = default;
    ~App() override { shutdown_runtime(); }
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    std::shared_ptr<tovra_app_lib::Soundscapes> manage(
        std::shared_ptr<tovra_app_lib::Soundscapes> s) {
        return FakeApp::manage(std::move(s));
    }
    // Events of one name, each payload as its JSON text.
    std::vector<std::string> events(std::string_view name) const { return payload_texts(name); }
};

// The soundscapes' rows as the application's table holds them.
inline const tovra_app_lib::commands::Table& soundscape_table() {
    static const tovra_app_lib::commands::Table table = [] {
        tovra_app_lib::commands::Table t;
        tovra_app_lib::soundscape::register_commands(t);
        return t;
    }();
    return table;
}

// One call as the shell makes it; the reply, or none when no answer came within 10 s.
inline std::optional<tovra::shell::Reply> call(App& app, std::string name,
                                               nlohmann::json args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<tovra::shell::Reply>>();
    auto future = promise->get_future();
    tovra::shell::Invoke invoke{std::move(name), std::move(args),
                                tovra::shell::Resolver([promise](tovra::shell::Reply r) {
                                    promise->set_value(std::move(r));
                                })};
    if (!tovra_app_lib::commands::dispatch(soundscape_table(), app, invoke)) return std::nullopt;
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
    return future.get();
}

}  // namespace soundscape_test
