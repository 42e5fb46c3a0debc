#pragma once
// The shell's signed self-update: an update manifest read from HTTPS endpoints, the package it
// names downloaded to a temporary file beside the executable, its minisign signature checked
// against the configured key, and the executable replaced by a rename in its folder.
//
// The manifest is a JSON object: "version" (a semantic version), "url" (https, the package),
// "signature" (the base64 text of the package's whole .minisig file) and optional "notes" (text).
// The package is the new executable itself.
//
// Every operation here blocks (network and files): run it on the runtime's blocking pool, never on
// the GTK thread or a runtime worker. Nothing here needs GTK.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::shell {

class AppHandle;

struct UpdaterSettings {
    std::vector<std::string> endpoints;            // manifest addresses, tried in order
    std::string pubkey;                            // base64 of a minisign public-key file
    std::string current_version;                   // the running application's
    std::filesystem::path target;                  // the executable an install replaces
    std::optional<std::filesystem::path> ca_file;  // trust anchors instead of the system's
    std::size_t max_manifest = 1024 * 1024;
    std::uint64_t max_package = 512ull * 1024 * 1024;
    std::chrono::seconds connect_timeout{10};
    // A transfer that receives nothing for this long ends.
    std::chrono::milliseconds stall_limit = std::chrono::seconds(60);
};

// The user agent of the updater's requests.
std::string updater_user_agent(std::string_view current_version);

// What a check offers.
struct Update {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::string url;
    std::string signature;  // base64 of the .minisig file
    nlohmann::json raw;     // the manifest as read
};

// A package downloaded and verified, waiting beside the target under a temporary name; removed
// when dropped without being installed. While it lives it holds `lock` (an open descriptor with an
// exclusive flock on the file, -1 for none), which tells cleaners that the file is in use.
class DownloadedPackage {
  public:
    DownloadedPackage(std::filesystem::path temp, std::filesystem::path target,
                      std::string version = {}, int lock = -1)
        : temp_(std::move(temp)),
          target_(std::move(target)),
          version_(std::move(version)),
          lock_(lock) {}
    DownloadedPackage(DownloadedPackage&& other) noexcept;
    DownloadedPackage& operator=(DownloadedPackage&& other) noexcept;
    DownloadedPackage(const DownloadedPackage&) = delete;
    DownloadedPackage& operator=(const DownloadedPackage&) = delete;
    ~DownloadedPackage();

    const std::filesystem::path& path() const { return temp_; }
    const std::filesystem::path& target() const { return target_; }
    // The version of the update it holds (empty when unknown).
    const std::string& version() const { return version_; }
    // Hands the file over (it is no longer removed when this goes).
    std::filesystem::path release();

  private:
    std::filesystem::path temp_;
    std::filesystem::path target_;
    std::string version_;
    int lock_ = -1;
};

// Removes the downloads that runs killed part-way left beside the target (the temporary names a
// download uses); a file whose download still runs, here or in another process, holds a lock and
// stays. Answers how many went.
std::size_t remove_stale_downloads(const std::filesystem::path& target);

// Per received piece of the package: its length and the announced total, if any.
using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;
using FinishedCallback = std::function<void()>;

class Updater {
  public:
    // An update newer than the running version, none when the first valid manifest offers
    // nothing newer, or "Could not fetch a valid release JSON" when every endpoint answered
    // without a valid one (404 or 410, or a body that is no manifest). When no valid manifest was
    // found and an endpoint could not be asked (unreachable, TLS, another HTTP status), the check
    // fails with a text naming each such endpoint and its reason.
    std::expected<std::optional<Update>, std::string> check() const;
    // Downloads and verifies the package; the finished callback runs once the transfer ended.
    std::expected<DownloadedPackage, std::string> download(
        const Update& update, const ChunkCallback& on_chunk,
        const FinishedCallback& on_finished) const;
    // Replaces the target by the package (a rename in its folder, keeping the target's mode);
    // on failure the target is unchanged and the package removed.
    std::expected<void, std::string> install(DownloadedPackage package) const;
    std::expected<void, std::string> download_and_install(
        const Update& update, const ChunkCallback& on_chunk,
        const FinishedCallback& on_finished) const;

    const UpdaterSettings& settings() const { return settings_; }

  private:
    friend class UpdaterBuilder;
    Updater(UpdaterSettings settings, std::shared_ptr<const void> key);
    std::expected<DownloadedPackage, std::string> fetch_package(
        const Update& update, const ChunkCallback& on_chunk,
        const FinishedCallback& on_finished) const;
    UpdaterSettings settings_;
    std::shared_ptr<const void> key_;  // the parsed public key
};

class UpdaterBuilder {
  public:
    explicit UpdaterBuilder(UpdaterSettings settings) : settings_(std::move(settings)) {}
    // Replaces the endpoint list; refuses a list holding an address that is not https (our
    // settings never allow insecure transport) or not an absolute URL.
    std::expected<UpdaterBuilder, std::string> endpoints(std::vector<std::string> urls) &&;
    // Refuses an empty endpoint list and a public key that does not read.
    std::expected<Updater, std::string> build() const&;

    const UpdaterSettings& settings() const { return settings_; }

  private:
    UpdaterSettings settings_;
};

// Answers true when an update or a restart must be refused now because a firmware update may
// run (the caller logs and tells the page); the reason names what was refused.
using UpgradeGuard = std::function<bool(AppHandle& app, std::string_view reason)>;

// Managed state the updater plug-in registers when the loop starts: the configured settings and
// the guard, for native callers (the staging channel) to build their own updater.
struct UpdaterContext {
    UpdaterSettings settings;
    UpgradeGuard guard;
    UpdaterBuilder builder() const { return UpdaterBuilder(settings); }
};

// The executable's path, recorded once at start-up: after an install by rename, /proc/self/exe
// names the deleted file, so a restart and a later install use this one. The first call records.
const std::filesystem::path& record_executable_path();
inline const std::filesystem::path& executable_path() {
    return record_executable_path();
}

}  // namespace tovra::shell
