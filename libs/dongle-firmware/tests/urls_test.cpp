/*
 * Tests the URL helpers against one fixed base. A table of cases and a seeded random generator
 * check which paths is_safe_firmware_path accepts, and that firmware_url and signature_url give an
 * address exactly when a path is accepted. Every random path that is accepted is rechecked for the
 * prefix, the character set and the absence of empty, "." and ".." segments. A last test pins the
 * exact manifest, signature and firmware addresses, including the largest 64-bit query value and
 * the build's default base.
 */
#include "tovra/dongle_firmware/urls.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tovra::dongle_firmware {
namespace {

// The base ends in '/'. The expected addresses below are this base followed directly by the path,
// with no separator added.
constexpr std::string_view base = "https://fw.example.test/root/";

TEST(FirmwarePath, SafeAndUnsafe) {
    // Each pair is a path and whether it is accepted. A leading or trailing dot inside a segment
    // passes, but ".." anywhere in a segment, as in "a..b", is refused. The NUL case gives an
    // explicit length of 17 so the NUL stays inside the view instead of ending it.
    const std::pair<std::string_view, bool> cases[] = {
        {"mosker-dongle/fw/1.4.0.bin", true},
        {"mosker-dongle/x", true},
        {"mosker-dongle/A-Z_a.z-0.9/f", true},
        {"mosker-dongle/.hidden", true},
        {"mosker-dongle/x.", true},
        {"mosker-dongle/", false},
        {"mosker-dongle", false},
        {"", false},
        {"mosker-dongle/fw/", false},
        {"mosker-dongle/../x", false},
        {"mosker-dongle/x/..", false},
        {"mosker-dongle/a..b", false},
        {"mosker-dongle//x", false},
        {"mosker-dongle/./x", false},
        {"mosker-dongle/x/.", false},
        {"mosker-dongle/x/./y", false},
        {"Mosker-Dongle/x", false},
        {"MOSKER-DONGLE/x", false},
        {"other/mosker-dongle/x", false},
        {"/mosker-dongle/x", false},
        {"mosker-dongle/a b", false},
        {"mosker-dongle/a%2e", false},
        {"mosker-dongle/~x", false},
        {"mosker-dongle/caf\xc3\xa9", false},
        {"mosker-dongle/a\\b", false},
        {"mosker-dongle/a?b", false},
        {"mosker-dongle/a#b", false},
        {"mosker-dongle/a:b", false},
        {std::string_view("mosker-dongle/a\0b", 17), false},
        {"mosker-dongle/a\n", false},
    };
    for (const auto& [path, safe] : cases) {
        SCOPED_TRACE(std::string(path));
        EXPECT_EQ(is_safe_firmware_path(path), safe);
        // Addresses exist exactly for the paths the rule accepts.
        EXPECT_EQ(firmware_url(path, base).has_value(), safe);
        EXPECT_EQ(signature_url(path, base).has_value(), safe);
    }
}

TEST(FirmwarePath, RandomPathsThatPassAreClean) {
    // The fixed seed makes all 200000 paths the same on every run, so a failure can be reproduced.
    std::mt19937 rng(20240611);
    // Repeated "./" and "//" pieces make dot and empty segments common. '%', '~', space and a byte
    // above 0x7F are included because they must be refused.
    const std::string_view alphabet = "ab-_./././/%~ \x80Z9";
    std::size_t accepted = 0;
    for (int i = 0; i < 200000; ++i) {
        // A nonzero remainder mod 8 means about seven in eight paths get the prefix. The rest
        // exercise the prefix rule itself.
        std::string path = rng() % 8 ? "mosker-dongle/" : "";
        // Lengths run from 0 to 11. A length of 0 leaves the bare prefix, which has an empty last
        // segment and must be refused.
        const std::size_t length = rng() % 12;
        for (std::size_t k = 0; k < length; ++k) path += alphabet[rng() % alphabet.size()];
        const bool safe = is_safe_firmware_path(path);
        ASSERT_EQ(firmware_url(path, base).has_value(), safe) << path;
        ASSERT_EQ(signature_url(path, base).has_value(), safe) << path;
        if (!safe) continue;
        ++accepted;
        ASSERT_TRUE(path.starts_with("mosker-dongle/")) << path;
        for (char c : path) {
            // The cast keeps isalnum defined for bytes such as 0x80, which would be negative as
            // plain char.
            ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ||
                        c == '_' || c == '/')
                << path;
        }
        // Walks the segments between slashes. For the last segment `slash` is npos, and substr
        // with an npos count takes the rest of the path.
        std::size_t start = 0;
        while (true) {
            const auto slash = path.find('/', start);
            const auto segment = std::string_view(path).substr(
                start, slash == std::string::npos ? slash : slash - start);
            ASSERT_FALSE(segment.empty() || segment == "." || segment == "..") << path;
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
    }
    // Without enough accepted paths, the per-path checks above would hardly run.
    EXPECT_GT(accepted, 10000U);  // the generator reaches the accepting side often
}

TEST(FirmwareUrls, Addresses) {
    // The number is appended in decimal as the `t` query value. The UINT64_MAX case shows all
    // twenty digits are printed.
    EXPECT_EQ(manifest_url(1718000000123, base),
              "https://fw.example.test/root/mosker-dongle/firmware-manifest.json?t=1718000000123");
    EXPECT_EQ(manifest_signature_url(0, base),
              "https://fw.example.test/root/mosker-dongle/firmware-manifest.json.sig?t=0");
    EXPECT_EQ(
        manifest_url(UINT64_MAX, base),
        "https://fw.example.test/root/mosker-dongle/firmware-manifest.json?t=18446744073709551615");
    EXPECT_EQ(firmware_url("mosker-dongle/fw/1.4.0.bin", base),
              "https://fw.example.test/root/mosker-dongle/fw/1.4.0.bin");
    // The signature address is the firmware address with ".sig" appended.
    EXPECT_EQ(signature_url("mosker-dongle/fw/1.4.0.bin", base),
              "https://fw.example.test/root/mosker-dongle/fw/1.4.0.bin.sig");

    // The build's base address: HTTPS, ending with a slash.
    EXPECT_TRUE(default_base_url().starts_with("https://"));
    EXPECT_TRUE(default_base_url().ends_with("/"));
    // Without a base argument, manifest_url builds on default_base_url().
    EXPECT_EQ(manifest_url(5),
              std::string(default_base_url()) + "mosker-dongle/firmware-manifest.json?t=5");
}

}  // namespace
}  // namespace tovra::dongle_firmware
