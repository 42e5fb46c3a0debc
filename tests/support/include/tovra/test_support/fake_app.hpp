#pragma once
// The application handle for tests: a real state registry, a real runtime (its own, or one the
// test shares), per-user folders under a temporary folder, and the events it was asked to emit,
// recorded in order with their keys in the order they were sent.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovra/runtime/runtime.hpp"
#include "tovra/shell/app_handle.hpp"
#include "tovra/test_support/temp_dir.hpp"

namespace tovra::test_support {

// The per-user folders: "data", "cache", "logs", "res" and "dl" under a root. Each may be set to
// another folder or to an error text, as a resolver that cannot find it answers.
class FakePaths final : public tovra::shell::PathResolver {
  public:
    using Dir = std::expected<std::filesystem::path, std::string>;

    explicit FakePaths(const std::filesystem::path& root)
        : data(root / "data"),
          cache(root / "cache"),
          logs(root / "logs"),
          resources(root / "res"),
          downloads(root / "dl") {}

    Dir app_data_dir() const override { return data; }
    Dir app_cache_dir() const override { return cache; }
    Dir app_log_dir() const override { return logs; }
    Dir resource_dir() const override { return resources; }
    Dir download_dir() const override { return downloads; }

    Dir data;
    Dir cache;
    Dir logs;
    Dir resources;
    Dir downloads;
};

class FakeApp : public tovra::shell::AppHandle {
  public:
    struct Event {
        std::string name;
        nlohmann::ordered_json payload;
    };

    // With a runtime of its own, shut down (its tasks ended) before the managed state goes.
    explicit FakeApp(tovra::rt::RuntimeOptions options = {.worker_threads = 2,
                                                          .blocking_threads = 2})
        : own_runtime_(std::make_unique<tovra::rt::Runtime>(options)),
          runtime_(own_runtime_.get()) {}
    // On a runtime the test keeps (for example one that lives as long as the process).
    explicit FakeApp(tovra::rt::Runtime& runtime) : runtime_(&runtime) {}

    ~FakeApp() override {
        shutdown_runtime();
        state_.reset();
    }
    // Ends the own runtime's tasks (a running blocking call is waited for). A derived handle whose
    // tasks call it back calls this from its own destructor, so no task calls a virtual function
    // of a handle already being taken apart.
    void shutdown_runtime() {
        if (own_runtime_) {
            own_runtime_->shutdown();
        }
    }
    FakeApp(const FakeApp&) = delete;
    FakeApp& operator=(const FakeApp&) = delete;

    bool emit(std::string_view event, const nlohmann::json& payload) override {
        return record(event, nlohmann::ordered_json(payload));
    }
    bool emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) override {
        return record(event, payload);
    }
    tovra::shell::StateRegistry& state() override { return *state_; }
    const tovra::shell::PathResolver& paths() const override { return paths_; }
    tovra::rt::Runtime& runtime() override { return *runtime_; }
    void exit(int) override {}
    void restart() override {}

    // Registers managed state and answers it.
    template <class S>
    std::shared_ptr<S> manage(std::shared_ptr<S> s) {
        state_->manage(s);
        return s;
    }

    FakePaths& folders() { return paths_; }
    const std::filesystem::path& root() const { return dir_.path; }

    // Every event so far, in order.
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The payloads of one event name, in order.
    std::vector<nlohmann::json> payloads(std::string_view name) const {
        std::vector<nlohmann::json> out;
        for (auto& e : events()) {
            if (e.name == name) out.emplace_back(e.payload);
        }
        return out;
    }
    // The same as the JSON texts that reached the page (keys in the order they were sent).
    std::vector<std::string> payload_texts(std::string_view name) const {
        std::vector<std::string> out;
        for (auto& e : events()) {
            if (e.name == name) out.push_back(e.payload.dump());
        }
        return out;
    }
    void clear_events() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    // The next `n` emissions are recorded but report a delivery failure.
    void refuse_emits(int n) {
        std::lock_guard lock(mutex_);
        refuse_emits_ = n;
    }

  private:
    bool record(std::string_view event, nlohmann::ordered_json payload) {
        std::lock_guard lock(mutex_);
        events_.push_back(Event{std::string(event), std::move(payload)});
        if (refuse_emits_ > 0) {
            --refuse_emits_;
            return false;
        }
        return true;
    }

    std::unique_ptr<tovra::rt::Runtime> own_runtime_;
    tovra::rt::Runtime* runtime_;
    TempDir dir_;
    FakePaths paths_{dir_.path};
    std::unique_ptr<tovra::shell::StateRegistry> state_ =
        std::make_unique<tovra::shell::StateRegistry>();
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    int refuse_emits_ = 0;
};

}  // namespace tovra::test_support
