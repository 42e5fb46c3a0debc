// The dongle firmware host over libcurl. Each download gets its own handle, copied from the one
// configured at start, so several tasks may download at once.

#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "commands/http_status.hpp"
#include "dongle/firmware_source.hpp"
#include "tovra/dongle_firmware/error.hpp"
#include "tovra/dongle_firmware/urls.hpp"
#include "tovra/http/response_head.hpp"
#include "tovra/runtime/runtime.hpp"

namespace tovra_app_lib::dongle {

namespace {

// Passed to `CURLOPT_MAXREDIRS` in `create`, so a fourth redirect fails the transfer with a curl
// error.
constexpr long max_redirects = 3;

// Only 2xx counts as success. 1xx and 3xx heads are neither refused here nor accepted, which lets
// `on_header` pass them through.
bool success(long status) {
    return status >= 200 && status <= 299;
}

// State for one download, shared by the three callbacks through their user pointer. It lives on
// `Client::get`'s stack for the whole `curl_easy_perform` call.
struct Transfer {
    CURL* curl = nullptr;
    // The most body bytes accepted. `body.size()` never exceeds it, because `on_body` refuses any
    // chunk that would.
    std::uint64_t limit = 0;
    tovra::http::ResponseHead head;
    std::vector<std::uint8_t> body;
    // Records which callback refused and why, so `get` can report the size or status instead of
    // curl's generic write error.
    enum class Stop { none, status, too_large } stop = Stop::none;
    std::shared_ptr<std::atomic<bool>> cancelled;
};

// At the end of each final response head: refuse a failure status, or an announced length above
// the limit, before any of the body is read. Redirects pass; interim answers are skipped.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // curl calls this once per header line of every head, including redirects and interim answers.
    // Only the line that ends a head goes further.
    if (t->head.take(std::string_view(data, n)) != tovra::http::ResponseHead::Line::end) return n;
    const long status = t->head.status();
    // A head with no parsable status (below 100) is refused the same way as a 4xx or 5xx.
    // Returning 0 makes curl abort the transfer.
    if (status >= 400 || status < 100) {
        t->stop = Transfer::Stop::status;
        return 0;
    }
    if (!success(status)) return n;
    const auto length = t->head.declared_length();
    // For example, with a limit of 1,000,000 and a declared length of 2,000,000, the transfer
    // stops before any body byte arrives.
    if (length && *length > t->limit) {
        t->stop = Transfer::Stop::too_large;
        return 0;
    }
    if (length) t->body.reserve(static_cast<std::size_t>(*length));
    return n;
}

// Appends body bytes while keeping the size limit. A body that arrives under a non-2xx status is
// refused rather than kept.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (!success(t->head.status())) {
        t->stop = Transfer::Stop::status;
        return 0;
    }
    // Compares against the remaining room instead of adding, so the sum cannot overflow. With a
    // limit of 100, 90 bytes held and a 20-byte chunk, 20 > 10 stops the transfer.
    if (n > t->limit - t->body.size()) {
        t->stop = Transfer::Stop::too_large;
        return 0;
    }
    t->body.insert(t->body.end(), reinterpret_cast<std::uint8_t*>(data),
                   reinterpret_cast<std::uint8_t*>(data) + n);
    return n;
}

// An aborted task stops its download here rather than at the time limit.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // curl calls this only because `get` clears `CURLOPT_NOPROGRESS`. A nonzero return ends
    // `curl_easy_perform` with an abort error.
    return static_cast<Transfer*>(user)->cancelled->load() ? 1 : 0;
}

// `curl_global_init` must run once before any handle is made and is not thread-safe, hence the
// `once_flag`.
void curl_global_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::uint64_t now_millis() {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // A clock set before the epoch gives 0 rather than wrapping to a huge unsigned value.
    return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

}  // namespace

// Holds the settings and a configured template handle. Each request copies the template, so the
// options set in `create` (https-only, redirects, CA file, agent) apply to every request.
struct HttpFetcher::Client {
    FirmwareHostSettings settings;
    std::mutex mutex;  // guards the template while it is copied
    CURL* handle = nullptr;

    ~Client() {
        if (handle) curl_easy_cleanup(handle);
    }

