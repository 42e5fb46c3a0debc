#pragma once
// The headset firmware source over HTTPS: the model's manifest, and an image with its detached
// signature, verified before it is handed out. Requests run on the runtime's blocking pool.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tovra/firmware/error.hpp"
#include "tovra/firmware/models.hpp"
#include "tovra/firmware/urls.hpp"
#include "tovra/runtime/task.hpp"

namespace tovra::rt {
class Runtime;
}
namespace tovra::shell {
class AppHandle;
}

namespace tovra_app_lib::firmware {

inline constexpr std::string_view user_agent = "TovraUpdater/1.5.0";
inline constexpr std::uint64_t response_cap = 32ull * 1024 * 1024;
// A manifest lists a model's releases: far below the cap for images.
inline constexpr std::uint64_t manifest_cap = 1024 * 1024;
inline constexpr long max_redirects = 3;

// Where the firmware comes from and how long a request may take. The shipped application uses the
// build's host and key; only test programs register another source as managed state.
struct FirmwareSource {
    std::string base_url = std::string(tovra::firmware::default_base_url());
    std::vector<std::uint8_t> key_der = builtin_key();
    std::optional<std::filesystem::path> ca_file;  // trust anchors instead of the system's
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
    std::chrono::milliseconds total_timeout = std::chrono::seconds(120);  // connect to last byte

    static std::vector<std::uint8_t> builtin_key();
    // The source a test program registered with the application, else the build's.
    static FirmwareSource of(tovra::shell::AppHandle& app);
};

struct ClientError {
    enum class Kind : std::uint8_t { Http, Status, TooLarge, PathOutsideModel, Firmware };
    Kind kind = Kind::Http;
    std::string text;  // Http: the HTTP layer's message; PathOutsideModel: the path
    long status = 0;
    std::uint64_t bytes = 0;
    tovra::firmware::ModelSlug slug = tovra::firmware::ModelSlug::Hqz703;
    tovra::firmware::FirmwareError firmware;

    static ClientError http(std::string what) {
        return {.kind = Kind::Http, .text = std::move(what)};
    }
    static ClientError status_of(long code) { return {.kind = Kind::Status, .status = code}; }
    static ClientError too_large(std::uint64_t n) { return {.kind = Kind::TooLarge, .bytes = n}; }
    static ClientError outside(std::string path, tovra::firmware::ModelSlug slug) {
        return {.kind = Kind::PathOutsideModel, .text = std::move(path), .slug = slug};
    }
    static ClientError from(tovra::firmware::FirmwareError e) {
        return {.kind = Kind::Firmware, .firmware = std::move(e)};
    }

    // "http error: …", "http status 404 Not Found", "response too large: … bytes",
    // "firmware path \"…\" is not under the … model prefix", or the firmware error's own text.
    std::string message() const;
};

template <class T>
using ClientResult = std::expected<T, ClientError>;
using Bytes = std::vector<std::uint8_t>;

class FirmwareClient {
  public:
    FirmwareClient(tovra::rt::Runtime& runtime, FirmwareSource source = {})
        : runtime_(&runtime), source_(std::move(source)) {}

    // The debug-test manifest first where the model has one (a 404 or 410 falls back to the
    // release manifest with the same `t`), else the release manifest.
    tovra::rt::Task<ClientResult<tovra::firmware::FirmwareManifest>> fetch_manifest(
        tovra::firmware::ModelSlug slug) const;
    // A 2xx body of at most `cap` bytes.
    tovra::rt::Task<ClientResult<Bytes>> get_bytes(std::string url,
                                                   std::uint64_t cap = response_cap) const;
    // The image at the manifest's path, only once its signature at path + ".sig" verifies.
    tovra::rt::Task<ClientResult<Bytes>> fetch_and_verify_firmware(tovra::firmware::ModelSlug slug,
                                                                   std::string path) const;

    // The request itself; blocks the calling thread.
    ClientResult<Bytes> get_bytes_blocking(const std::string& url,
                                           std::uint64_t cap = response_cap) const;

  private:
    tovra::rt::Runtime* runtime_;
    FirmwareSource source_;
};

}  // namespace tovra_app_lib::firmware
