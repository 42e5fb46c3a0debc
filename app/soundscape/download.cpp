/*
 * Computes SHA-256 digests and streams one HTTP download into a temporary ".part" file beside the
 * target. download_to hashes each chunk as it writes it and records the first local failure in
 * `stopped`, so that failure outranks the client's own error. It then syncs, closes, compares size
 * and digest, and only then renames the part file over the target. Fd and DigestCtx release the
 * descriptor and the OpenSSL context on every return path.
 */
#include "soundscape/download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

namespace tovra_app_lib::soundscape {

namespace {

constexpr const char* download_failed = "soundscape_download_failed";
constexpr const char* verify_failed = "soundscape_verify_failed";

std::unexpected<DownloadFailure> fail(const char* code, std::string detail) {
    return std::unexpected(DownloadFailure{code, std::move(detail)});
}

// Must be called straight after the failing system call, before anything else can change errno.
std::string errno_text() {
    return std::strerror(errno);
}

using DigestCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Null when allocation or SHA-256 initialisation fails; every caller treats null as failure.
DigestCtx sha256_context() {
    DigestCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
    return ctx;
}

std::string finish_hex(EVP_MD_CTX* ctx) {
    // For SHA-256, md_len comes back as 32, which gives 64 lower-case hex digits: the form the
    // catalogue requires.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    EVP_DigestFinal_ex(ctx, md, &md_len);
    std::string hex;
    for (unsigned int i = 0; i < md_len; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
}

// Closes the descriptor when it leaves scope; -1 means no descriptor is held.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::optional<std::string> file_sha256(const std::filesystem::path& path) {
    auto digest = sha256_context();
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    // Both resources are made before the check, so either failure returns none, and Fd closes a
    // descriptor that did open.
    if (!digest || file.fd < 0) return std::nullopt;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried rather than treated as an error.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        EVP_DigestUpdate(digest.get(), buffer, static_cast<std::size_t>(n));
    }
    return finish_hex(digest.get());
}

std::filesystem::path part_path(const std::filesystem::path& target) {
    auto p = target;
    // Replaces only the last extension: "cache/x.m4a" becomes "cache/x.part".
    p.replace_extension("part");
    return p;
}

std::expected<void, DownloadFailure> download_to(const HttpSettings& settings,
                                                 const std::string& url,
                                                 std::uint64_t expected_size,
                                                 const std::string& expected_sha256,
                                                 const std::filesystem::path& target,
                                                 const ProgressObserver& observer) {
    const auto tmp = part_path(target);
    // A bare file name has no parent, so no directory is created.
    if (tmp.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(tmp.parent_path(), ec);
        if (ec) return fail(download_failed, ec.message());
    }
    auto client = http(settings);
    if (!client) return fail(download_failed, client.error());

    auto digest = sha256_context();
    if (!digest) return fail(download_failed, "SHA-256 is not available");

    Fd file;
    std::uint64_t count = 0;
    std::optional<DownloadFailure> stopped;
    // Opens, and truncates, the part file on the first chunk, so a leftover part file from an
    // earlier try is overwritten; later calls return at once.
    auto open_file = [&]() -> bool {
        if (file.fd >= 0) return true;
        file.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (file.fd < 0) stopped = DownloadFailure{download_failed, errno_text()};
        return file.fd >= 0;
    };
    HttpClient::Sink sink = [&](std::string_view chunk) {
        if (!open_file()) return false;
        count += chunk.size();
        // Checked before hashing and writing, so the chunk that crosses the limit is never stored.
        // With 1000 expected, chunks of 600 then 500 stop at a count of 1100.
        if (count > expected_size) {
            stopped = DownloadFailure{verify_failed, "larger than the manifest says"};
            return false;
        }
        EVP_DigestUpdate(digest.get(), chunk.data(), chunk.size());
        // write may accept fewer bytes than asked; the loop drops what was written until the chunk
        // is empty.
        while (!chunk.empty()) {
            ssize_t n = ::write(file.fd, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                stopped = DownloadFailure{download_failed,
                                          n == 0 ? "write accepted no bytes" : errno_text()};
                return false;
            }
            chunk.remove_prefix(static_cast<std::size_t>(n));
        }
        if (observer) observer(count);
        return true;
    };
    auto status = client->get_stream(url, sink);
    // When the sink stopped the transfer, its recorded reason takes precedence over whatever the
    // client reports.
    if (stopped) return std::unexpected(std::move(*stopped));
    if (!status) return fail(download_failed, status.error());
    // Any status outside 2xx fails, even if a body was written.
    if (*status < 200 || *status > 299) return fail(download_failed, status_text(*status));
    // With an empty body the sink never ran, so the part file is created here; if that open fails,
    // open_file has already set stopped.
    if (!open_file()) return std::unexpected(std::move(*stopped));  // an empty body
    // Flushed to disk before the rename, so the target never names a file whose data is not yet
    // stored.
    if (::fsync(file.fd) != 0) return fail(download_failed, errno_text());
    // Taking the descriptor out of Fd first stops its destructor from closing it a second time.
    const int fd = std::exchange(file.fd, -1);
    if (::close(fd) != 0) return fail(download_failed, errno_text());

    const std::string hex = finish_hex(digest.get());

    // A short body passes every per-chunk test and is caught only here, by the count.
    if (count != expected_size || hex != expected_sha256)
        return fail(verify_failed, fmt::format("{} bytes, sha256 {}", count, hex));
    std::error_code ec;
    // The rename replaces the target in one step, so readers see either the old file or the
    // verified one.
    std::filesystem::rename(tmp, target, ec);
    if (ec) return fail(download_failed, ec.message());
    return {};
}

}  // namespace tovra_app_lib::soundscape
