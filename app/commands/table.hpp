#pragma once
// The command table and its dispatcher: the 65 commands of the page, each with its parameters in
// declared order (named arguments, managed state, the application handle, the raw body), its
// mode (synchronous on the calling GTK thread, or a task on the runtime) and its body.
//
// Each subsystem adds its rows from the commands.cpp of its own folder, one line per command,
// and only the start-up calls every subsystem's registration:
//     table.add(async<&session::connect>("connect",
//         {"app", "state", "sessions", "dongles", "device_id", "device_name"}));
// A body's parameters are read by type, one key per parameter:
//     tovra::shell::AppHandle& (or const&)   the application handle          (key "app")
//     tovra::rt::Runtime&                     the application's runtime       (key "runtime")
//     std::shared_ptr<S>, or S&               managed state of type S         (key names it)
//     RawBody (or const&)                     the page's raw bytes            (key "body")
//     RawBodyIfAny                            the raw bytes, or none for JSON (key "body")
//     anything else, by value or const&       the named argument under the key, read by
//                                             ArgReader<T> (text, bool, u64, i64, list of texts,
//                                             NumArg, list of NumArg, optional text, or any type
//                                             with an ArgReader specialization or a from_json)
// A body answers Result, std::expected<nlohmann::json, ApiError>, or a bare value that converts to
// JSON, or a task of one of these. Results are ordered JSON, so a record whose keys have a fixed
// order reaches the page in that order (a body answering nlohmann::json has its keys sorted, as
// nlohmann::json keeps them). A synchronous body of
// an asynchronous command runs on the blocking pool. A command whose subsystem is not built yet
// is registered with `unbuilt<mode, parameter types...>(name, keys, what is missing)`: its
// parameters are read and checked, and it answers ApiError "not_available".

#include <fmt/format.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <exception>
#include <expected>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "commands/api_error.hpp"
#include "commands/args.hpp"
#include "commands/num_arg.hpp"
#include "tovra/runtime/runtime.hpp"
#include "tovra/shell/app_handle.hpp"
#include "tovra/shell/ipc.hpp"

namespace tovra_app_lib::commands {

using Result = std::expected<nlohmann::ordered_json, ApiError>;
using AsyncResult = tovra::rt::Task<Result>;

// The bytes the page sent as the call's payload instead of an argument object.
struct RawBody {
    std::vector<std::uint8_t> bytes;
};

// The raw bytes, or nothing when the page sent a JSON argument object instead: for a command
// that answers a JSON payload with an error of its own rather than the shell's refusal.
struct RawBodyIfAny {
    std::optional<std::vector<std::uint8_t>> bytes;
};

enum class Mode { sync, async };

struct Entry;
using Runner = void (*)(const Entry&, tovra::shell::AppHandle&, tovra::shell::Invoke&&);

struct Entry {
    std::string_view name;
    Mode mode = Mode::sync;
    std::vector<std::string_view> keys;
    Runner run = nullptr;
    // What is not built yet, for a command registered with unbuilt().
    std::string_view missing;
};

// Names are 4 to 27 bytes.
inline constexpr std::size_t min_name = 4;
inline constexpr std::size_t max_name = 27;

class Table {
  public:
    // Adds the entry; a second entry of one name replaces the first.
    void add(Entry entry);
    const Entry* find(std::string_view name) const;
    std::size_t size() const { return entries_.size(); }
    std::vector<std::string_view> names() const;

