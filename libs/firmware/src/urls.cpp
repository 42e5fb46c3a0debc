/*
 * Builds host URLs by plain concatenation onto a base that must already end in "/". Manifests go
 * in the model's folder with a cache-busting query, and image and signature URLs are built only
 * for paths that pass firmware_path_ok. The model slug comes from the device library's model
 * match, and version cleaning defers to the protocol library's semver extraction.
 */
#include "tovra/firmware/urls.hpp"

#include <string>

#include "tovra/device/model.hpp"
#include "tovra/protocol/requests.hpp"

#ifndef TOVRA_FIRMWARE_BASE_URL
#error "TOVRA_FIRMWARE_BASE_URL must be defined by the build"
#endif

namespace tovra::firmware {

std::string_view slug_text(ModelSlug slug) {
    // Any value other than Hqz703 maps to "hqz40"; likewise, model_slug sends every recognised
    // model other than Hqz703 to Hqz40.
    return slug == ModelSlug::Hqz703 ? "hqz703" : "hqz40";
}

std::optional<ModelSlug> model_slug(std::string_view headset_name) {
    const auto model = device::model_of(headset_name);
    if (!model) return std::nullopt;
    return *model == device::Model::Hqz703 ? ModelSlug::Hqz703 : ModelSlug::Hqz40;
}

std::string_view default_base_url() {
    return TOVRA_FIRMWARE_BASE_URL;
}

namespace {

// Example: base "B/", Hqz703, file "firmware-manifest.json" and t 5 give
// "B/hqz703/firmware-manifest.json?t=5".
std::string in_model_folder(std::string_view base, ModelSlug slug, std::string_view file,
                            std::uint64_t t) {
    std::string url(base);
    url += slug_text(slug);
    url += '/';
    url += file;
    url += "?t=";
    url += std::to_string(t);
    return url;
}

}  // namespace

std::string manifest_url(std::string_view base, ModelSlug slug, std::uint64_t t) {
    return in_model_folder(base, slug, "firmware-manifest.json", t);
}

std::optional<std::string> test_manifest_url(std::string_view base, ModelSlug slug,
                                             std::uint64_t t) {
    if (slug != ModelSlug::Hqz703) return std::nullopt;
    return in_model_folder(base, slug, "hqz703_firmware-manifest-debug-test.json", t);
}

std::optional<std::string> firmware_url(std::string_view base, std::string_view path) {
    if (!firmware_path_ok(path)) return std::nullopt;
    return std::string(base) + std::string(path);
}

std::optional<std::string> signature_url(std::string_view base, std::string_view path) {
    auto url = firmware_url(base, path);
    if (url) *url += ".sig";
    return url;
}

bool firmware_path_ok(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    // Any ".." is refused, even inside a name such as "a..b". Together with the character set
    // below, this admits no percent escapes, queries or fragments.
    if (path.find("..") != std::string_view::npos || path.find("//") != std::string_view::npos)
        return false;
    for (const char c : path) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool firmware_path_belongs_to(std::string_view path, ModelSlug slug) {
    const auto folder = slug_text(slug);
    // The '/' check keeps "hqz703x/fw.bin" out of the hqz703 folder, and the size check keeps
    // path[folder.size()] inside the path.
    return firmware_path_ok(path) && path.size() > folder.size() && path.starts_with(folder) &&
           path[folder.size()] == '/';
}

std::string clean_version(std::string_view text) {
    return std::string(protocol::extract_semver(text).value_or(text));
}

}  // namespace tovra::firmware
