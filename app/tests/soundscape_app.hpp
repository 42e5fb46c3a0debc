#pragma once
// An application handle for the soundscape tests: real managed state, the shared runtime, per-test
// folders, recorded events, and the command dispatcher called as the shell calls it.

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "soundscape/soundscapes.hpp"
#include "temp_dir.hpp"
#include "tovra/runtime/runtime.hpp"
#include "tovra/shell/app_handle.hpp"

namespace soundscape_test {

class Paths : public tovra::shell::PathResolver {
public:
    explicit Paths(std::filesystem::path root) : root_(std::move(root)) {}
    std::expected<std::filesystem::path, std::string> app_data_dir() const override { return root_ / "data"; }
    std::expected<std::filesystem::path, std::string> app_cache_dir() const override {
        if (no_cache) return std::unexpected(std::string("no cache directory"));
        return root_ / "cache";
    }
    std::expected<std::filesystem::path, std::string> app_log_dir() const override { return root_ / "logs"; }
    std::expected<std::filesystem::path, std::string> resource_dir() const override { return root_ / "res"; }
    std::expected<std::filesystem::path, std::string> download_dir() const override { return root_ / "dl"; }
    bool no_cache = false;

private:
    std::filesystem::path root_;
};

class App : public tovra::shell::AppHandle {
public:
    App() : resolver(dir.path) {}
    // Tasks end first (a running blocking call is waited for), then the player's thread, both
    // before the recorded events go.
    ~App() override {
        runtime_.shutdown();
        state_.reset();
    }

    bool emit(std::string_view event, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), payload.dump());
        return true;
    }
    bool emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), payload.dump());
        return true;
    }
    tovra::shell::StateRegistry& state() override { return *state_; }
    const tovra::shell::PathResolver& paths() const override { return resolver; }
    tovra::rt::Runtime& runtime() override { return runtime_; }
    void exit(int) override {}
    void restart() override {}

    std::shared_ptr<tovra_app_lib::Soundscapes> manage(std::shared_ptr<tovra_app_lib::Soundscapes> s) {
        state_->manage(s);
        return s;
    }
    // Events of one name, each payload as its JSON text.
    std::vector<std::string> events(std::string_view name) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (auto& [event, payload] : events_)
            if (event == name) out.push_back(payload);
        return out;
    }

    tovra_test::TempDir dir;
    Paths resolver;

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
    tovra::rt::Runtime runtime_{tovra::rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
    std::unique_ptr<tovra::shell::StateRegistry> state_ = std::make_unique<tovra::shell::StateRegistry>();
};

// One call as the shell makes it; the reply, or none when no answer came within 10 s.
inline std::optional<tovra::shell::Reply> call(App& app, std::string name,
                                               nlohmann::json args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<tovra::shell::Reply>>();
    auto future = promise->get_future();
    tovra::shell::Invoke invoke{std::move(name), std::move(args),
                                tovra::shell::Resolver([promise](tovra::shell::Reply r) {
                                    promise->set_value(std::move(r));
                                })};
    if (!tovra_app_lib::commands::dispatch(tovra_app_lib::commands::table(), app, invoke))
        return std::nullopt;
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
    return future.get();
}

// Polls until pred holds or the limit passes.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace soundscape_test
