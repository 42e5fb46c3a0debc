/*
 * Reads, checks and sends the feedback form. read_request turns the page's JSON into a
 * FeedbackRequest, check validates it, payload builds the relay's JSON from the trimmed fields,
 * and send posts it once with libcurl. Trimming and the e-mail test treat text as UTF-8 and strip
 * Unicode white space through decode, previous and white_space. send keeps the relay's answer in a
 * Transfer filled by two callbacks: a 2xx head stops the transfer at once as success, and any
 * other answer is read up to a byte limit and turned into an error by judge.
 */
#include "services/feedback.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

#include "commands/args.hpp"
#include "commands/http_status.hpp"
#include "tovra/http/response_head.hpp"
#include "tovra/log/log.hpp"

#ifndef TOVRA_FEEDBACK_URL
#error "TOVRA_FEEDBACK_URL is set by the build"
#endif

namespace tovra_app_lib::report {

namespace {

using Json = nlohmann::json;
constexpr std::string_view feedback_log = "tovra_app_lib::report";

// The Unicode White_Space code points: tab to carriage return, space, next line, no-break space
// and the spaces and separators above 0x1000.
bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The code point starting at `at` and its length; a broken sequence reads as one byte that is
// no white space.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t at) {
    // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4,
    // anything else is invalid. The caller must pass an `at` below s.size().
    const auto b = static_cast<unsigned char>(s[at]);
    std::size_t n = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 0;
    if (n == 0 || at + n > s.size()) return {0xFFFD, 1};
    if (n == 1) return {b, 1};
    // Masking with 0x7F >> n keeps the lead byte's payload bits; for "é" (C3 A9) n is 2, c starts
    // as 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
    char32_t c = b & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        const auto k = static_cast<unsigned char>(s[at + i]);
        if ((k & 0xC0) != 0x80) return {0xFFFD, 1};
        c = (c << 6) | (k & 0x3F);
    }
    return {c, n};
}

// Where the last code point before `end` starts.
std::size_t previous(std::string_view s, std::size_t end) {
    // Steps back over at most three continuation bytes, then accepts the start only if its
    // sequence ends exactly at `end`; otherwise the last byte alone is taken. end must be above
    // zero. For "aé" with end 3 it stops at 1, whose 2-byte sequence ends at 3.
    std::size_t at = end - 1;
    while (at > 0 && end - at < 4 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    if (decode(s, at).second != end - at) return end - 1;
    return at;
}

std::string_view trim_start(std::string_view s) {
    std::size_t at = 0;
    while (at < s.size()) {
        auto [c, n] = decode(s, at);
        // Trimming stops at the first code point that is not white space, including a broken byte
        // read as U+FFFD.
        if (!white_space(c)) break;
        at += n;
    }
    return s.substr(at);
}

std::string field(const Json& object, const char* key) {
    auto it = object.find(key);
    // A missing key becomes an ArgError, which read_request turns into its error text.
    if (it == object.end()) throw commands::ArgError(fmt::format("missing field `{}`", key));
    return commands::read_string(*it);
}

void note(std::string_view message, const char* key, std::string value) {
    tovra::log::info(feedback_log, message, {{key, std::move(value)}});
}

struct Transfer {
    // The default limit; send replaces it with the relay source's max_answer.
    std::uint64_t limit = max_answer_bytes;
    tovra::http::ResponseHead head;
    std::string body;
    std::optional<long> accepted;  // a 2xx status, whose body is not read
    bool too_large = false;        // a refusal's body past the limit, left unread
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Head lines are fed in until the one that ends the head; only then is the status judged.
    if (t->head.take(std::string_view(data, n)) != tovra::http::ResponseHead::Line::end) return n;
    const long status = t->head.status();
    if (status >= 200 && status <= 299) {
        // Returning fewer bytes than given makes libcurl abort the transfer, so a 2xx body is
        // never read and send checks accepted before the transfer's result code.
        t->accepted = status;
        return 0;
    }
    if (status >= 300 && status <= 399) return n;  // a redirect: read on
    const auto declared = t->head.declared_length();
    // A refusal without a declared length, or within the limit, is read; its length is checked
    // again in on_body.
    if (!declared || *declared <= t->limit) return n;
    t->too_large = true;
    return 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Written as a subtraction from the limit so the sum cannot overflow; body.size() never
    // exceeds the limit. With limit 100, 90 bytes held and 20 arriving, 20 > 10 stops the
    // transfer.
    if (n > t->limit - t->body.size()) {
        t->too_large = true;
        return 0;
    }
    t->body.append(data, n);
    return n;
}

// Owns the curl handle and header list, freeing each only if it was created; handle is null when
// curl_easy_init fails.
struct Easy {
    CURL* handle = curl_easy_init();
    curl_slist* headers = nullptr;
    ~Easy() {
        if (handle) curl_easy_cleanup(handle);
        if (headers) curl_slist_free_all(headers);
    }
};

}  // namespace

