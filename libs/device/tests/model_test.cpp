/*
 * Table-driven tests of model recognition, firmware version comparison, the minimum-firmware gate
 * and per-model gain clamping. Each table row runs under SCOPED_TRACE, so a failure names its
 * input.
 */
#include "tovra/device/model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tovra::device {
namespace {

TEST(Model, FromWord) {
    struct Case {
        const char* word;
        std::optional<Model> model;
    };
    // Matching ignores case and Unicode white space at either end, including U+00A0 and U+3000. It
    // still needs the whole code: a shorter or longer code, an inner space or a leading letter
    // finds nothing.
    const Case cases[] = {
        {"HQZ70.3", Model::Hqz703},
        {"hqz70.3", Model::Hqz703},
        {"hQz70.3", Model::Hqz703},
        {" \tHQZ70.3\n", Model::Hqz703},
        {"\u00a0hqz40\u3000", Model::Hqz40},
        {"HQZ40", Model::Hqz40},
        {"HQZ70", std::nullopt},
        {"HQZ70.30", std::nullopt},
        {"HQZ 40", std::nullopt},
        {"", std::nullopt},
        {"xHQZ40", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(Model::from_word(c.word), c.model);
    }
}

TEST(Model, FromBluetoothName) {
    struct Case {
        const char* name;
        std::optional<Model> model;
    };
    // The cases agree with reading the word after the last space. Trailing spaces are ignored, a
    // tab does not separate words, and extra words after the code or digits joined to it find
    // nothing.
    const Case cases[] = {
        {"HQZ70.3", Model::Hqz703},         {"Tovra HQZ70.3", Model::Hqz703},
        {"TOVRA hqz70.3  ", Model::Hqz703}, {"my hqz40", Model::Hqz40},
        {"Jörgs HQZ40", Model::Hqz40},      {"HQZ70.3 Pro", std::nullopt},
        {"XHQZ40", std::nullopt},           {"HQZ403", std::nullopt},
        {"Tovra\tHQZ40", std::nullopt},     {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(model_of(c.name), c.model);
    }
}

TEST(Model, CodesAndDebugForms) {
    EXPECT_EQ(Model(Model::Hqz703).code(), "HQZ70.3");
    EXPECT_EQ(Model(Model::Hqz40).code(), "HQZ40");
    EXPECT_EQ(debug_name(Model::Hqz703), "Hqz703");
    EXPECT_EQ(debug_name(std::nullopt), "None");
    EXPECT_EQ(to_json(std::optional<Model>(Model::Hqz40)).dump(), "\"HQZ40\"");
    EXPECT_EQ(to_json(std::optional<Model>()).dump(), "null");
}

TEST(Versions, Compare) {
    using O = std::strong_ordering;
    struct Case {
        const char* a;
        const char* b;
        O order;
    };
    // Parts compare as numbers, so 3.10 beats 3.9, and missing or empty parts count as 0. A part
    // that is not plain digits (x, a bare +, -1) also counts as 0, while a + before digits is
    // accepted. The last two rows show that one past the largest 64-bit unsigned value counts as
    // 0, while the largest itself still compares as a number.
    const Case cases[] = {
        {"2.21.0", "2.3.0", O::greater},
        {"1.0", "1.0.0.0", O::equal},
        {"", "0", O::equal},
        {"3.3", "3.3.0", O::equal},
        {"3.10.0", "3.9.9", O::greater},
        {"3.x.1", "3.0.1", O::equal},
        {"+3.+2", "3.2", O::equal},
        {"3.+", "3.0", O::equal},
        {"3.-1", "3.0", O::equal},
        {"1..2", "1.0.2", O::equal},
        {"1.2.", "1.2", O::equal},
        {"2.0", "10.0", O::less},
        {"18446744073709551616", "0", O::equal},
        {"18446744073709551615", "1", O::greater},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(compare_versions(c.a, c.b), c.order);
    }
}

TEST(Gate, BlocksOnlyReadableOldVersions) {
    struct Case {
        Model model;
        const char* version;
        bool blocked;
    };
    // Text around the version is allowed. In the build string only 2.9.14 of its numbers lies
    // below 2.21.0, so that is the one being compared. An empty text has nothing to compare and is
    // not blocked.
    const Case cases[] = {
        {Model::Hqz703, "3.2.99", true},
        {Model::Hqz703, "3.3.0", false},
        {Model::Hqz703, "release 3.3.0-beta", false},
        {Model::Hqz703, "3.3", false},
        {Model::Hqz703, "", false},
        {Model::Hqz703, "v99999999999999999999.1.1", true},  // an overflowing part counts as 0
        {Model::Hqz40, "2.20.9", true},
        {Model::Hqz40, "2.21.0", false},
        {Model::Hqz40, "build 7 fw 2.9.14 (rev 3.0.0)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        const auto g = gate(c.model, c.version);
        EXPECT_EQ(g.blocked, c.blocked);
        // minimum always reports the model's floor, whether or not the version is blocked.
        EXPECT_EQ(g.minimum, c.model == Model::Hqz703 ? "3.3.0" : "2.21.0");
    }
    EXPECT_EQ(to_json(std::optional<GateResult>(gate(Model::Hqz40, "2.21.0"))).dump(),
              R"({"blocked":false,"minimum":"2.21.0"})");
    EXPECT_EQ(to_json(std::optional<GateResult>()).dump(), "null");
}

TEST(GainRange, ClampsPerModel) {
    const auto h40 = gain_range(Model::Hqz40);
    const auto h703 = gain_range(Model::Hqz703);
    // The HQZ40 ceiling is 3 and the HQZ70.3 ceiling is 5, and both floors are -5. NaN clamps to
    // the floor and infinities clamp to the matching bound.
    EXPECT_EQ(h40.clamp(4.0F), 3.0F);
    EXPECT_EQ(h703.clamp(4.0F), 4.0F);
    EXPECT_EQ(h703.clamp(6.0F), 5.0F);
    EXPECT_EQ(h40.clamp(-7.5F), -5.0F);
    EXPECT_EQ(h40.clamp(std::nanf("")), -5.0F);
    EXPECT_EQ(h703.clamp(std::numeric_limits<float>::infinity()), 5.0F);
    EXPECT_EQ(h703.clamp(-std::numeric_limits<float>::infinity()), -5.0F);
    EXPECT_EQ(h40.clamp(-1.25F), -1.25F);
}

}  // namespace
}  // namespace tovra::device
