/*
 * Builds every command error through ApiError::make, which logs it once as a warning with the
 * command label, the code and the detail, then hands it back unchanged. The `invalid_argument` and
 * `with` overloads only turn their input into a detail text: "{name}: {message}", the caller's
 * text, an error_code's message() or an exception's what(). In the log the detail reads Some("…"),
 * with debug_quoted escaping, or None. to_json gives the object the page's rejected call receives.
 */
#include "commands/api_error.hpp"

#include <fmt/format.h>

#include "tovra/log/log.hpp"

namespace tovra_app_lib {

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    // Bytes are read as unsigned char, so bytes from 0x80 up stay positive and are copied
    // unchanged; only the named escapes, bytes below 0x20 and 0x7f are rewritten.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

ApiError ApiError::make(std::string_view command, std::string_view code,
                        std::optional<std::string> detail) {
    ApiError error{std::string(code), std::move(detail)};
    // Some(...) versus None keeps an empty detail and an absent detail apart in the log record.
    tovra::log::warn("tovra_app_lib::api", "command failed",
                     {{"command", std::string(command)},
                      {"code", error.code},
                      {"detail", error.detail ? "Some(" + debug_quoted(*error.detail) + ")"
                                              : std::string("None")}});
    return error;
}

ApiError ApiError::invalid_argument(std::string_view command, std::string_view name,
                                    std::string_view message) {
    return make(command, "invalid_argument", fmt::format("{}: {}", name, message));
}

ApiError ApiError::with(std::string_view command, std::string_view code, std::string_view text) {
    return make(command, code, std::string(text));
}

ApiError ApiError::with(std::string_view command, std::string_view code,
                        const std::error_code& error) {
    return make(command, code, error.message());
}

ApiError ApiError::with(std::string_view command, std::string_view code,
                        const std::exception& error) {
    return make(command, code, std::string(error.what()));
}

nlohmann::json ApiError::to_json() const {
    nlohmann::json out = nlohmann::json::object();
    out["code"] = code;
    // "detail" is written even when absent, as null, so every rejection has the same two keys.
    out["detail"] = detail ? nlohmann::json(*detail) : nlohmann::json(nullptr);
    return out;
}

}  // namespace tovra_app_lib
