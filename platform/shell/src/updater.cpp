/*
 * Checks configured HTTPS endpoints for a newer release, downloads its signed package beside the
 * target file, and renames it into place. Transfer wraps one curl handle whose header, body and
 * progress callbacks enforce size limits, pass 2xx bodies to a sink and end stalled transfers;
 * fetch_manifest and fetch_package both drive it. check asks endpoints in order until one gives a
 * readable manifest. download writes into a locked temporary file while feeding the minisign
 * verifier, and install renames that file over the target. DownloadedPackage owns the temporary
 * file and its lock, and remove_stale_downloads deletes leftovers that no live download holds.
 */
#include "tovra/shell/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "tovra/http/response_head.hpp"
#include "tovra/log/log.hpp"
#include "tovra/minisign/minisign.hpp"
#include "update_manifest.hpp"

namespace tovra::shell {

namespace {

namespace ms = tovra::minisign;
using Clock = std::chrono::steady_clock;

constexpr long max_redirects = 5;
constexpr const char* no_release = "Could not fetch a valid release JSON";
constexpr std::string_view log_target = "tovra_app_lib::updater";

std::string errno_text(int e) {
    return std::strerror(e);
}

// curl_global_init runs once per process under call_once; a failed init is remembered, and every
// later call reports the same error without retrying.
bool curl_ready(std::string& error) {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK) error = curl_easy_strerror(result);
    return result == CURLE_OK;
}

// One transfer: HTTPS only (redirects too), a connect limit, and an end when nothing arrives for
// the stall limit. The body of a 2xx answer goes to the sink.
struct Transfer {
    using Sink = std::function<bool(const char* data, std::size_t size, curl_off_t total)>;

    CURL* curl = nullptr;
    const Sink* sink = nullptr;
    std::optional<std::uint64_t> limit;  // a success announced longer is refused unread
    tovra::http::ResponseHead head;
    char error[CURL_ERROR_SIZE] = {};
    // How long the received count may stay the same before on_progress ends the transfer.
    std::chrono::milliseconds stall_limit{};
    // Time of the last change in the received count; it starts at construction.
    Clock::time_point last_byte = Clock::now();
    // Starts at -1 so that the first progress call, even at 0 bytes, counts as a change and resets
    // last_byte.
    curl_off_t received = -1;
    // stalled and stopped let get tell its own aborts from other curl failures, since both reach
    // it only as a failed perform.
    bool stalled = false;
    bool stopped = false;

    ~Transfer() {
        if (curl) curl_easy_cleanup(curl);
    }

    // curl calls this periodically; only the download count matters. Example with a 10000 ms limit
    // and the last change at t=0: a call at 9.9 s answers 0, one at 10 s sets stalled and returns
    // 1, which makes curl abort.
    static int on_progress(void* user, curl_off_t, curl_off_t now_down, curl_off_t, curl_off_t) {
        auto* t = static_cast<Transfer*>(user);
        const auto now = Clock::now();
        if (now_down != t->received) {
            t->received = now_down;
            t->last_byte = now;
            return 0;
        }
        if (now - t->last_byte < t->stall_limit) return 0;
        t->stalled = true;
        return 1;
    }

    // curl passes header lines one by one, redirect answers included; the check below runs only
    // when take reports the end of a head. Returning 0 makes curl abort, so an oversized 2xx body
    // is refused before any of it is read, while redirects pass whatever they announce.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const std::size_t n = size * count;
        if (t->head.take(std::string_view(data, n)) != tovra::http::ResponseHead::Line::end)
            return n;
        const long status = t->head.status();
        const auto declared = t->head.declared_length();
        if (status >= 200 && status <= 299 && t->limit && declared && *declared > *t->limit) {
            t->stopped = true;
            return 0;
        }
        return n;
    }