// Each field error, whether missing or of the wrong type, comes back as the error text instead of
// an exception.
std::expected<FeedbackRequest, std::string> read_request(const nlohmann::json& value) {
    try {
        if (!value.is_object())
            return std::unexpected(commands::invalid_type(value, "struct FeedbackRequest"));
        FeedbackRequest r;
        r.name = field(value, "name");
        r.email = field(value, "email");
        r.message = field(value, "message");
        auto a = value.find("attachment");
        // A missing or null attachment means none; any other value must be an object with both
        // fields.
        if (a != value.end() && !a->is_null()) {
            if (!a->is_object())
                return std::unexpected(commands::invalid_type(*a, "struct FeedbackAttachment"));
            r.attachment = FeedbackAttachment{field(*a, "name"), field(*a, "data_base64")};
        }
        return r;
    } catch (const commands::ArgError& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        // Walks back one code point at a time until a non-white-space one is met; an empty text
        // stays empty.
        const std::size_t at = previous(s, end);
        if (!white_space(decode(s, at).first)) break;
        end = at;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
    return trim_end(trim_start(s));
}

bool valid_email(std::string_view text) {
    const auto t = trim(text);
    const auto at = t.find('@');
    if (at == std::string_view::npos || at == 0) return false;
    if (t.find('.', at + 1) == std::string_view::npos) return false;
    for (std::size_t i = 0; i < t.size();) {
        auto [c, n] = decode(t, i);
        if (white_space(c)) return false;
        i += n;
    }
    return true;
}

// Every 4 characters decode to 3 bytes, a remainder of 2 or 3 adds 1 or 2, and up to two trailing
// '=' are subtracted. "aGk=" gives 3 - 1 = 2, "aGk" gives 2, "==" gives 1 - 2 = -1.
std::int64_t estimated_size(std::string_view data_base64) {
    // Only trailing white space is trimmed before counting; leading white space counts as
    // characters.
    const auto t = trim_end(data_base64);
    const auto length = static_cast<std::int64_t>(t.size());
    std::int64_t padding = 0;
    for (auto it = t.rbegin(); it != t.rend() && *it == '=' && padding < 2; ++it) ++padding;
    std::int64_t estimate = 3 * (length / 4);
    if (length % 4 == 2) estimate += 1;
    if (length % 4 == 3) estimate += 2;
    return estimate - padding;
}

nlohmann::ordered_json payload(const FeedbackRequest& request) {
    const auto name = trim(request.name);
    // Ordered JSON keeps the keys in insertion order: email, subject, message, then any
    // attachment.
    nlohmann::ordered_json out;
    out["email"] = trim(request.email);
    out["subject"] = fmt::format("Tovra App Feedback from {}", name);
    out["message"] = fmt::format("From: {}\n\n{}", name, trim(request.message));
    if (request.attachment) {
        nlohmann::ordered_json a;
        // The attachment's name and data go out as received, untrimmed, always labelled
        // text/plain.
        a["name"] = request.attachment->name;
        a["content_type"] = "text/plain";
        a["data_base64"] = request.attachment->data_base64;
        out["attachment"] = std::move(a);
    }
    return out;
}

std::expected<void, ApiError> check(const FeedbackRequest& request) {
    // The checks run in form order and the first failure is returned: name, e-mail, message, then
    // attachment size.
    if (trim(request.name).empty())
        return std::unexpected(ApiError::invalid_argument(command_name, "name", "empty"));
    if (!valid_email(request.email))
        return std::unexpected(ApiError::make(command_name, "report_invalid_email"));
    if (trim(request.message).empty())
        return std::unexpected(ApiError::invalid_argument(command_name, "message", "empty"));
    if (request.attachment) {
        // A text of padding only estimates below 0: it counts as nothing and passes.
        const auto estimate = estimated_size(request.attachment->data_base64);
        if (estimate > max_attachment_bytes) {
            return std::unexpected(ApiError::invalid_argument(command_name, "attachment",
                                                              fmt::format("{} bytes", estimate)));
        }
    }
    return {};
}

std::string_view default_relay_url() {
    return TOVRA_FEEDBACK_URL;
}

std::expected<void, ApiError> judge(long status, std::string_view body) {
    if (status >= 200 && status <= 299) return {};
    std::string detail = commands::status_line(status);
    // Parsing without exceptions gives a discarded value on bad or empty text, which is not an
    // object, so the status line stays the detail.
    auto parsed = Json::parse(body, nullptr, false);
    if (parsed.is_object()) {
        auto e = parsed.find("error");
        if (e != parsed.end() && e->is_string()) detail = e->get<std::string>();
    }
    return std::unexpected(ApiError::make(command_name, "report_rejected", std::move(detail)));
}

std::expected<void, ApiError> send(const RelaySource& source, const std::string& body,
                                   bool attachment) {
    auto failed = [](std::string text) {
        return std::unexpected(ApiError::make(command_name, "report_failed", std::move(text)));
    };
    // libcurl's global set-up runs once per process; its result is kept, so if it failed, every
    // later call fails the same way.
    static std::once_flag global;
    static CURLcode global_result = CURLE_OK;
    std::call_once(global, [] { global_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global_result != CURLE_OK) return failed(curl_easy_strerror(global_result));

    Easy easy;
    if (!easy.handle) return failed("could not create an HTTP client");
    CURL* c = easy.handle;
    char error[CURL_ERROR_SIZE] = {};
    CURLcode r = CURLE_OK;
    // Each option is set only while all before it succeeded, so r ends holding the first failure.
    auto set = [&](CURLoption option, auto value) {
        if (r == CURLE_OK) r = curl_easy_setopt(c, option, value);
    };
    easy.headers = curl_slist_append(easy.headers, "Content-Type: application/json; charset=utf-8");
    // The body goes at once, without waiting for a 100 Continue the relay may never send.
    easy.headers = curl_slist_append(easy.headers, "Expect:");
    if (!easy.headers) return failed("could not create an HTTP client");
    // The transfer's limit is the source's max_answer in place of the default.
    Transfer transfer{source.max_answer};
    set(CURLOPT_ERRORBUFFER, error);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(source.connect_timeout.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(source.total_timeout.count()));
    set(CURLOPT_USERAGENT, std::string(user_agent).c_str());
    // Without a CA file libcurl uses its default CA store.
    if (source.ca_file) set(CURLOPT_CAINFO, source.ca_file->c_str());
    set(CURLOPT_URL, source.url.c_str());
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_HTTPHEADER, easy.headers);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, &transfer);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, &transfer);
    if (r != CURLE_OK) return failed(curl_easy_strerror(r));

    note("sending feedback", "attachment", attachment ? "true" : "false");
    // POSTFIELDS is not copied by libcurl, so body must outlive this call; it does, being the
    // caller's string.
    r = curl_easy_perform(c);
    // Checked before r, because a 2xx head aborts the transfer on purpose and leaves r holding an
    // error.
    if (transfer.accepted) {
        note("feedback sent", "status", std::to_string(*transfer.accepted));
        return {};
    }
    // An oversized refusal is judged with an empty body, so its detail is the status line.
    if (transfer.too_large) return judge(transfer.head.status(), {});
    if (r != CURLE_OK) {
        return failed(fmt::format("error sending request for url ({}): {}", source.url,
                                  error[0] ? std::string(error) : curl_easy_strerror(r)));
    }
    // Reached with a fully read answer, usually a refusal whose error field or status line becomes
    // the detail.
    return judge(transfer.head.status(), transfer.body);
}

}  // namespace tovra_app_lib::report
