#pragma once
// The soundscape HTTP client: HTTPS only (requests and redirects), connect within 10 s, the
// application's user agent, no overall time limit, but a transfer that receives nothing for a
// while ends. A new client is built for every request.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovra_app_lib::soundscape {

inline constexpr std::string_view user_agent = "tovra-app/1.5.0 (linux)";

struct HttpSettings {
    // Trust anchors instead of the system's (a test host's CA); none: the system's.
    std::optional<std::filesystem::path> ca_file;
    // A transfer that receives no byte for this long ends: without it a stalled server would keep
    // a download (or the catalogue fetch) marked as running for the rest of the run. Slow but
    // moving transfers are not limited.
    std::chrono::milliseconds stall_limit = std::chrono::seconds(60);
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

class HttpClient {
  public:
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    // A GET of the URL with no further headers, following up to 10 redirects to HTTPS addresses.
    // The whole body is read, up to `max_body` bytes (a larger one, or one announced larger,
    // fails). The client's error text on a transport failure or a stall; any status is a
    // response.
    std::expected<HttpResponse, std::string> get(const std::string& url, std::size_t max_body);

    // Takes one chunk of a 2xx response's body; false ends the transfer.
    using Sink = std::function<bool(std::string_view chunk)>;
    // A GET whose body goes to the sink in arrival order as it comes (the body of any other status
    // is dropped). The status; the client's error text on a transport failure or a stall, or
    // "stopped" when the sink ended the transfer.
    std::expected<long, std::string> get_stream(const std::string& url, const Sink& sink);

  private:
    friend std::expected<HttpClient, std::string> http(const HttpSettings& settings);
    std::expected<long, std::string> fetch(const std::string& url, const Sink& sink,
                                           std::optional<std::uint64_t> limit);
    struct Impl;
    explicit HttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Builds a client, or the client library's error text.
std::expected<HttpClient, std::string> http(const HttpSettings& settings = {});

// The status number and its standard reason phrase, as in "404 Not Found".
std::string status_text(long status);

}  // namespace tovra_app_lib::soundscape