  private:
    std::vector<Entry> entries_;
};

// A command handler over a table that outlives it. A call runs against the application it
// names (Invoke::app) or else `app`. Answers false (the shell refuses "Command {} not found") for
// a name that is not in the table.
tovra::shell::CommandHandler command_dispatcher(const Table& table,
                                                tovra::shell::AppHandle* app = nullptr);
// One call against a given table (what command_dispatcher does).
bool dispatch(const Table& table, tovra::shell::AppHandle& app, tovra::shell::Invoke& call);

// ---------------------------------------------------------------------------------------------
// Reading named arguments. ArgReader<T>::read(value) answers T or throws (ArgError, or any
// std::exception) with the reader's reason. Specialise it for a record type in the file that
// registers the command.

template <class T>
struct ArgReader {
    static T read(const nlohmann::json& v) { return v.template get<T>(); }
};
template <>
struct ArgReader<std::string> {
    static std::string read(const nlohmann::json& v) { return read_string(v); }
};
template <>
struct ArgReader<bool> {
    static bool read(const nlohmann::json& v) { return read_bool(v); }
};
template <>
struct ArgReader<std::uint64_t> {
    static std::uint64_t read(const nlohmann::json& v) { return read_u64(v); }
};
template <>
struct ArgReader<std::int64_t> {
    static std::int64_t read(const nlohmann::json& v) { return read_i64(v); }
};
template <>
struct ArgReader<std::vector<std::string>> {
    static std::vector<std::string> read(const nlohmann::json& v) { return read_string_list(v); }
};
template <>
struct ArgReader<NumArg> {
    static NumArg read(const nlohmann::json& v) { return NumArg::of(v); }
};
template <>
struct ArgReader<std::vector<NumArg>> {
    static std::vector<NumArg> read(const nlohmann::json& v) {
        if (!v.is_array()) throw_invalid_type(v, "a sequence");
        std::vector<NumArg> out;
        out.reserve(v.size());
        for (const auto& item : v) out.push_back(NumArg::of(item));
        return out;
    }
};
template <>
struct ArgReader<nlohmann::json> {
    static nlohmann::json read(const nlohmann::json& v) { return v; }
};
// An optional argument: null, or a missing key, is none.
template <class T>
struct ArgReader<std::optional<T>> {
    static std::optional<T> read(const nlohmann::json& v) {
        if (v.is_null()) return std::nullopt;
        return ArgReader<T>::read(v);
    }
};

// A reader over a function answering std::expected<T, std::string> (the record readers of the
// device library): the error text is the reason.
template <class T, auto Read>
struct ExpectedArgReader {
    static T read(const nlohmann::json& v) {
        auto r = Read(v);
        if (!r) throw ArgError(r.error());
        return std::move(*r);
    }
};

// ---------------------------------------------------------------------------------------------
// The shell's refusal texts.

std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason);
std::string bytes_payload_text(std::string_view command, std::string_view key);
std::string json_payload_text(std::string_view command);
std::string state_not_managed_text(std::string_view command, std::string_view key);

// Sends a body's outcome to the page.
void answer(tovra::shell::Resolver& resolver, Result result);
// The error of a command whose subsystem is not built yet.
ApiError unbuilt_error(const Entry& entry);
// The error of a body that threw.
ApiError body_threw(const Entry& entry, const std::exception_ptr& error);

