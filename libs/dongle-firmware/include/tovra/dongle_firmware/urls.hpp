#pragma once
// Package paths and the dongle firmware host's addresses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovra::dongle_firmware {

// True for a path below "mosker-dongle/" made of ASCII letters, digits, "-", ".", "_" and "/",
// without an empty, "." or ".." segment and not ending in "/". Only such paths are ever joined
// to the host's address or to the built-in folder.
bool is_safe_firmware_path(std::string_view path);

// The host's base address from the build settings: HTTPS, ending with "/".
std::string_view default_base_url();

// "{base}mosker-dongle/firmware-manifest.json?t={t}"; `t` defeats caches between the host and us.
std::string manifest_url(std::uint64_t t, std::string_view base = default_base_url());
// "{base}mosker-dongle/firmware-manifest.json.sig?t={t}"
std::string manifest_signature_url(std::uint64_t t, std::string_view base = default_base_url());
// "{base}{path}", none unless the path is safe.
std::optional<std::string> firmware_url(std::string_view path,
                                        std::string_view base = default_base_url());
// "{base}{path}.sig", none unless the path is safe.
std::optional<std::string> signature_url(std::string_view path,
                                         std::string_view base = default_base_url());

}  // namespace tovra::dongle_firmware
