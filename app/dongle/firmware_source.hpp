#pragma once
// Where dongle firmware comes from: the dongle firmware host over HTTPS, or the folder built into
// the application's resources. Both give signed files; nothing here trusts them, the callers
// verify every manifest and image against the key.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovra/dongle_firmware/manifest.hpp"
#include "tovra/dongle_firmware/urls.hpp"
#include "tovra/dongle_firmware/verify.hpp"
#include "tovra/runtime/task.hpp"

namespace tovra::rt {
class Runtime;
}
namespace tovra::shell {
class AppHandle;
}

namespace tovra_app_lib::dongle {

namespace fw = tovra::dongle_firmware;

// A file and its detached signature (the bytes of "<name>.sig").
struct SignedFile {
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> signature;
};

struct FetchError {
    std::string text;
    const std::string& message() const { return text; }
    friend bool operator==(const FetchError&, const FetchError&) = default;
};

template <class T>
using Fetched = std::expected<T, FetchError>;

inline constexpr std::uint64_t max_manifest_bytes = 1048576;  // also the limit of every ".sig"

// Downloads; shared by every task, safe to call from several at once.
class FirmwareFetcher {
  public:
    virtual ~FirmwareFetcher() = default;
    // The manifest and its signature.
    virtual tovra::rt::Task<Fetched<SignedFile>> fetch_manifest() const = 0;
    // A package's image (at most max_bytes) and its signature; nothing is sent for a path that
    // is not a safe firmware path.
    virtual tovra::rt::Task<Fetched<SignedFile>> fetch_image(std::string path,
                                                             std::uint64_t max_bytes) const = 0;
};

// The dongle firmware host as the application reaches it. Only test programs change these: the
// shipped application keeps the build's base address and the system's trust anchors.
struct FirmwareHostSettings {
    std::string base = std::string(fw::default_base_url());
    std::optional<std::filesystem::path> ca_file;
    // The key the host's manifests and images are signed with (DER SubjectPublicKeyInfo); the
    // built-in key when absent. Bytes that do not decode leave no key: nothing is then installed.
    std::optional<std::vector<std::uint8_t>> key_der;
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
    std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds image_timeout = std::chrono::seconds(120);
};

class HttpFetcher final : public FirmwareFetcher {
  public:
    // The client with the user agent "TovraMoskerDongle/<app_version>"; "HTTP client: ..." when
    // the HTTP library cannot make one. Downloads run on the runtime's blocking pool.
    static Fetched<std::shared_ptr<HttpFetcher>> create(tovra::rt::Runtime& runtime,
                                                        std::string_view app_version,
                                                        FirmwareHostSettings settings = {});
    ~HttpFetcher() override;

    tovra::rt::Task<Fetched<SignedFile>> fetch_manifest() const override;
    tovra::rt::Task<Fetched<SignedFile>> fetch_image(std::string path,
                                                     std::uint64_t max_bytes) const override;

    struct Client;

  private:
    HttpFetcher(tovra::rt::Runtime& runtime, std::shared_ptr<Client> client);
    tovra::rt::Task<Fetched<std::vector<std::uint8_t>>> get(const std::string& url,
                                                            std::chrono::milliseconds timeout,
                                                            std::uint64_t limit) const;

    tovra::rt::Runtime* runtime_;
    std::shared_ptr<Client> client_;  // shared with downloads still running on the pool
};

// Used when no HTTP client could be made: every download fails at once with the reason.
class OfflineFetcher final : public FirmwareFetcher {
  public:
    explicit OfflineFetcher(std::string reason) : reason_(std::move(reason)) {}
    tovra::rt::Task<Fetched<SignedFile>> fetch_manifest() const override;
    tovra::rt::Task<Fetched<SignedFile>> fetch_image(std::string path,
                                                     std::uint64_t max_bytes) const override;

  private:
    std::string reason_;
};

// The built-in firmware folder; its reads are plain blocking reads.
class BundleSource {
  public:
    virtual ~BundleSource() = default;
    // `name` is relative, with "/" between components; none when it cannot be read.
    virtual std::optional<std::vector<std::uint8_t>> read(std::string_view name) const = 0;
    // "firmware-manifest.json" and its signature.
    std::optional<SignedFile> manifest() const;
    // A package's image and its signature; nothing is read for an unsafe path.
    std::optional<SignedFile> image(std::string_view path) const;
};

class DirBundle final : public BundleSource {
  public:
    explicit DirBundle(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {}
    std::optional<std::vector<std::uint8_t>> read(std::string_view name) const override;
    const std::optional<std::filesystem::path>& dir() const { return dir_; }

  private:
    std::optional<std::filesystem::path> dir_;
};

// The application's one dongle firmware service. Immutable once built.
struct FirmwareService {
    std::optional<fw::PublicKey> key;  // absent when the built-in key does not decode
    std::shared_ptr<const BundleSource> bundle;
    std::shared_ptr<const FirmwareFetcher> fetcher;

    // The built-in manifest, verified anew on every call; none when missing or rejected.
    std::optional<fw::Verified<fw::Manifest>> bundled_manifest(const fw::PublicKey& key) const;
    // The built-in image of the planned package (not yet verified against it): only when the
    // built-in manifest lists the same release version and path, and the same digest.
    std::optional<SignedFile> bundled_copy(const fw::Release& release, const fw::Package& package,
                                           const fw::PublicKey& key) const;
};

// The firmware part of the dongle module's start-up: the built-in key, the built-in folder
// "dongle-firmware" in the resource directory, and the host's fetcher (or the offline one).
std::shared_ptr<const FirmwareService> build_firmware_service(
    tovra::shell::AppHandle& app, std::string_view app_version, FirmwareHostSettings host = {},
    std::span<const std::uint8_t> key_der = fw::embedded_public_key_der());

}  // namespace tovra_app_lib::dongle
