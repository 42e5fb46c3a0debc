/*
 * Tests FirmwareVersion parsing, labels and ordering, and the num helper. A valid version is three
 * decimal parts, each at most 4294967295 with no leading zeros. A "-dev.N" suffix is allowed only
 * when the patch is 0 and N is 1 to 255. The label drops a zero patch and shows a dev build as
 * "major.minor-N". Ordering is numeric by part and puts a dev build below the release with the
 * same major and minor.
 */
#include "tovra/dongle_firmware/version.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tovra::dongle_firmware {
namespace {

// An empty `parsed` means the text must be rejected. `label` is checked only when parsing
// succeeds.
struct ParseCase {
    std::string_view text;
    std::optional<FirmwareVersion> parsed;
    std::string_view label;  // when parsed
};

// release leaves the dev number empty. dev fixes the patch at 0 and sets the dev number, matching
// "-dev.N" texts.
FirmwareVersion release(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    return {a, b, c, {}};
}
FirmwareVersion dev(std::uint32_t a, std::uint32_t b, std::uint32_t n) {
    return {a, b, 0, n};
}

TEST(FirmwareVersion, ParseAndLabel) {
    // Rejected texts cover whitespace, signs, leading zeros, wrong part counts, a dev suffix on a
    // nonzero patch, dev numbers of 0 or 256, parts above 32 bits, upper-case "DEV" and a
    // non-ASCII digit.
    const ParseCase cases[] = {
        {"1.2.3", release(1, 2, 3), "1.2.3"},
        {"1.2.0", release(1, 2, 0), "1.2"},
        {"1.2.0-dev.7", dev(1, 2, 7), "1.2-7"},
        {"0.0.0", release(0, 0, 0), "0.0"},
        {"1.2.0-dev.255", dev(1, 2, 255), "1.2-255"},
        {"1.2.0-dev.1", dev(1, 2, 1), "1.2-1"},
        {"4294967295.0.0", release(4294967295U, 0, 0), "4294967295.0"},
        {"0.4294967295.4294967295", release(0, 4294967295U, 4294967295U),
         "0.4294967295.4294967295"},
        {"1.10.0", release(1, 10, 0), "1.10"},
        // absent
        {"1.2", {}, ""},
        {"1.2.", {}, ""},
        {"1..2.3", {}, ""},
        {"1.2.3.4", {}, ""},
        {".1.2.3", {}, ""},
        {"", {}, ""},
        {"01.2.3", {}, ""},
        {"1.02.3", {}, ""},
        {"1.2.03", {}, ""},
        {"+1.2.3", {}, ""},
        {" 1.2.3", {}, ""},
        {"1.2.3 ", {}, ""},
        {"1.2.3-dev.5", {}, ""},
        {"1.2.0-dev.0", {}, ""},
        {"1.2.0-dev.256", {}, ""},
        {"1.2.0-dev.01", {}, ""},
        {"1.2.0-dev.", {}, ""},
        {"1.2.0-dev.5-dev.6", {}, ""},
        {"1.2-dev.5", {}, ""},
        {"4294967296.0.0", {}, ""},
        {"0.0.4294967296", {}, ""},
        {"99999999999999999999.0.0", {}, ""},
        {"1.2.0-dev.4294967296", {}, ""},
        {"1.2.0-DEV.1", {}, ""},
        {"1.2.0-dev.1 ", {}, ""},
        {"-1.2.3", {}, ""},
        {"1.2.3\n", {}, ""},
        {"1.2", {}, ""},
        {"1.2-7", {}, ""},         // a label is not a version
        {"\xd9\xa1.2.3", {}, ""},  // a non-ASCII digit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const auto v = FirmwareVersion::parse(c.text);
        // Comparing the optionals checks both acceptance and every parsed field at once.
        ASSERT_EQ(v, c.parsed);
        if (v) {
            EXPECT_EQ(v->label(), c.label);
        }
    }
}

TEST(FirmwareVersion, Num) {
    // num reads one part. "0" is allowed but "00" is a leading zero, and 4294967296 does not fit
    // 32 bits.
    EXPECT_EQ(num("0"), 0U);
    EXPECT_EQ(num("4294967295"), 4294967295U);
    EXPECT_EQ(num("4294967296"), std::nullopt);
    EXPECT_EQ(num("00"), std::nullopt);
    EXPECT_EQ(num(""), std::nullopt);
    EXPECT_EQ(num("1a"), std::nullopt);
}

TEST(FirmwareVersion, Order) {
    // Ascending; every earlier one compares less than every later one.
    const std::vector<FirmwareVersion> ascending = {
        release(0, 0, 0),
        dev(1, 2, 1),
        dev(1, 2, 2),
        dev(1, 2, 9),
        release(1, 2, 0),
        release(1, 2, 1),
        release(1, 3, 0),
        release(1, 9, 0),
        release(1, 10, 0),
        release(2, 0, 0),
        release(4294967295U, 0, 0),
    };
    // Every ordered pair is checked, including each version with itself. dev(1,2,9) sorts below
    // release(1,2,0), and 1.9 below 1.10 by number, not by text.
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            SCOPED_TRACE(ascending[i].label() + " vs " + ascending[j].label());
            EXPECT_EQ(ascending[i] <=> ascending[j], i <=> j);
            EXPECT_EQ(ascending[i] == ascending[j], i == j);
        }
    }
    // Parsed versions order the same way as the constructed ones.
    EXPECT_LT(*FirmwareVersion::parse("1.2.0-dev.9"), *FirmwareVersion::parse("1.2.0"));
    EXPECT_GT(*FirmwareVersion::parse("1.10.0"), *FirmwareVersion::parse("1.9.0"));
}

}  // namespace
}  // namespace tovra::dongle_firmware