    // Bodies of non-2xx answers, such as redirects or error pages, are swallowed without reaching
    // the sink. total is the announced length, or -1 when none was given.
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const std::size_t n = size * count;
        const long status = t->head.status();
        if (status < 200 || status > 299) return n;
        curl_off_t total = -1;
        curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
        if (!(*t->sink)(data, n, total)) {
            t->stopped = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return n;
    }

    // The status of the answer, or the failure's text (empty when the sink stopped it).
    std::expected<long, std::string> get(const UpdaterSettings& s, const std::string& url,
                                         const Sink& body) {
        std::string failure;
        if (!curl_ready(failure)) return std::unexpected(failure);
        curl = curl_easy_init();
        if (!curl) return std::unexpected(std::string("could not create an HTTP client"));
        // The sink is kept by pointer; body outlives the transfer because perform runs inside this
        // call.
        sink = &body;
        stall_limit = s.stall_limit;
        const std::string agent = updater_user_agent(s.current_version);
        CURLcode r = CURLE_OK;
        // set keeps the first failing code and skips every later option, so one check after all of
        // them reports the first failure.
        auto set = [&](CURLoption option, auto value) {
            if (r == CURLE_OK) r = curl_easy_setopt(curl, option, value);
        };
        set(CURLOPT_URL, url.c_str());
        set(CURLOPT_ERRORBUFFER, error);
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_PROTOCOLS_STR, "https");
        set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
        set(CURLOPT_FOLLOWLOCATION, 1L);
        set(CURLOPT_MAXREDIRS, max_redirects);
        set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(s.connect_timeout.count()));
        set(CURLOPT_USERAGENT, agent.c_str());
        set(CURLOPT_BUFFERSIZE, 256L * 1024);
        set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        set(CURLOPT_HEADERDATA, this);
        set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        set(CURLOPT_WRITEDATA, this);
        set(CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
        set(CURLOPT_XFERINFODATA, this);
        set(CURLOPT_NOPROGRESS, 0L);
        // Without ca_file curl uses its default certificate store.
        if (s.ca_file) set(CURLOPT_CAINFO, s.ca_file->c_str());
        if (r != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(r)));
        r = curl_easy_perform(curl);
        // stopped is checked first because a sink or header refusal also makes perform fail with a
        // generic error; the empty text tells the caller a limit ended it.
        if (stopped) return std::unexpected(std::string());
        if (stalled)
            return std::unexpected("no data received for " + std::to_string(stall_limit.count()) +
                                   " ms");
        // Prefers curl's detailed message in the error buffer when it wrote one.
        if (r != CURLE_OK) return std::unexpected(error[0] ? error : curl_easy_strerror(r));
        // A non-2xx final status comes back as a value, so each caller decides what 404 or 500
        // means.
        return head.status();
    }
};

// Why an endpoint gave no manifest: it answered without one (nothing is published there), or it
// could not be asked at all (unreachable, TLS, an HTTP failure of the host).
struct ManifestMiss {
    // True when the host answered, with a status or an oversized manifest; check does not count
    // such a miss as a failure.
    bool answered = false;
    std::string reason;
};

std::expected<std::string, ManifestMiss> fetch_manifest(const UpdaterSettings& s,
                                                        const std::string& url) {
    std::string text;
    Transfer::Sink sink = [&](const char* data, std::size_t n, curl_off_t) {
        // Refuses once the text would pass max_manifest, so both an announced and an actual
        // oversize end as an empty error, reported below as too large.
        if (text.size() + n > s.max_manifest) return false;
        text.append(data, n);
        return true;
    };
    Transfer transfer;
    transfer.limit = s.max_manifest;
    auto status = transfer.get(s, url, sink);
    if (!status) {
        if (status.error().empty())
            return std::unexpected(ManifestMiss{true, "the manifest is too large"});
        return std::unexpected(ManifestMiss{false, status.error()});
    }
    // Only 404 and 410 mean nothing is published; any other non-2xx answer, such as 503, counts as
    // a host that could not be asked.
    const bool not_there = *status == 404 || *status == 410;
    if (*status < 200 || *status > 299)
        return std::unexpected(ManifestMiss{not_there, "status " + std::to_string(*status)});
    return text;
}