namespace detail {

template <class T>
struct is_shared_ptr : std::false_type {};
template <class T>
struct is_shared_ptr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class P>
constexpr bool is_app = std::is_same_v<std::remove_cvref_t<P>, tovra::shell::AppHandle>;
template <class P>
constexpr bool is_raw = std::is_same_v<std::remove_cvref_t<P>, RawBody> ||
                        std::is_same_v<std::remove_cvref_t<P>, RawBodyIfAny>;
template <class P>
constexpr bool is_runtime = std::is_same_v<std::remove_cvref_t<P>, tovra::rt::Runtime>;
// Managed state: a shared pointer, or a non-const lvalue reference to anything but the handle.
template <class P>
constexpr bool is_state_ptr = is_shared_ptr<std::remove_cvref_t<P>>::value;
template <class P>
constexpr bool is_state_ref =
    std::is_lvalue_reference_v<P> && !std::is_const_v<std::remove_reference_t<P>> && !is_app<P> &&
    !is_raw<P> && !is_runtime<P>;

template <class P>
struct StateType {
    using type = std::remove_reference_t<P>;
};
template <class S>
struct StateType<std::shared_ptr<S>> {
    using type = S;
};

// What a read parameter is held as until the body runs.
template <class P>
using Holder = std::conditional_t<
    is_app<P>, tovra::shell::AppHandle*,
    std::conditional_t<
        is_runtime<P>, tovra::rt::Runtime*,
        std::conditional_t<is_state_ptr<P> || is_state_ref<P>,
                           std::shared_ptr<typename StateType<std::remove_cvref_t<P>>::type>,
                           std::optional<std::remove_cvref_t<P>>>>>;

template <class P>
decltype(auto) unwrap(Holder<P>& h) {
    if constexpr (is_app<P> || is_runtime<P>) {
        return static_cast<P>(*h);
    } else if constexpr (is_state_ptr<P>) {
        return std::remove_cvref_t<P>(h);
    } else if constexpr (is_state_ref<P>) {
        return static_cast<P>(*h);
    } else {
        return std::remove_cvref_t<P>(std::move(*h));
    }
}

const nlohmann::json* find_key(const nlohmann::json& args, std::string_view key);
// "duplicate field `{}`" when the shell saw a key given twice in the argument under `key`.
std::optional<std::string> duplicate_field(const std::vector<std::string>& duplicate_keys,
                                           std::string_view key);

// Reads one parameter; answers the refusal text when it cannot be read.
template <class P>
std::optional<std::string> read_param(const Entry& e, std::string_view key,
                                      tovra::shell::AppHandle& app, tovra::shell::Invoke& call,
                                      Holder<P>& out) {
    if constexpr (is_app<P>) {
        out = &app;
        return std::nullopt;
    } else if constexpr (is_runtime<P>) {
        out = &app.runtime();
        return std::nullopt;
    } else if constexpr (is_state_ptr<P> || is_state_ref<P>) {
        using S = typename StateType<std::remove_cvref_t<P>>::type;
        out = app.state().get<std::remove_const_t<S>>();
        if (!out) return state_not_managed_text(e.name, key);
        return std::nullopt;
    } else if constexpr (std::is_same_v<std::remove_cvref_t<P>, RawBodyIfAny>) {
        auto* bytes = std::get_if<std::vector<std::uint8_t>>(&call.body);
        out = RawBodyIfAny{};
        if (bytes) out->bytes = std::move(*bytes);
        return std::nullopt;
    } else if constexpr (is_raw<P>) {
        auto* bytes = std::get_if<std::vector<std::uint8_t>>(&call.body);
        if (!bytes) return json_payload_text(e.name);
        out = RawBody{std::move(*bytes)};
        return std::nullopt;
    } else {
        using T = std::remove_cvref_t<P>;
        auto* args = std::get_if<nlohmann::json>(&call.body);
        if (!args) return bytes_payload_text(e.name, key);
        const nlohmann::json* value = find_key(*args, key);
        if (!value) {
            if constexpr (is_optional<T>::value) {
                out = T{};
                return std::nullopt;
            } else {
                return invalid_args_text(e.name, key, missing_key_text(e.name, key));
            }
        }
        if (auto duplicate = duplicate_field(call.duplicate_keys, key))
            return invalid_args_text(e.name, key, *duplicate);
        try {
            out = ArgReader<T>::read(*value);
        } catch (const std::exception& error) {
            return invalid_args_text(e.name, key, error.what());
        }
        return std::nullopt;
    }
}

template <class... P>
struct Reader {
    std::tuple<Holder<P>...> held;

    // In declared order; the first failure ends the reading.
    std::optional<std::string> read(const Entry& e, tovra::shell::AppHandle& app,
                                    tovra::shell::Invoke& call) {
        return read_from<0>(e, app, call);
    }

    template <auto Body>
    decltype(auto) call_body() {
        return call_with(Body, std::index_sequence_for<P...>{});
    }

  private:
    template <std::size_t I>
    std::optional<std::string> read_from(const Entry& e, tovra::shell::AppHandle& app,
                                         tovra::shell::Invoke& call) {
        if constexpr (I == sizeof...(P)) {
            return std::nullopt;
        } else {
            using Param = std::tuple_element_t<I, std::tuple<P...>>;
            if (auto refusal = read_param<Param>(e, e.keys[I], app, call, std::get<I>(held))) {
                return refusal;
            }
            return read_from<I + 1>(e, app, call);
        }
    }

