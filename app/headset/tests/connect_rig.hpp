#pragma once
// The connection tests' application: a real state registry with the managed AppState,
// SessionManager and DongleService, the events it emitted, and calls made through the headset's
// command rows as the shell makes them.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/table.hpp"
#include "dongle/service.hpp"
#include "headset/commands.hpp"
#include "headset/connect.hpp"
#include "headset/session/session.hpp"
#include "state/app_state.hpp"
#include "tovra/runtime/runtime.hpp"
#include "tovra/runtime/scope_guard.hpp"
#include "tovra/runtime/sync.hpp"
#include "tovra/shell/app_handle.hpp"
#include "tovra/shell/ipc.hpp"
#include "tovra/test_support/fake_app.hpp"

namespace tovra_app_lib::connect_testing {

using nlohmann::json;
using tovra::shell::Reply;

using Event = tovra::test_support::FakeApp::Event;

class TestApp final : public tovra::test_support::FakeApp {
  public:
    explicit TestApp(tovra::rt::Runtime& runtime) : FakeApp(runtime) {
        manage(app_state);
        manage(sessions);
        manage(dongles);
    }

    std::shared_ptr<AppState> app_state = std::make_shared<AppState>();
    std::shared_ptr<session::SessionManager> sessions = std::make_shared<session::SessionManager>();
    std::shared_ptr<dongle::DongleService> dongles = std::make_shared<dongle::DongleService>();
};

// The headset's rows as the application's table holds them.
inline const commands::Table& headset_table() {
    static const commands::Table table = [] {
        commands::Table t;
        headset::register_commands(t);
        return t;
    }();
    return table;
}

// One call as the shell makes it, answered asynchronously; wait() gives the reply.
class Call {
  public:
    Call(TestApp& app, std::string name, json args) {
        auto promise = std::make_shared<std::promise<Reply>>();
        future_ = promise->get_future();
        tovra::shell::Invoke invoke{
            std::move(name), std::move(args),
            tovra::shell::Resolver([promise](Reply r) { promise->set_value(std::move(r)); })};
        taken_ = commands::dispatch(headset_table(), app, invoke);
    }
    // True once the answer is there (waits at most `limit`).
    bool answered(std::chrono::milliseconds limit = std::chrono::milliseconds(0)) const {
        return future_.wait_for(limit) == std::future_status::ready;
    }
    Reply wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
        EXPECT_TRUE(taken_);
        if (!taken_ || future_.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return Reply{Reply::Kind::refusal, "no answer"};
        }
        return future_.get();
    }

  private:
    bool taken_ = false;
    std::future<Reply> future_;
};

inline Reply call(TestApp& app, std::string name, json args = json::object()) {
    return Call(app, std::move(name), std::move(args)).wait();
}

// The answer's JSON when it succeeded, else a failure naming the error.
inline json ok(const Reply& r) {
    EXPECT_EQ(r.kind, Reply::Kind::ok) << r.body;
    return r.kind == Reply::Kind::ok ? json::parse(r.body) : json("failed");
}

// The {"code","detail"} of an error answer.
inline json error(const Reply& r) {
    EXPECT_EQ(r.kind, Reply::Kind::error) << r.body;
    return r.kind == Reply::Kind::error ? json::parse(r.body) : json("succeeded");
}

inline json err(std::string code, json detail = nullptr) {
    json e = json::object();
    e["code"] = std::move(code);
    e["detail"] = std::move(detail);
    return e;
}

// Virtual time for the direct route: a sleeper wakes only when the test moves the clock.
class ManualClock final : public commands::ConnectClock {
  public:
    tovra::rt::Instant now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    tovra::rt::Task<void> sleep_until(tovra::rt::Instant at) override {
        auto wake = std::make_shared<tovra::rt::Notify>();
        {
            std::lock_guard lock(mutex_);
            if (at <= now_) co_return;
            sleepers_.emplace_back(at, wake);
        }
        tovra::rt::ScopeGuard leave([this, wake] {
            std::lock_guard lock(mutex_);
            std::erase_if(sleepers_, [&](const auto& s) { return s.second == wake; });
        });
        co_await wake->notified();
    }
    std::size_t sleepers() const {
        std::lock_guard lock(mutex_);
        return sleepers_.size();
    }
    void advance(tovra::rt::Duration by) { move_to(now() + by); }
    // To the earliest sleeper's instant.
    void advance_to_next() {
        std::optional<tovra::rt::Instant> next;
        {
            std::lock_guard lock(mutex_);
            for (const auto& s : sleepers_)
                if (!next || s.first < *next) next = s.first;
        }
        if (next) move_to(*next);
    }

  private:
    void move_to(tovra::rt::Instant at) {
        std::vector<std::shared_ptr<tovra::rt::Notify>> due;
        {
            std::lock_guard lock(mutex_);
            now_ = std::max(now_, at);
            for (auto it = sleepers_.begin(); it != sleepers_.end();) {
                if (it->first <= now_) {
                    due.push_back(it->second);
                    it = sleepers_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& n : due) n->notify_one();
    }

    mutable std::mutex mutex_;
    tovra::rt::Instant now_{std::chrono::hours(1)};
    std::vector<std::pair<tovra::rt::Instant, std::shared_ptr<tovra::rt::Notify>>> sleepers_;
};

}  // namespace tovra_app_lib::connect_testing
