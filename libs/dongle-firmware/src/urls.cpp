/*
 * Builds download URLs for the signed manifest, its signature, firmware images and their
 * signatures by appending fixed pieces to a base URL. The default base comes from a build-time
 * macro, and the build stops if it is missing. Firmware paths come from manifests, so firmware_url
 * and signature_url first pass them through is_safe_firmware_path and give back no URL for a path
 * it refuses.
 */
#include "tovra/dongle_firmware/urls.hpp"

#include "tovra/dongle_firmware/manifest.hpp"

#ifndef TOVRA_DONGLE_FIRMWARE_BASE_URL
#error "TOVRA_DONGLE_FIRMWARE_BASE_URL is set by the build"
#endif

namespace tovra::dongle_firmware {

namespace {

constexpr std::string_view root = "mosker-dongle/";

bool allowed(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '/';
}

}  // namespace

bool is_safe_firmware_path(std::string_view path) {
    // The root alone, any path outside it and any path ending in '/' are refused, so an accepted
    // path always names a file below the root.
    if (path.size() <= root.size() || !path.starts_with(root) || path.ends_with('/')) return false;
    if (path.find("..") != std::string_view::npos || path.find("//") != std::string_view::npos) {
        return false;
    }
    for (char c : path) {
        if (!allowed(c)) return false;
    }
    // With ".." and "//" already refused, a lone "." segment such as root + "./a" is the one dot
    // segment left to catch; a name like "a.bin" passes.
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        const auto segment =
            path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (segment == ".") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::string_view default_base_url() {
    return TOVRA_DONGLE_FIRMWARE_BASE_URL;
}

std::string manifest_url(std::uint64_t t, std::string_view base) {
    // Nothing is put between base and the root, so base has to carry its own trailing '/'; with t
    // = 7 the URL ends in the manifest name followed by "?t=7".
    std::string s(base);
    s.append(root).append(manifest_name).append("?t=").append(std::to_string(t));
    return s;
}

std::string manifest_signature_url(std::uint64_t t, std::string_view base) {
    std::string s(base);
    s.append(root).append(manifest_name).append(".sig?t=").append(std::to_string(t));
    return s;
}

std::optional<std::string> firmware_url(std::string_view path, std::string_view base) {
    // A refused path gives nullopt, so no URL is ever built from a path that failed the check.
    if (!is_safe_firmware_path(path)) return std::nullopt;
    return std::string(base).append(path);
}

std::optional<std::string> signature_url(std::string_view path, std::string_view base) {
    if (!is_safe_firmware_path(path)) return std::nullopt;
    return std::string(base).append(path).append(".sig");
}

}  // namespace tovra::dongle_firmware
