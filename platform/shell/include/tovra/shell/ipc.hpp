#pragma once
// The command road between the page and the core: one call of the page, its payload and the
// channel that answers it. The shell builds an Invoke for every command request that passed its
// origin checks and hands it to the installed CommandHandler on the GTK thread.

#include <concepts>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tovra::shell {

class AppHandle;

// What the page sent: one JSON argument object, or raw bytes (the request body).
using InvokeBody = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

// One answer to the page.
struct Reply {
    enum class Kind {
        ok,       // body: the command's JSON result
        error,    // body: the command's error object as JSON ({"code", "detail"})
        refusal,  // body: the shell's plain refusal text
    };
    Kind kind;
    std::string body;
};

// Answers one call exactly once, from any thread; the shell hands the answer to the GTK thread.
// A resolver destroyed without an answer refuses the call, so a page never waits forever.
class Resolver {
  public:
    explicit Resolver(std::function<void(Reply)> sink) : sink_(std::move(sink)) {}
    Resolver(Resolver&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
    Resolver& operator=(Resolver&& other) noexcept {
        if (this != &other) {
            finish_unanswered();
            sink_ = std::exchange(other.sink_, nullptr);
        }
        return *this;
    }
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;
    ~Resolver() { finish_unanswered(); }

    void resolve(const nlohmann::json& value) { send({Reply::Kind::ok, text(value)}); }
    void reject(const nlohmann::json& error) { send({Reply::Kind::error, text(error)}); }
    // Records whose key order is fixed travel as ordered JSON and keep that order on the wire.
    template <class J>
    requires std::same_as<J, nlohmann::ordered_json>
    void resolve(const J& value) { send({Reply::Kind::ok, text(value)}); }
    template <class J>
    requires std::same_as<J, nlohmann::ordered_json>
    void reject(const J& error) { send({Reply::Kind::error, text(error)}); }
    void refuse(std::string text) { send({Reply::Kind::refusal, std::move(text)}); }
    bool answered() const { return !sink_; }

  private:
    // Names and texts from devices, files and hosts may hold bytes that are not UTF-8: they are
    // replaced (U+FFFD) rather than thrown out of the answer.
    template <class J>
    static std::string text(const J& value) {
        return value.dump(-1, ' ', false, J::error_handler_t::replace);
    }
    void send(Reply reply) {
        if (auto sink = std::exchange(sink_, nullptr)) sink(std::move(reply));
    }
    void finish_unanswered() {
        if (sink_) send({Reply::Kind::refusal, "command ended without an answer"});
    }
    std::function<void(Reply)> sink_;
};

// One command call of the page.
struct Invoke {
    std::string command;
    InvokeBody body;
    Resolver resolver;
    // The application the call was made to (valid for the life of the process), and the label
    // of the window whose page made it. Both are set by the shell for every call it hands on.
    AppHandle* app = nullptr;
    std::string window;
    // JSON pointers of the keys the argument object gave twice (see request_body.hpp); a
    // command refuses an argument that holds one.
    std::vector<std::string> duplicate_keys;
};

// The application's command handler. Answers false when the name is not a command; the shell
// then refuses the call with "Command {} not found". When it answers true it has taken the call
// (moved the Invoke out) and answers it now or later.
using CommandHandler = std::function<bool(Invoke&)>;

}  // namespace tovra::shell
