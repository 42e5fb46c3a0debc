/*
 * Fetches firmware manifests and signed images over HTTPS with libcurl, capping every response
 * size. get_bytes_blocking runs one GET whose Transfer record is shared by the on_header and
 * on_body callbacks, which stop the transfer early on a failing final status or an oversized body.
 * get_bytes moves that blocking call onto the runtime's blocking pool. fetch_manifest and
 * fetch_and_verify_firmware build on it: the first prefers a test manifest, and the second
 * downloads an image and its signature and checks them against the source's key.
 */
#include "firmware/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

#include "commands/api_error.hpp"
#include "commands/http_status.hpp"
#include "tovra/firmware/verify.hpp"
#include "tovra/http/response_head.hpp"
#include "tovra/log/log.hpp"
#include "tovra/runtime/runtime.hpp"
#include "tovra/shell/app_handle.hpp"

namespace tovra_app_lib::firmware {

namespace rt = tovra::rt;
namespace fw = tovra::firmware;

namespace {

constexpr std::string_view client_log = "tovra_app_lib::firmware";

// One transfer's bookkeeping, shared by the header and body callbacks.
struct Transfer {
    CURL* curl = nullptr;
    // Defaults to response_cap, but get_bytes_blocking always sets it from its own cap argument.
    std::uint64_t cap = response_cap;
    tovra::http::ResponseHead head;
    Bytes body;
    std::optional<ClientError> failure;  // set by a callback that stopped the transfer
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Only the end of a final response's head is judged, here, before its body is read: an
    // interim answer (103 Early Hints) is followed by the real one, a redirect is left to the
    // client.
    if (t->head.take(std::string_view(data, n)) != tovra::http::ResponseHead::Line::end) return n;
    const long status = t->head.status();
    // Redirect heads pass through so libcurl can follow them; the status is judged again once the
    // transfer ends.
    if (status >= 300 && status <= 399) {
        return n;
    }
    if (status < 200 || status > 299) {
        t->failure = ClientError::status_of(status);
        // Returning fewer bytes than were given makes libcurl abort with a write error, so the
        // reason is kept in failure to be reported instead of that error.
        return 0;
    }
    const auto declared = t->head.declared_length();
    // A declared length over the cap fails before any body arrives; with a cap of 4000000 and a
    // declared length of 5000000, the failure is too_large(5000000).
    if (declared && *declared > t->cap) {
        t->failure = ClientError::too_large(*declared);
        return 0;
    }
    // Without a declared length nothing is reserved and the body grows as chunks arrive.
    t->body.reserve(static_cast<std::size_t>(declared.value_or(0)));
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // The sum is taken in 64 bits; with a cap of 1000, a body of 990 bytes and a chunk of 20, the
    // total is 1010 and the transfer stops with too_large(1010).
    const std::uint64_t total = t->body.size() + static_cast<std::uint64_t>(n);
    if (total > t->cap) {
        t->failure = ClientError::too_large(total);
        return 0;
    }
    t->body.insert(t->body.end(), data, data + n);
    return n;
}

struct Easy {
    // The handle can be null when libcurl cannot create it, which the caller checks before use.
    CURL* handle = curl_easy_init();
    ~Easy() {
        if (handle) curl_easy_cleanup(handle);
    }
};

bool configure(CURL* c, const FirmwareSource& source) {
    CURLcode r = CURLE_OK;
    // After the first failing option the remaining ones are skipped, so r keeps the code of the
    // first failure.
    auto set = [&](CURLoption option, auto value) {
        if (r == CURLE_OK) r = curl_easy_setopt(c, option, value);
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, max_redirects);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(source.connect_timeout.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(source.total_timeout.count()));
    set(CURLOPT_USERAGENT, std::string(user_agent).c_str());
    if (source.ca_file) set(CURLOPT_CAINFO, source.ca_file->c_str());
    return r == CURLE_OK;
}

}  // namespace

std::vector<std::uint8_t> FirmwareSource::builtin_key() {
    auto key = fw::builtin_public_key_der();
    return {key.begin(), key.end()};
}

FirmwareSource FirmwareSource::of(tovra::shell::AppHandle& app) {
    // A source stored in the app state is returned as a copy; otherwise a default-built source is
    // returned.
    if (auto source = app.state().get<FirmwareSource>()) {
        return *source;
    }
    return {};
}

std::string ClientError::message() const {
    // Each kind builds its own text; a kind outside these cases yields an empty string.
    switch (kind) {
        case Kind::Http:
            return "http error: " + text;
        case Kind::Status:
            return "http status " + commands::status_line(status);
        case Kind::TooLarge:
            return fmt::format("response too large: {} bytes", bytes);
        case Kind::PathOutsideModel:
            return fmt::format("firmware path {} is not under the {} model prefix",
                               debug_quoted(text), fw::slug_text(slug));
        case Kind::Firmware:
            return firmware.message();
    }
    return {};
}

ClientResult<Bytes> FirmwareClient::get_bytes_blocking(const std::string& url,
                                                       std::uint64_t cap) const {
    static std::once_flag global;
    // Global libcurl setup runs once per process, even when several threads fetch at the same
    // time.
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    Easy easy;
    if (!easy.handle) return std::unexpected(ClientError::http("could not create an HTTP client"));
    CURL* c = easy.handle;
    if (!configure(c, source_)) {
        // The client's defaults serve then, but never another scheme than HTTPS.
        curl_easy_reset(c);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
        if (source_.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, source_.ca_file->c_str());
    }
    // libcurl fills this buffer on failure; its text is preferred over the generic message from
    // curl_easy_strerror.
    char error[CURL_ERROR_SIZE] = {};
    Transfer transfer{c, cap};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    const CURLcode r = curl_easy_perform(c);
    // A callback's recorded reason is checked before the libcurl code, which in that case is only
    // the resulting write error.
    if (transfer.failure) return std::unexpected(std::move(*transfer.failure));
    if (r != CURLE_OK) {
        return std::unexpected(
            ClientError::http(error[0] ? std::string(error) : std::string(curl_easy_strerror(r))));
    }
    // A redirect the client did not follow (no Location) ends here.
    const long status = transfer.head.status();
    if (status < 200 || status > 299) return std::unexpected(ClientError::status_of(status));
    return std::move(transfer.body);
}

rt::Task<ClientResult<Bytes>> FirmwareClient::get_bytes(std::string url, std::uint64_t cap) const {
    // g++ 12 destroys a capturing temporary inside a co_await expression twice: name it first.
    auto job = [this, url = std::move(url), cap] { return get_bytes_blocking(url, cap); };
    // The transfer blocks a thread for up to the total timeout, so it runs on the blocking pool
    // rather than on the runtime's own threads.
    auto result = co_await runtime_->spawn_blocking(std::move(job));
    co_return result;
}

rt::Task<ClientResult<fw::FirmwareManifest>> FirmwareClient::fetch_manifest(
    fw::ModelSlug slug) const {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock before the epoch gives 0, so the value passed to the URL builders is never negative.
    const std::uint64_t t = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
    auto parsed = [](const Bytes& body) -> ClientResult<fw::FirmwareManifest> {
        auto manifest = fw::parse_manifest(std::span<const std::uint8_t>(body));
        if (!manifest) return std::unexpected(ClientError::from(std::move(manifest.error())));
        return std::move(*manifest);
    };
    if (auto test_url = fw::test_manifest_url(source_.base_url, slug, t)) {
        auto body = co_await get_bytes(std::move(*test_url), manifest_cap);
        // A test manifest that downloads but fails to parse returns that parse error and does not
        // fall back.
        if (body) co_return parsed(*body);
        const auto& e = body.error();
        // Only a 404 or 410 on the test manifest falls through to the release manifest; any other
        // error is returned as it is.
        if (e.kind != ClientError::Kind::Status || (e.status != 404 && e.status != 410)) {
            co_return std::unexpected(std::move(body.error()));
        }
        tovra::log::info(client_log,
                         "test firmware manifest removed: reading the release manifest");
    }
    auto body = co_await get_bytes(fw::manifest_url(source_.base_url, slug, t), manifest_cap);
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return parsed(*body);
}

rt::Task<ClientResult<Bytes>> FirmwareClient::fetch_and_verify_firmware(fw::ModelSlug slug,
                                                                        std::string path) const {
    // The path is checked against the model before any URL is built or fetched.
    if (!fw::firmware_path_belongs_to(path, slug)) {
        co_return std::unexpected(ClientError::outside(std::move(path), slug));
    }
    auto image_url = fw::firmware_url(source_.base_url, path);
    auto signature_url = fw::signature_url(source_.base_url, path);
    // The image and then its signature are fetched one after the other, each with the default size
    // cap.
    auto image = co_await get_bytes(std::move(*image_url));
    if (!image) co_return std::unexpected(std::move(image.error()));
    auto signature = co_await get_bytes(std::move(*signature_url));
    if (!signature) co_return std::unexpected(std::move(signature.error()));
    // The image is returned only after its signature verifies against the source's key.
    auto verified = fw::verify_firmware(source_.key_der, *image, *signature);
    if (!verified) co_return std::unexpected(ClientError::from(std::move(verified.error())));
    co_return std::move(*image);
}

}  // namespace tovra_app_lib::firmware