    template <class F, std::size_t... I>
    decltype(auto) call_with(F body, std::index_sequence<I...>) {
        return body(unwrap<P>(std::get<I>(held))...);
    }
};

template <class T>
struct is_expected : std::false_type {};
template <class T>
struct is_expected<std::expected<T, ApiError>> : std::true_type {};

template <class R>
Result to_result(R&& r) {
    using V = std::remove_cvref_t<R>;
    if constexpr (std::is_same_v<V, Result>) {
        return std::forward<R>(r);
    } else if constexpr (is_expected<V>::value) {
        if (!r) return std::unexpected(std::forward<R>(r).error());
        return nlohmann::ordered_json(*std::forward<R>(r));
    } else if constexpr (std::is_constructible_v<nlohmann::ordered_json, R>) {
        return nlohmann::ordered_json(std::forward<R>(r));
    } else {
        // A record with only a to_json for nlohmann::json.
        return nlohmann::ordered_json(nlohmann::json(std::forward<R>(r)));
    }
}

template <class R>
constexpr bool is_task = false;
template <class T>
constexpr bool is_task<tovra::rt::Task<T>> = true;

// Reads, runs, answers; on the calling thread.
template <auto Body, class... P>
void run_now(const Entry& e, tovra::shell::AppHandle& app, tovra::shell::Invoke& call) {
    Reader<P...> reader;
    if (auto refusal = reader.read(e, app, call)) {
        call.resolver.refuse(std::move(*refusal));
        return;
    }
    if constexpr (std::is_null_pointer_v<decltype(Body)>) {
        answer(call.resolver, std::unexpected(unbuilt_error(e)));
    } else {
        Result result;
        try {
            result = to_result(reader.template call_body<Body>());
        } catch (...) {
            result = std::unexpected(body_threw(e, std::current_exception()));
        }
        answer(call.resolver, std::move(result));
    }
}

// The task of an asynchronous command: reads, runs (a synchronous body on the blocking pool),
// answers.
template <auto Body, class... P>
tovra::rt::Task<void> run_task(const Entry& e, tovra::shell::AppHandle& app,
                               tovra::shell::Invoke call) {
    auto reader = std::make_shared<Reader<P...>>();
    if (auto refusal = reader->read(e, app, call)) {
        call.resolver.refuse(std::move(*refusal));
        co_return;
    }
    if constexpr (std::is_null_pointer_v<decltype(Body)>) {
        answer(call.resolver, std::unexpected(unbuilt_error(e)));
    } else {
        using R = decltype(reader->template call_body<Body>());
        Result result;
        try {
            // The awaited tasks are locals: g++ 12 may destroy temporaries of a co_await
            // expression twice.
            if constexpr (is_task<R>) {
                auto body = reader->template call_body<Body>();
                auto value = co_await std::move(body);
                result = to_result(std::move(value));
            } else {
                auto blocking = [reader]() -> Result {
                    return to_result(reader->template call_body<Body>());
                };
                auto work = app.runtime().spawn_blocking(std::move(blocking));
                result = co_await std::move(work);
            }
        } catch (...) {
            result = std::unexpected(body_threw(e, std::current_exception()));
        }
        answer(call.resolver, std::move(result));
    }
}

template <Mode M, auto Body, class... P>
void run_entry(const Entry& e, tovra::shell::AppHandle& app, tovra::shell::Invoke&& call) {
    if constexpr (M == Mode::sync) {
        run_now<Body, P...>(e, app, call);
    } else {
        // Each call is its own task of the runtime, answered by itself and never joined; the
        // runtime still aborts it when it shuts down.
        (void)app.runtime().spawn(run_task<Body, P...>(e, app, std::move(call)));
    }
}

template <Mode M, auto Body, class... P>
Entry make_entry(std::string_view name, std::initializer_list<std::string_view> keys,
                 std::string_view missing = {}) {
    return Entry{name, M, std::vector<std::string_view>(keys), &run_entry<M, Body, P...>, missing};
}

template <class F>
struct Signature;
template <class R, class... P>
struct Signature<R (*)(P...)> {
    template <Mode M, auto Body>
    static Entry entry(std::string_view name, std::initializer_list<std::string_view> keys) {
        return make_entry<M, Body, P...>(name, keys);
    }
};

}  // namespace detail

// A synchronous command: runs on the thread that delivers the call.
template <auto Body>
Entry sync(std::string_view name, std::initializer_list<std::string_view> keys = {}) {
    return detail::Signature<decltype(Body)>::template entry<Mode::sync, Body>(name, keys);
}

// An asynchronous command: runs as a task on the runtime.
template <auto Body>
Entry async(std::string_view name, std::initializer_list<std::string_view> keys = {}) {
    return detail::Signature<decltype(Body)>::template entry<Mode::async, Body>(name, keys);
}

// A command whose body is not built yet: its parameters are read as declared, then it answers
// "not_available" with a detail naming what is missing.
template <Mode M, class... P>
Entry unbuilt(std::string_view name, std::initializer_list<std::string_view> keys,
              std::string_view missing) {
    return detail::make_entry<M, nullptr, P...>(name, keys, missing);
}

}  // namespace tovra_app_lib::commands
