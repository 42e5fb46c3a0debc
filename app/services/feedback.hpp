#pragma once
// Feedback reports: the form's checks, the relay's request body and one POST to the relay.
// Everything but `send` is pure.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "commands/api_error.hpp"

namespace tovra_app_lib::report {

inline constexpr std::string_view command_name = "send_feedback";
inline constexpr std::string_view user_agent = "tovra-app/1.5.0 (linux)";
inline constexpr std::int64_t max_attachment_bytes = 204800;
// A refusal's body carries one short "error" text; past this the body is left unread.
inline constexpr std::uint64_t max_answer_bytes = 64 * 1024;

struct FeedbackAttachment {
    std::string name;
    std::string data_base64;
};

struct FeedbackRequest {
    std::string name;
    std::string email;
    std::string message;
    std::optional<FeedbackAttachment> attachment;
};

// The argument "req": a missing key or a value of the wrong type is the reader's text
// ("missing field `email`"); unknown keys are ignored.
std::expected<FeedbackRequest, std::string> read_request(const nlohmann::json& value);

// Without leading and trailing characters of the Unicode White_Space property.
std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);

bool valid_email(std::string_view text);

// The decoded size a base64 text stands for, without decoding it; a text of padding only
// comes out below 0.
std::int64_t estimated_size(std::string_view data_base64);

// The relay's body as compact JSON: "email", "subject", "message" and, with an attachment,
// "attachment" {"name", "content_type", "data_base64"}.
nlohmann::ordered_json payload(const FeedbackRequest& request);

// The checks before anything is sent, in order: name, e-mail, message, attachment size.
std::expected<void, ApiError> check(const FeedbackRequest& request);

// Where reports go. The shipped application uses the build's address; only test programs
// register another as managed state.
std::string_view default_relay_url();
struct RelaySource {
    std::string url = std::string(default_relay_url());
    std::optional<std::filesystem::path> ca_file;  // trust anchors instead of the system's
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
    std::chrono::milliseconds total_timeout = std::chrono::seconds(30);  // body included
    std::uint64_t max_answer = max_answer_bytes;
};

// The outcome of a relay's answer: nothing for 2xx, else "report_rejected" with the body's
// "error" text or the status line (the status line alone when the body was too large to read).
std::expected<void, ApiError> judge(long status, std::string_view body);

// One POST of the body to the relay; blocks the calling thread.
std::expected<void, ApiError> send(const RelaySource& source, const std::string& body,
                                   bool attachment);

}  // namespace tovra_app_lib::report
