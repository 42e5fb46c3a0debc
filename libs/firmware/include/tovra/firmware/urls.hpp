#pragma once
// Where a headset model's firmware lives on the firmware host: the model's folder (its slug), the
// manifest, image and signature URLs, the rule a manifest's firmware path must pass, and the
// version text shown for a headset.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovra::firmware {

enum class ModelSlug : std::uint8_t { Hqz703, Hqz40 };

// The folder name on the host: "hqz703" or "hqz40".
std::string_view slug_text(ModelSlug slug);

// The slug of the headset model named in a Bluetooth name, or nothing.
std::optional<ModelSlug> model_slug(std::string_view headset_name);

// The host base the application ships with (a build setting): an HTTPS URL ending in "/".
std::string_view default_base_url();

// The URLs below start with `base`, which must end in "/". `t` keeps caches from answering.
// base + "hqz703/firmware-manifest.json?t=" + t
std::string manifest_url(std::string_view base, ModelSlug slug, std::uint64_t t);
// The debug-test manifest beside the release one; only HQZ70.3 has one.
std::optional<std::string> test_manifest_url(std::string_view base, ModelSlug slug,
                                             std::uint64_t t);
// base + path, and base + path + ".sig"; nothing when the path fails `firmware_path_ok`.
std::optional<std::string> firmware_url(std::string_view base, std::string_view path);
std::optional<std::string> signature_url(std::string_view base, std::string_view path);

// A manifest path may name only a file below the host base: not empty, no leading "/", no ".."
// or "//", and only ASCII letters, digits, "-", ".", "/" and "_".
bool firmware_path_ok(std::string_view path);
// The path passes the rule and lies in the model's folder ("hqz703/…").
bool firmware_path_belongs_to(std::string_view path, ModelSlug slug);

// The first "digits.digits.digits" run in a version text ("V3.3.0" gives "3.3.0",
// "fw 12.0.345 build" gives "12.0.345"), else the text unchanged.
std::string clean_version(std::string_view text);

}  // namespace tovra::firmware