// Writes all of it, or answers errno.
int write_all(int fd, const char* data, std::size_t n) {
    // Short writes resume where they stopped and EINTR is retried; any other failure returns its
    // errno at once.
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

// The temporary name of a download beside the target: mkostemp's six letters after the prefix.
std::string download_prefix(const std::filesystem::path& target) {
    // For "/opt/app/bin/app" this gives ".app.update-"; the file lies in the target's folder, so
    // the later rename stays on one file system.
    return "." + target.filename().string() + ".update-";
}

bool is_download_name(std::string_view name, std::string_view prefix) {
    // Needs exactly the prefix plus six alphanumerics, as mkostemp fills "XXXXXX", so other files
    // in the folder are never matched.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
    for (const char c : name.substr(prefix.size()))
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

// Device and inode identify a file whatever name reaches it.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Creates the download file locked, and answers its descriptor; `path` holds the mkostemp
// pattern and becomes the name. A cleaner may take a new file's lock before its creator does and
// remove it: such a file is made again.
int create_locked(const std::string& pattern, std::string& path) {
    // Up to 8 tries. If a cleaner removed the file between mkostemp and flock, the name no longer
    // leads to the held file; closing drops it and a new name is made. After 8 lost races errno is
    // EEXIST.
    for (int attempt = 0; attempt < 8; ++attempt) {
        path = pattern;
        const int fd = ::mkostemp(path.data(), O_CLOEXEC);
        // mkostemp's errno is left for the caller's message.
        if (fd < 0) return -1;
        int locked;
        do {
            locked = ::flock(fd, LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        // A file system without locks gives a file no cleaner can take either.
        if (locked != 0) return fd;
        struct stat held {};
        struct stat named {};
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && same_file(held, named))
            return fd;
        ::close(fd);
    }
    errno = EEXIST;
    return -1;
}

bool is_https_url(const std::string& text) {
    CURLU* u = curl_url();
    if (!u) return false;
    bool ok = false;
    if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK)
            ok = std::string_view(scheme) == "https" && host[0] != '\0';
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(u);
    return ok;
}

}  // namespace

// Sent as the User-Agent of every request.
std::string updater_user_agent(std::string_view current_version) {
    return "tovra-app-updater/" + std::string(current_version);
}

// ---- downloaded package ----------------------------------------------------------------------

DownloadedPackage::DownloadedPackage(DownloadedPackage&& other) noexcept
    : temp_(std::exchange(other.temp_, {})),
      target_(std::move(other.target_)),
      version_(std::move(other.version_)),
      lock_(std::exchange(other.lock_, -1)) {}

// Disposes of its own file first, in the destructor's order of unlink then close; the moved-from
// object is left with no path and lock -1, so its destructor does nothing.
DownloadedPackage& DownloadedPackage::operator=(DownloadedPackage&& other) noexcept {
    if (this != &other) {
        if (!temp_.empty()) ::unlink(temp_.c_str());
        if (lock_ >= 0) ::close(lock_);
        temp_ = std::exchange(other.temp_, {});
        target_ = std::move(other.target_);
        version_ = std::move(other.version_);
        lock_ = std::exchange(other.lock_, -1);
    }
    return *this;
}

DownloadedPackage::~DownloadedPackage() {
    // Removed before the lock goes, so no cleaner meets it unlocked.
    if (!temp_.empty()) ::unlink(temp_.c_str());
    if (lock_ >= 0) ::close(lock_);
}

// Empties temp_ so the destructor no longer unlinks the file but still closes the lock; install
// calls it after the rename succeeds.
std::filesystem::path DownloadedPackage::release() {
    return std::exchange(temp_, {});
}

std::size_t remove_stale_downloads(const std::filesystem::path& target) {
    // A bare file name is scanned in the current folder.
    const auto folder = target.has_parent_path() ? target.parent_path() : ".";
    const auto prefix = download_prefix(target);
    std::size_t removed = 0;
    std::error_code ec;
    // A directory error ends the scan quietly; entries that cannot be opened are skipped.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto& path = it->path();
        if (!is_download_name(path.filename().string(), prefix)) continue;
        // O_NOFOLLOW refuses symlinks, and O_NONBLOCK keeps a FIFO of that name from blocking the
        // open.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        // Only a regular file that no download holds, and still the one under that name.
        struct stat held {};
        struct stat named {};
        // A non-blocking lock leaves any file a running download holds; closing after the unlink
        // keeps the lock until the name is gone, as DownloadedPackage does.
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.c_str(), &named) == 0 &&
            same_file(held, named) && ::unlink(path.c_str()) == 0)
            ++removed;
        ::close(fd);
    }
    if (removed > 0)
        tovra::log::info(log_target, "removed unfinished update downloads",
                         {{"folder", folder.string()}, {"count", std::to_string(removed)}});
    return removed;
}

