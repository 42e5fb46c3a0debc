#include "soundscape/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

#include "commands/http_status.hpp"

namespace tovra_app_lib::soundscape {

namespace {

constexpr long connect_timeout_s = 10;
constexpr long max_redirects = 10;

struct Stream {
    CURL* curl = nullptr;
    const HttpClient::Sink* sink = nullptr;
    bool stopped = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* stream = static_cast<Stream*>(user);
    const std::size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(stream->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return n;  // only a success's body is delivered
    if (!(*stream->sink)(std::string_view(data, n))) {
        stream->stopped = true;
        return 0;  // the transfer ends with a write error
    }
    return n;
}

}  // namespace

struct HttpClient::Impl {
    CURL* curl = nullptr;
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
    std::call_once(global, [] { global_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global_result != CURLE_OK)
        return std::unexpected(std::string(curl_easy_strerror(global_result)));

    auto impl = std::make_unique<HttpClient::Impl>();
    impl->curl = curl_easy_init();
    if (!impl->curl) return std::unexpected(std::string("could not create an HTTP client"));
    CURL* c = impl->curl;
    CURLcode r = CURLE_OK;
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
    CURL* c = impl_->curl;
    Stream stream{c, &sink};
    impl_->error[0] = '\0';
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &stream);
    CURLcode r = curl_easy_perform(c);
    if (stream.stopped) return std::unexpected(std::string("stopped"));
    if (r != CURLE_OK) {
        std::string detail =
            impl_->error[0] ? std::string(impl_->error) : std::string(curl_easy_strerror(r));
        return std::unexpected(fmt::format("request for {} failed: {}", url, detail));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

std::expected<HttpResponse, std::string> HttpClient::get(const std::string& url,
                                                         std::size_t max_body) {
    HttpResponse out;
    Sink collect = [&](std::string_view chunk) {
        if (out.body.size() + chunk.size() > max_body) return false;
        out.body.append(chunk);
        return true;
    };
    auto status = get_stream(url, collect);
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
