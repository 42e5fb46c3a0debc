/*
 * Builds an application for the connection tests that commands run against as they would in the
 * shell. TestApp implements AppHandle. Its StateRegistry manages the three public shared objects,
 * it records every emitted event under a mutex, and it can be told to report the next emissions as
 * failed. Paths places every directory under a temporary folder. Call sends a named command with
 * JSON arguments through commands::dispatch on the full table and turns the resolver's reply into
 * a future. call() waits for that reply, and ok, error and err parse or build the reply bodies
 * tests compare.
 */
#pragma once
// The connection tests' application: a real state registry with the managed AppState,
// SessionManager and DongleService, the events it emitted, and calls made through the command
// dispatcher as the shell makes them.

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "commands.hpp"
#include "dongle/service.hpp"
#include "session/session.hpp"
#include "temp_dir.hpp"
#include "tovra/runtime/runtime.hpp"
#include "tovra/shell/app_handle.hpp"
#include "tovra/shell/ipc.hpp"

namespace tovra_app_lib::connect_testing {

using nlohmann::json;
using tovra::shell::Reply;

// Each directory is a fixed subfolder of the root and never an error.
class Paths final : public tovra::shell::PathResolver {
public:
    explicit Paths(std::filesystem::path root) : root_(std::move(root)) {}
    std::expected<std::filesystem::path, std::string> app_data_dir() const override { return root_ / "data"; }
    std::expected<std::filesystem::path, std::string> app_cache_dir() const override { return root_ / "cache"; }
    std::expected<std::filesystem::path, std::string> app_log_dir() const override { return root_ / "log"; }
    std::expected<std::filesystem::path, std::string> resource_dir() const override { return root_ / "res"; }
    std::expected<std::filesystem::path, std::string> download_dir() const override { return root_ / "dl"; }

private:
    std::filesystem::path root_;
};

struct Event {
    std::string name;
    json payload;
};

class TestApp final : public tovra::shell::AppHandle {
public:
    // dir_ is declared before paths_, so the TempDir exists when paths_ reads dir_.path; swapping
    // those members would build Paths from an unbuilt path.
    explicit TestApp(tovra::rt::Runtime& runtime) : runtime_(runtime), paths_(dir_.path)
    {
        state_.manage(app_state);
        state_.manage(sessions);
        state_.manage(dongles);
    }
    bool emit(std::string_view event, const json& payload) override
    {
        std::lock_guard lock(mutex_);
        events_.push_back(Event{std::string(event), payload});
        // The event is recorded even when refused. With refuse_emits(2), the next two calls answer
        // false and the third answers true again.
        return refuse_emits_ == 0 || (--refuse_emits_, false);
    }
    tovra::shell::StateRegistry& state() override { return state_; }
    const tovra::shell::PathResolver& paths() const override { return paths_; }
    tovra::rt::Runtime& runtime() override { return runtime_; }
    void exit(int) override {}
    void restart() override {}

    // Answers a copy, so callers iterate without holding the lock.
    std::vector<Event> events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The events of one name, in order.
    std::vector<json> payloads(std::string_view name) const
    {
        std::vector<json> out;
        // Filters the copy from events(), so the lock is released before the loop runs.
        for (auto& e : events()) {
            if (e.name == name) out.push_back(e.payload);
        }
        return out;
    }
    void clear_events()
    {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    // The next `n` emissions report a delivery failure.
    void refuse_emits(int n)
    {
        std::lock_guard lock(mutex_);
        refuse_emits_ = n;
    }

    // Public so tests can inspect and preset the same objects the registry manages.
    std::shared_ptr<AppState> app_state = std::make_shared<AppState>();
    std::shared_ptr<session::SessionManager> sessions = std::make_shared<session::SessionManager>();
    std::shared_ptr<dongle::DongleService> dongles = std::make_shared<dongle::DongleService>();

private:
    tovra::rt::Runtime& runtime_;
    tovra_test::TempDir dir_;
    Paths paths_;
    tovra::shell::StateRegistry state_;
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    int refuse_emits_ = 0;
};

// One call as the shell makes it, answered asynchronously; wait() gives the reply.
class Call {
public:
    Call(TestApp& app, std::string name, json args)
    {
        // Held by a shared_ptr so the resolver's lambda keeps the promise alive after this
        // constructor returns.
        auto promise = std::make_shared<std::promise<Reply>>();
        future_ = promise->get_future();
        tovra::shell::Invoke invoke{std::move(name), std::move(args),
                                    tovra::shell::Resolver([promise](Reply r) { promise->set_value(std::move(r)); })};
        // taken_ records whether dispatch accepted the call; if it did not, the resolver may never
        // fire.
        taken_ = commands::dispatch(commands::table(), app, invoke);
    }
    // True once the answer is there (waits at most `limit`).
    bool answered(std::chrono::milliseconds limit = std::chrono::milliseconds(0)) const
    {
        // With the default zero limit this only polls and never blocks.
        return future_.wait_for(limit) == std::future_status::ready;
    }
    Reply wait(std::chrono::seconds limit = std::chrono::seconds(60))
    {
        EXPECT_TRUE(taken_);
        // A refused dispatch and a timeout both fail the test and answer a refusal reading "no
        // answer". future_.get() can run only once, so each Call can be waited on once.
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

// Blocks for up to the 60-second default of wait().
inline Reply call(TestApp& app, std::string name, json args = json::object())
{
    return Call(app, std::move(name), std::move(args)).wait();
}

// The answer's JSON when it succeeded, else a failure naming the error.
inline json ok(const Reply& r)
{
    EXPECT_EQ(r.kind, Reply::Kind::ok) << r.body;
    // A non-ok reply answers the string "failed", so any later comparison fails instead of a parse
    // throwing.
    return r.kind == Reply::Kind::ok ? json::parse(r.body) : json("failed");
}

// The {"code","detail"} of an error answer.
inline json error(const Reply& r)
{
    EXPECT_EQ(r.kind, Reply::Kind::error) << r.body;
    return r.kind == Reply::Kind::error ? json::parse(r.body) : json("succeeded");
}

// Builds the same {"code","detail"} object that error() parses, with detail defaulting to null,
// for direct EXPECT_EQ comparison.
inline json err(std::string code, json detail = nullptr)
{
    json e = json::object();
    e["code"] = std::move(code);
    e["detail"] = std::move(detail);
    return e;
}

}  // namespace tovra_app_lib::connect_testing