// ---- builder -------------------------------------------------------------------------------

std::expected<UpdaterBuilder, std::string> UpdaterBuilder::endpoints(
    std::vector<std::string> urls) && {
    // One bad address makes the whole call fail, and none of the list is stored.
    for (const auto& url : urls) {
        if (!is_https_url(url))
            return std::unexpected("updater endpoint " + url +
                                   " is not an https address; insecure transport is not allowed");
    }
    settings_.endpoints = std::move(urls);
    return std::move(*this);
}

// Refuses an empty endpoint list, any address that is not https, and a public key that does not
// parse.
std::expected<Updater, std::string> UpdaterBuilder::build() const& {
    if (settings_.endpoints.empty())
        return std::unexpected(std::string("the updater has no endpoints"));
    for (const auto& url : settings_.endpoints)
        if (!is_https_url(url))
            return std::unexpected("updater endpoint " + url + " is not an https address");
    auto key = ms::parse_public_key_base64(settings_.pubkey);
    if (!key)
        return std::unexpected("the updater public key does not read: " +
                               std::string(ms::message(key.error())));
    // The parsed key is shared as const void; fetch_package reads it back as ms::PublicKey.
    return Updater(settings_, std::make_shared<const ms::PublicKey>(*key));
}

// ---- updater -------------------------------------------------------------------------------

Updater::Updater(UpdaterSettings settings, std::shared_ptr<const void> key)
    : settings_(std::move(settings)), key_(std::move(key)) {}

// The first endpoint that yields a readable manifest decides: a version equal to or older than the
// running one answers no update at once, without asking later endpoints. Example with current
// 1.2.0: the first endpoint answers 404, the second gives 1.3.0-rc.1, which ranks higher, so that
// update is returned.
std::expected<std::optional<Update>, std::string> Updater::check() const {
    const auto current = parse_semver(settings_.current_version);
    if (!current) {
        std::string error =
            "the running version " + settings_.current_version + " is not a semantic version";
        tovra::log::warn(log_target, "update check failed", {{"reason", error}});
        return std::unexpected(std::move(error));
    }
    std::vector<std::string> failures;
    std::string misses;
    for (const auto& endpoint : settings_.endpoints) {
        auto text = fetch_manifest(settings_, endpoint);
        if (!text) {
            const auto line = endpoint + ": " + text.error().reason;
            // An invalid manifest or a 404 is a miss but not a failure; a timeout or TLS error is
            // both.
            if (!text.error().answered) failures.push_back(line);
            misses += (misses.empty() ? "" : "; ") + line;
            continue;
        }
        auto manifest = parse_update_manifest(*text);
        if (!manifest) {
            misses += (misses.empty() ? "" : "; ") + endpoint + ": not a valid release manifest";
            continue;
        }
        if (compare_semver(manifest->version, *current) <= 0) return std::nullopt;
        Update update;
        update.version = manifest->version_text;
        update.current_version = settings_.current_version;
        update.notes = manifest->notes;
        update.url = manifest->url;
        update.signature = manifest->signature;
        // raw keeps the whole manifest object, fields this reader ignores included; it is parsed
        // again without exceptions.
        update.raw = nlohmann::json::parse(*text, nullptr, false);
        return update;
    }
    // Only endpoints that all answered without a manifest mean that nothing is published, which
    // is no failure of the check: one that could not be asked may hold the update.
    if (failures.empty()) {
        tovra::log::info(log_target, "update check found nothing published",
                         {{"endpoints", misses}});
        // Reached when every endpoint answered without a usable manifest, so this is logged as
        // info, not as a warning.
        return std::unexpected(std::string(no_release));
    }
    std::string error = "could not check for updates: " + failures.front();
    for (std::size_t i = 1; i < failures.size(); ++i) error += "; " + failures[i];
    tovra::log::warn(log_target, "update check failed", {{"reason", error}, {"endpoints", misses}});
    return std::unexpected(error);
}