    // Runs one blocking download on a copy of the template and maps every outcome to either the
    // body or a `FetchError` that starts with the URL.
    Fetched<std::vector<std::uint8_t>> get(const std::string& url,
                                           std::chrono::milliseconds timeout, std::uint64_t limit,
                                           std::shared_ptr<std::atomic<bool>> cancelled) {
        CURL* c = nullptr;
        {
            std::lock_guard lock(mutex);
            c = curl_easy_duphandle(handle);
        }
        // `curl_easy_duphandle` gives null when it cannot copy, and the request fails without
        // touching the network.
        if (!c) return std::unexpected(FetchError{url + ": could not copy the HTTP client"});
        Transfer t{c, limit, {}, {}, Transfer::Stop::none, std::move(cancelled)};
        char error[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        // The caller's timeout replaces the template's request timeout on this copy only.
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        const CURLcode r = curl_easy_perform(c);
        // The status is read before cleanup. It is the last head `t.head` took, so after redirects
        // it is the final answer's status.
        const long status = t.head.status();
        curl_easy_cleanup(c);

        // Refusals from the callbacks are checked before `r`. Those aborts also set a curl error,
        // which would otherwise hide the real cause.
        if (t.stop == Transfer::Stop::too_large)
            return std::unexpected(FetchError{fmt::format("{}: larger than {} bytes", url, limit)});
        if (t.stop == Transfer::Stop::status)
            return std::unexpected(
                FetchError{fmt::format("{}: HTTP {}", url, commands::status_line(status))});
        if (r != CURLE_OK) {
            const std::string detail = error[0] ? error : curl_easy_strerror(r);
            return std::unexpected(FetchError{fmt::format("{}: {}", url, detail)});
        }
        // A final non-2xx answer that the callbacks let through, for example one without a body,
        // fails here.
        if (!success(status))
            return std::unexpected(
                FetchError{fmt::format("{}: HTTP {}", url, commands::status_line(status))});
        return std::move(t.body);
    }
};

HttpFetcher::HttpFetcher(tovra::rt::Runtime& runtime, std::shared_ptr<Client> client)
    : runtime_(&runtime), client_(std::move(client)) {}

HttpFetcher::~HttpFetcher() = default;

// Builds the template handle once. Options are applied in order and stop at the first failing one,
// whose curl error becomes the result.
Fetched<std::shared_ptr<HttpFetcher>> HttpFetcher::create(tovra::rt::Runtime& runtime,
                                                          std::string_view app_version,
                                                          FirmwareHostSettings settings) {
    curl_global_once();
    auto client = std::make_shared<Client>();
    client->settings = std::move(settings);
    client->handle = curl_easy_init();
    if (!client->handle)
        return std::unexpected(FetchError{"HTTP client: could not create a curl handle"});
    CURL* c = client->handle;
    const auto& s = client->settings;
    const std::string agent = fmt::format("TovraMoskerDongle/{}", app_version);
    CURLcode r = CURLE_OK;
    // Once `r` holds an error, later calls are skipped, so the reported error is the first one.
    auto set = [&](CURLoption option, auto value) {
        if (r == CURLE_OK) r = curl_easy_setopt(c, option, value);
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, max_redirects);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(s.request_timeout.count()));
    set(CURLOPT_USERAGENT, agent.c_str());
    // Without a CA file, curl's default certificate store is used.
    if (s.ca_file) set(CURLOPT_CAINFO, s.ca_file->c_str());
    if (r != CURLE_OK)
        return std::unexpected(FetchError{fmt::format("HTTP client: {}", curl_easy_strerror(r))});
    return std::shared_ptr<HttpFetcher>(new HttpFetcher(runtime, std::move(client)));
}

// Runs `Client::get` on the runtime's blocking pool. The job keeps `client_` alive through its own
// reference even if the fetcher is destroyed meanwhile.
tovra::rt::Task<Fetched<std::vector<std::uint8_t>>> HttpFetcher::get(
    const std::string& url, std::chrono::milliseconds timeout, std::uint64_t limit) const {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // When this coroutine's frame ends, including when the task is aborted, the flag is set, and
    // `on_progress` then stops the blocking download.
    tovra::rt::ScopeGuard stop([cancelled] { cancelled->store(true); });
    // A local job: g++ 12 destroys a temporary inside an awaited expression twice.
    auto job = [client = client_, url, timeout, limit, cancelled] {
        return client->get(url, timeout, limit, cancelled);
    };
    auto result = co_await runtime_->spawn_blocking(std::move(job));
    co_return result;
}

// Both addresses use the same millisecond value, so the manifest and its signature are requested
// as a pair. They are fetched one after the other, and the first failure is returned.
tovra::rt::Task<Fetched<SignedFile>> HttpFetcher::fetch_manifest() const {
    const std::uint64_t t = now_millis();
    const auto& s = client_->settings;
    std::string manifest_address = fw::manifest_url(t, s.base);
    std::string signature_address = fw::manifest_signature_url(t, s.base);
    auto data = co_await get(manifest_address, s.request_timeout, max_manifest_bytes);
    if (!data) co_return std::unexpected(data.error());
    auto signature = co_await get(signature_address, s.request_timeout, max_manifest_bytes);
    if (!signature) co_return std::unexpected(signature.error());
    co_return SignedFile{std::move(*data), std::move(*signature)};
}

// The URL builders give an empty result for a path they refuse, and then nothing is fetched. The
// image uses `image_timeout` and the caller's size cap; its signature uses the request timeout and
// the manifest cap.
tovra::rt::Task<Fetched<SignedFile>> HttpFetcher::fetch_image(std::string path,
                                                              std::uint64_t max_bytes) const {
    const auto& s = client_->settings;
    auto image_address = fw::firmware_url(path, s.base);
    auto signature_address = fw::signature_url(path, s.base);
    if (!image_address || !signature_address)
        co_return std::unexpected(FetchError{"unsafe firmware path " + fw::quote(path)});
    auto data = co_await get(*image_address, s.image_timeout, max_bytes);
    if (!data) co_return std::unexpected(data.error());
    auto signature = co_await get(*signature_address, s.request_timeout, max_manifest_bytes);
    if (!signature) co_return std::unexpected(signature.error());
    co_return SignedFile{std::move(*data), std::move(*signature)};
}

}  // namespace tovra_app_lib::dongle
