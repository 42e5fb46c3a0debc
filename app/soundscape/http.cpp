/*
 * Performs HTTPS GET requests through one libcurl handle per client, which http() configures once
 * and each fetch reuses. fetch points the header, body and progress callbacks at a per-request
 * Stream, so they share its parsed head, body limit and stopped and stalled flags. After the
 * transfer, fetch reads those flags to tell a refusal, a stall and a transport error apart. get
 * collects the body under a size cap; get_stream hands each chunk to the caller's sink.
 */
#include "soundscape/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "commands/http_status.hpp"
#include "tovra/http/response_head.hpp"

namespace tovra_app_lib::soundscape {

namespace {

constexpr long connect_timeout_s = 10;
constexpr long max_redirects = 10;

using Clock = std::chrono::steady_clock;

// Lives on fetch's stack, so the callbacks may use it only while curl_easy_perform runs.
struct Stream {
    const HttpClient::Sink* sink = nullptr;
    std::optional<std::uint64_t> limit;  // a longer announced body is refused before it is read
    tovra::http::ResponseHead head;
    bool stopped = false;
    std::chrono::milliseconds stall_limit{};
    Clock::time_point last_byte = Clock::now();
    // Starts at -1 so the first progress call, whose count is at least 0, counts as movement and
    // starts the stall clock then.
    curl_off_t received = -1;
    bool stalled = false;
};

// Called by the client while the transfer runs (at least about once a second, also while nothing
// arrives): ends a transfer whose byte count has not moved for the stall limit.
int on_progress(void* user, curl_off_t, curl_off_t now_down, curl_off_t, curl_off_t) {
    auto* stream = static_cast<Stream*>(user);
    const auto now = Clock::now();
    if (now_down != stream->received) {
        stream->received = now_down;
        stream->last_byte = now;
        return 0;
    }
    // Example: with a 60 s limit and the count last changed at 10 s, an unchanged call at 70 s
    // ends the transfer.
    if (now - stream->last_byte < stream->stall_limit) return 0;
    stream->stalled = true;
    // A nonzero return makes libcurl abort the transfer; fetch reports it through the stalled
    // flag.
    return 1;
}

bool success(long status) {
    return status >= 200 && status <= 299;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* stream = static_cast<Stream*>(user);
    const std::size_t n = size * count;
    // A redirect's head also passes here, but only a 2xx head is checked against the limit.
    if (stream->head.take(std::string_view(data, n)) != tovra::http::ResponseHead::Line::end)
        return n;
    const auto declared = stream->head.declared_length();
    // Example: a limit of 1000 and a declared length of 5000 stop here, before any body byte; an
    // undeclared length is left to the sink's own count.
    if (success(stream->head.status()) && stream->limit && declared && *declared > *stream->limit) {
        stream->stopped = true;
        // Returning a count other than n makes libcurl fail the transfer; the flag lets fetch
        // report it as stopped.
        return 0;
    }
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* stream = static_cast<Stream*>(user);
    const std::size_t n = size * count;
    if (!success(stream->head.status())) return n;  // only a success's body is delivered
    if (!(*stream->sink)(std::string_view(data, n))) {
        stream->stopped = true;
        return 0;  // the transfer ends with a write error
    }
    return n;
}

}  // namespace

struct HttpClient::Impl {
    CURL* curl = nullptr;
    std::chrono::milliseconds stall_limit{};
    // libcurl writes its message here once it is registered; Impl sits behind a pointer, so that
    // address stays fixed when the client is moved.
    char error[CURL_ERROR_SIZE] = {};
    ~Impl() {
        if (curl) curl_easy_cleanup(curl);
    }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

std::expected<HttpClient, std::string> http(const HttpSettings& settings) {
    static std::once_flag global;
    static CURLcode global_result = CURLE_OK;
    // The result is kept, so if global setup failed, every later call fails the same way.
    std::call_once(global, [] { global_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global_result != CURLE_OK)
        return std::unexpected(std::string(curl_easy_strerror(global_result)));

    auto impl = std::make_unique<HttpClient::Impl>();
    impl->curl = curl_easy_init();
    if (!impl->curl) return std::unexpected(std::string("could not create an HTTP client"));
    impl->stall_limit = settings.stall_limit;
    CURL* c = impl->curl;
    CURLcode r = CURLE_OK;
    // Stops at the first refused option and keeps its code for the check below.
    auto set = [&](CURLoption option, auto value) {
        if (r == CURLE_OK) r = curl_easy_setopt(c, option, value);
    };
    set(CURLOPT_ERRORBUFFER, impl->error);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, max_redirects);
    set(CURLOPT_CONNECTTIMEOUT, connect_timeout_s);
    set(CURLOPT_USERAGENT, std::string(user_agent).c_str());
    if (settings.ca_file) set(CURLOPT_CAINFO, settings.ca_file->c_str());
    if (r != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(r)));
    return HttpClient(std::move(impl));
}

std::expected<long, std::string> HttpClient::get_stream(const std::string& url, const Sink& sink) {
    return fetch(url, sink, std::nullopt);
}

std::expected<long, std::string> HttpClient::fetch(const std::string& url, const Sink& sink,
                                                   std::optional<std::uint64_t> limit) {
    CURL* c = impl_->curl;
    Stream stream{&sink, limit};
    stream.stall_limit = impl_->stall_limit;
    // Cleared so a message left from an earlier request is not reported for this one.
    impl_->error[0] = '\0';
    // Set on every call because the handle is reused and the callbacks must see this call's
    // Stream.
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &stream);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &stream);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stream);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    CURLcode r = curl_easy_perform(c);
    // A stop or stall also ends with a libcurl error code, so the flags are checked first and
    // their own message wins.
    if (stream.stopped) return std::unexpected(std::string("stopped"));
    if (stream.stalled)
        return std::unexpected(fmt::format("request for {} failed: no data received for {} ms", url,
                                           stream.stall_limit.count()));
    if (r != CURLE_OK) {
        std::string detail =
            impl_->error[0] ? std::string(impl_->error) : std::string(curl_easy_strerror(r));
        return std::unexpected(fmt::format("request for {} failed: {}", url, detail));
    }
    return stream.head.status();
}

std::expected<HttpResponse, std::string> HttpClient::get(const std::string& url,
                                                         std::size_t max_body) {
    HttpResponse out;
    // With max_body 100 and 90 bytes held, a 20-byte chunk returns false and none of it is kept.
    Sink collect = [&](std::string_view chunk) {
        if (out.body.size() + chunk.size() > max_body) return false;
        out.body.append(chunk);
        return true;
    };
    auto status = fetch(url, collect, max_body);
    // A declared length over the cap and the collector's refusal both arrive as "stopped".
    if (!status && status.error() == "stopped")
        return std::unexpected(fmt::format("response body larger than {} bytes", max_body));
    if (!status) return std::unexpected(status.error());
    out.status = *status;
    return out;
}

std::string status_text(long status) {
    auto reason = commands::reason_phrase(status);
    return reason ? fmt::format("{} {}", status, *reason) : std::to_string(status);
}

}  // namespace tovra_app_lib::soundscape