// Adds only a log line on failure to fetch_package's result.
std::expected<DownloadedPackage, std::string> Updater::download(
    const Update& update, const ChunkCallback& on_chunk,
    const FinishedCallback& on_finished) const {
    auto package = fetch_package(update, on_chunk, on_finished);
    if (!package)
        tovra::log::warn(log_target, "update download failed",
                         {{"version", update.version}, {"reason", package.error()}});
    return package;
}

std::expected<DownloadedPackage, std::string> Updater::fetch_package(
    const Update& update, const ChunkCallback& on_chunk,
    const FinishedCallback& on_finished) const {
    const auto& key = *static_cast<const ms::PublicKey*>(key_.get());
    // The signature field holds a base64 minisign signature file; decoding it, parsing it and
    // starting the verifier all come before any file or network work, so a bad signature never
    // creates a download.
    auto sig_file = ms::base64_decode(update.signature);
    if (!sig_file) return std::unexpected(std::string("the update's signature is not base64"));
    auto signature = ms::parse_signature(
        std::string_view(reinterpret_cast<const char*>(sig_file->data()), sig_file->size()));
    if (!signature)
        return std::unexpected("the update's signature does not read: " +
                               std::string(ms::message(signature.error())));
    auto verifier = ms::Verifier::start(key, *signature);
    if (!verifier)
        return std::unexpected("the update's signature is refused: " +
                               std::string(ms::message(verifier.error())));
    // The manifest reader checked only the prefix; this also runs the address through curl's
    // parser.
    if (!is_https_url(update.url))
        return std::unexpected("the update's address " + update.url + " is not https");

    const auto& target = settings_.target;
    // Leftovers of interrupted downloads are cleared before a new one is made.
    remove_stale_downloads(target);
    std::string temp;
    const int fd =
        create_locked((target.parent_path() / (download_prefix(target) + "XXXXXX")).string(), temp);
    // The package keeps a second descriptor of the file, and with it the lock, once this one is
    // closed after the transfer.
    const int lock = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // errno is saved at once because unlink and close may change it.
    if (fd < 0 || lock < 0) {
        const int e = errno;
        if (fd >= 0) {
            ::unlink(temp.c_str());
            ::close(fd);
        }
        return std::unexpected("cannot create the download beside " + target.string() + ": " +
                               errno_text(e));
    }
    // From here the package owns the file and its lock, so every early return below deletes the
    // partial download through its destructor.
    DownloadedPackage package(temp, target, update.version, lock);

    std::uint64_t received = 0;
    int write_error = 0;
    bool too_large = false;
    // Refuses when the announced total or the running count passes max_package: with a 100 MiB
    // limit and a 150 MiB Content-Length the first chunk is refused. The verifier sees exactly the
    // bytes written, in order; on_chunk gets this chunk's size and the total, or none when
    // unknown.
    Transfer::Sink sink = [&](const char* data, std::size_t n, curl_off_t total) {
        if ((total > 0 && static_cast<std::uint64_t>(total) > settings_.max_package) ||
            received + n > settings_.max_package) {
            too_large = true;
            return false;
        }
        if ((write_error = write_all(fd, data, n)) != 0) return false;
        received += n;
        verifier->update({reinterpret_cast<const std::uint8_t*>(data), n});
        if (on_chunk)
            on_chunk(n, total >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(total))
                                   : std::nullopt);
        return true;
    };
    Transfer transfer;
    auto status = transfer.get(settings_, update.url, sink);
    // fsync and close run whatever the transfer's result, so the descriptor is always closed; the
    // first error of the two is kept.
    int close_error = ::fsync(fd) == 0 ? 0 : errno;
    if (::close(fd) != 0 && close_error == 0) close_error = errno;
    if (!status) {
        // A size refusal and a write error both end as an empty error, so the flags tell which one
        // set it.
        if (too_large)
            return std::unexpected("the update package is larger than " +
                                   std::to_string(settings_.max_package) + " bytes");
        if (write_error)
            return std::unexpected("cannot write the download: " + errno_text(write_error));
        return std::unexpected("download of " + update.url + " failed: " + status.error());
    }
    // A non-2xx final answer leaves the file empty, since on_body never passed its body on.
    if (*status < 200 || *status > 299)
        return std::unexpected("download of " + update.url + " failed: status " +
                               std::to_string(*status));
    if (close_error)
        return std::unexpected("cannot write the download: " + errno_text(close_error));
    // Runs once the bytes are on disk but before the signature check, so it also fires for a
    // package refused next.
    if (on_finished) on_finished();
    if (auto ok = verifier->finish(); !ok)
        return std::unexpected("the update package is refused: " +
                               std::string(ms::message(ok.error())));
    return package;
}

