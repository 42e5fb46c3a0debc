#pragma once
// The error of every command: a stable snake_case code that the page translates and an optional
// detail text. Every ApiError is logged once, as the warning "command failed", when it is made.

#include <concepts>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tovra_app_lib {

// What an error type of another module maps to. A subsystem whose errors become command errors
// through ApiError::session / ApiError::transport declares, in its error type's namespace,
//     ApiErrorParts api_error_parts(const TheError&);
// found by argument-dependent lookup (the headset's live in headset/api_errors.hpp).
struct ApiErrorParts {
    std::string code;
    std::optional<std::string> detail;
};

class ApiError {
  public:
    std::string code;
    std::optional<std::string> detail;

    // The one constructor: every other ends here, so each error is logged exactly once.
    // `command` is the command label (the IPC command name or a label the caller chooses); it
    // only goes into the log record.
    static ApiError make(std::string_view command, std::string_view code,
                         std::optional<std::string> detail = std::nullopt);

    // Code "invalid_argument", detail "{name}: {message}".
    static ApiError invalid_argument(std::string_view command, std::string_view name,
                                     std::string_view message);

    // The caller's code with the error's one-line text as detail.
    static ApiError with(std::string_view command, std::string_view code, std::string_view text);
    static ApiError with(std::string_view command, std::string_view code, const char* text) {
        return with(command, code, std::string_view(text));
    }
    static ApiError with(std::string_view command, std::string_view code, const std::string& text) {
        return with(command, code, std::string_view(text));
    }
    // An operating-system error: the system's message text.
    static ApiError with(std::string_view command, std::string_view code,
                         const std::error_code& error);
    // A caught exception (for example the JSON reader's): its what() text.
    static ApiError with(std::string_view command, std::string_view code,
                         const std::exception& error);
    // Any error type with a message() text (download, direct-link and plug-in errors).
    template <class E>
    requires requires(const E& e) {
        { e.message() } -> std::convertible_to<std::string_view>;
    }
    static ApiError with(std::string_view command, std::string_view code, const E& error) {
        return with(command, code, std::string_view(error.message()));
    }
    // Any value with a text form through to_string() (for example a dongle's DeviceId).
    template <class E>
    requires(!requires(const E& e) { e.message(); }) && requires(const E& e) {
        { e.to_string() } -> std::convertible_to<std::string>;
    }
    static ApiError with(std::string_view command, std::string_view code, const E& value) {
        return with(command, code, std::string(value.to_string()));
    }

    // A session error, with the fixed code of its variant (mapping owned by the headset).
    template <class SessionError>
    static ApiError session(std::string_view command, const SessionError& error) {
        return from_parts(command, api_error_parts(error));
    }
    // A link error, with the fixed code of its variant (mapping owned by the headset).
    template <class TransportError>
    static ApiError transport(std::string_view command, const TransportError& error) {
        return from_parts(command, api_error_parts(error));
    }

    // {"code": ..., "detail": ... or null}; "detail" is always present.
    nlohmann::json to_json() const;
    // The value the page's call is rejected with.
    nlohmann::json to_invoke_error() const { return to_json(); }

    friend bool operator==(const ApiError&, const ApiError&) = default;

  private:
    static ApiError from_parts(std::string_view command, ApiErrorParts parts) {
        return make(command, parts.code, std::move(parts.detail));
    }
};

// The debug form of a text: in double quotes, with quotes, backslashes and control characters
// escaped ("a\"b\n").
std::string debug_quoted(std::string_view text);

}  // namespace tovra_app_lib
