/*
 * Implements the two firmware sources and the service that joins them. OfflineFetcher fails every
 * download with its stored reason. BundleSource builds manifest and image pairs on top of a
 * subclass's read, and DirBundle reads them from a directory. FirmwareService verifies the bundled
 * manifest on each call and offers a bundled image only when it matches a planned package.
 * build_firmware_service assembles key, bundle and fetcher, logging and degrading rather than
 * failing when the key or the HTTP client cannot be made.
 */
#include "dongle/firmware_source.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tovra/dongle_firmware/error.hpp"
#include "tovra/dongle_firmware/urls.hpp"
#include "tovra/log/log.hpp"
#include "tovra/shell/app_handle.hpp"

namespace tovra_app_lib::dongle {

namespace {

constexpr std::string_view firmware_source_log = "tovra_app_lib::dongle::firmware_source";
constexpr std::string_view bundle_folder = "dongle-firmware";

std::string with_sig(std::string_view name) {
    return std::string(name) + ".sig";
}

// Compares digests ignoring ASCII letter case, so "AB12" equals "ab12"; texts of different lengths
// never match.
bool same_digest(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

// Nothing is sent; the reason given at construction comes back as the error.
tovra::rt::Task<Fetched<SignedFile>> OfflineFetcher::fetch_manifest() const {
    co_return std::unexpected(FetchError{reason_});
}

tovra::rt::Task<Fetched<SignedFile>> OfflineFetcher::fetch_image(std::string, std::uint64_t) const {
    co_return std::unexpected(FetchError{reason_});
}

std::optional<SignedFile> BundleSource::manifest() const {
    auto data = read(fw::manifest_name);
    if (!data) return std::nullopt;
    // A file without its ".sig" counts as missing, so callers never get data without a signature.
    auto signature = read(with_sig(fw::manifest_name));
    if (!signature) return std::nullopt;
    return SignedFile{std::move(*data), std::move(*signature)};
}

std::optional<SignedFile> BundleSource::image(std::string_view path) const {
    // An unsafe path is refused before any file, data or signature, is opened.
    if (!fw::is_safe_firmware_path(path)) return std::nullopt;
    auto data = read(path);
    if (!data) return std::nullopt;
    auto signature = read(with_sig(path));
    if (!signature) return std::nullopt;
    return SignedFile{std::move(*data), std::move(*signature)};
}

std::optional<std::vector<std::uint8_t>> DirBundle::read(std::string_view name) const {
    // With no resource directory, every read returns none.
    if (!dir_) return std::nullopt;
    std::filesystem::path path = *dir_;
    // Splits the name at each "/" and appends the parts one by one, so "a/b.bin" becomes the
    // directory, then "a", then "b.bin", joined with the platform's separator.
    for (std::size_t start = 0;;) {
        const auto slash = name.find('/', start);
        path /= std::string(name.substr(start, slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    std::vector<std::uint8_t> bytes;
    int err = 0;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        // Reads in 64 KiB stack chunks until fread returns 0, at end of file or on error.
        std::uint8_t chunk[65536];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
            bytes.insert(bytes.end(), chunk, chunk + n);
        // On a read error the bytes already read are dropped; EIO is used when errno was not set.
        if (std::ferror(f)) err = errno ? errno : EIO;
        std::fclose(f);
    } else {
        err = errno ? errno : EIO;
    }
    if (err != 0) {
        // A failure to open and a failure to read both end here, logged at debug level with the
        // system's error text.
        tovra::log::debug(firmware_source_log, "bundled file not read",
                          {{"path", path.string()}, {"error", std::strerror(err)}});
        return std::nullopt;
    }
    return bytes;
}

std::optional<fw::Verified<fw::Manifest>> FirmwareService::bundled_manifest(
    const fw::PublicKey& with) const {
    // A missing bundle is handled like a missing manifest.
    auto file = bundle ? bundle->manifest() : std::nullopt;
    if (!file) {
        tovra::log::warn(firmware_source_log, "bundled manifest missing");
        return std::nullopt;
    }
    // The manifest is verified on every call with no caching, so each caller pays for the read and
    // the check.
    auto verified = fw::verify_manifest(file->data, file->signature, with);
    if (!verified) {
        tovra::log::warn(firmware_source_log, "bundled manifest rejected",
                         {{"error", verified.error().message()}});
        return std::nullopt;
    }
    return std::move(*verified);
}

std::optional<SignedFile> FirmwareService::bundled_copy(const fw::Release& release,
                                                        const fw::Package& package,
                                                        const fw::PublicKey& with) const {
    auto manifest = bundled_manifest(with);
    if (!manifest) return std::nullopt;
    // Matches the release by its exact version text, then the package by path and by
    // case-insensitive digest; the first match is read from the bundle.
    for (const auto& r : (*manifest)->releases) {
        if (r.version != release.version) continue;
        for (const auto& p : r.packages) {
            if (p.path == package.path && same_digest(p.sha256, package.sha256)) {
                tovra::log::info(firmware_source_log, "using the identical bundled package instead",
                                 {{"path", package.path}});
                // This can still return none when the listed file or its signature cannot be read;
                // the image bytes are not checked against the digest here.
                return bundle->image(package.path);
            }
        }
    }
    tovra::log::warn(firmware_source_log, "no identical bundled package to fall back to",
                     {{"path", package.path}});
    return std::nullopt;
}

std::shared_ptr<const FirmwareService> build_firmware_service(
    tovra::shell::AppHandle& app, std::string_view app_version, FirmwareHostSettings host,
    std::span<const std::uint8_t> key_der) {
    auto service = std::make_shared<FirmwareService>();
    // A key that does not decode leaves key empty, but the service is still built with its bundle
    // and fetcher.
    if (auto key = fw::public_key_from_der(key_der)) {
        service->key = std::move(*key);
    } else {
        tovra::log::warn(firmware_source_log, "dongle firmware updates disabled",
                         {{"error", key.error().message()}});
    }

    std::optional<std::filesystem::path> dir;
    // The bundle folder is the resource directory plus "dongle-firmware"; with no resource
    // directory the DirBundle gets none.
    if (auto resources = app.paths().resource_dir()) dir = *resources / bundle_folder;
    service->bundle = std::make_shared<DirBundle>(std::move(dir));

    if (auto fetcher = HttpFetcher::create(app.runtime(), app_version, std::move(host))) {
        service->fetcher = std::move(*fetcher);
    } else {
        tovra::log::error(firmware_source_log,
                          "no network for dongle firmware: only the bundle is used",
                          {{"error", fetcher.error().text}});
        // The offline fetcher keeps the creation error's text, so every later download reports
        // that same reason.
        service->fetcher = std::make_shared<OfflineFetcher>(fetcher.error().text);
    }
    return service;
}

}  // namespace tovra_app_lib::dongle