std::expected<void, std::string> Updater::install(DownloadedPackage package) const {
    auto failed = [&](std::string reason) {
        tovra::log::warn(log_target, "update install failed",
                         {{"version", package.version()}, {"reason", reason}});
        return std::unexpected(std::move(reason));
    };
    struct stat st {};
    // Takes the current target's permission bits, or 0755 when there is none: a 0750 target gives
    // a 0750 update instead of mkostemp's private mode.
    mode_t mode = 0755;
    if (::stat(package.target().c_str(), &st) == 0) mode = st.st_mode & 07777;
    if (::chmod(package.path().c_str(), mode) != 0)
        return failed("cannot install the update: " + errno_text(errno));
    // Within one folder the rename replaces the target in one step; when it fails, the package's
    // destructor deletes the download.
    if (::rename(package.path().c_str(), package.target().c_str()) != 0)
        return failed("cannot install the update over " + package.target().string() + ": " +
                      errno_text(errno));
    (void)package.release();
    tovra::log::info(log_target, "update installed",
                     {{"version", package.version()}, {"path", package.target().string()}});
    // The rename reaches the disk with its folder.
    if (const int dir =
            ::open(package.target().parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

// Each step logs its own failure, so this only chains them.
std::expected<void, std::string> Updater::download_and_install(
    const Update& update, const ChunkCallback& on_chunk,
    const FinishedCallback& on_finished) const {
    auto package = download(update, on_chunk, on_finished);
    if (!package) return std::unexpected(package.error());
    return install(std::move(*package));
}

// ---- executable path -------------------------------------------------------------------------

const std::filesystem::path& record_executable_path() {
    // Read on the first call and kept; an unreadable link gives an empty path. Once a running
    // executable is replaced, /proc/self/exe names the removed file, so a call made before
    // installing keeps the original path.
    static const std::filesystem::path path = [] {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        return ec ? std::filesystem::path{} : exe;
    }();
    return path;
}

}  // namespace tovra::shell
