/*
 * Tests the user-preset JSON writers and readers. The checks cover the compact and pretty list
 * forms, round trips, the defaults and positional array form the reader accepts, and the exact
 * error texts. read_presets works on a parsed value, read_presets_text on raw text, and
 * parse_presets answers an empty list whenever reading fails.
 */
#include "tovra/device/presets.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tovra::device {
namespace {

// Fixes the name and creation time, so only the id, gains and model vary between rows.
UserPreset preset(std::string id, std::vector<float> gains, std::string model = "HQZ40") {
    return UserPreset{std::move(id), "Bass", std::move(gains), 1700000000123, std::move(model)};
}

TEST(PresetWriters, CompactAndPrettyForms) {
    const std::vector<UserPreset> list = {preset("a", {1.5F, -2.0F, 0.1F}), preset("b", {})};
    // Keys are written in the order id, name, gains, createdAt, model. Gains use the shortest
    // float text and keep a decimal point on whole values, so -2.0F appears as -2.0 and 0.1F as
    // 0.1.
    EXPECT_EQ(
        serialize_list(list),
        R"([{"id":"a","name":"Bass","gains":[1.5,-2.0,0.1],"createdAt":1700000000123,"model":"HQZ40"},)"
        R"({"id":"b","name":"Bass","gains":[],"createdAt":1700000000123,"model":"HQZ40"}])");
    // The pretty form indents two spaces per level but still writes an empty array as [] on one
    // line.
    EXPECT_EQ(UserPreset::serialize_list_pretty(list),
              "[\n"
              "  {\n"
              "    \"id\": \"a\",\n"
              "    \"name\": \"Bass\",\n"
              "    \"gains\": [\n"
              "      1.5,\n"
              "      -2.0,\n"
              "      0.1\n"
              "    ],\n"
              "    \"createdAt\": 1700000000123,\n"
              "    \"model\": \"HQZ40\"\n"
              "  },\n"
              "  {\n"
              "    \"id\": \"b\",\n"
              "    \"name\": \"Bass\",\n"
              "    \"gains\": [],\n"
              "    \"createdAt\": 1700000000123,\n"
              "    \"model\": \"HQZ40\"\n"
              "  }\n"
              "]");
    EXPECT_EQ(serialize_list({}), "[]");
    EXPECT_EQ(UserPreset::serialize_list_pretty({}), "[]");
}

TEST(PresetWriters, NonFiniteGainIsNull) {
    const auto text = serialize_list({preset("a", {std::numeric_limits<float>::quiet_NaN(),
                                                   std::numeric_limits<float>::infinity(), 3.0F})});
    // NaN and infinity have no JSON number form, so each is written as null and finite neighbours
    // are unaffected.
    EXPECT_NE(text.find(R"("gains":[null,null,3.0])"), std::string::npos) << text;
}

TEST(PresetWriters, RoundTripKeepsEveryValueAndDropsUnknownKeys) {
    // The unknown key extra is dropped, the lowercase model is kept as given, the integer gain
    // comes back as -12.0, and a negative createdAt passes through.
    const auto list = parse_presets(
        R"([{"id":"x","name":"N","gains":[0.1,-12,11.99],"createdAt":-5,"model":"hqz40","extra":[1]}])");
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(
        serialize_list(list),
        R"([{"id":"x","name":"N","gains":[0.1,-12.0,11.99],"createdAt":-5,"model":"hqz40"}])");
    // Reading the pretty text back gives an equal list, so both writers agree with the reader.
    EXPECT_EQ(parse_presets(UserPreset::serialize_list_pretty(list)), list);
}

TEST(PresetReader, DefaultsAndLegacyModel) {
    struct Case {
        const char* json;
        std::int64_t created_at;
        const char* model;
    };
    // A missing createdAt becomes 0, and a missing, null or empty model becomes HQZ70.3. Any other
    // model string is kept verbatim, spaces included. The array form is positional: id, name,
    // gains, then optional createdAt and model.
    const Case cases[] = {
        {R"({"id":"a","name":"n","gains":[1]})", 0, "HQZ70.3"},
        {R"({"id":"a","name":"n","gains":[1],"model":null})", 0, "HQZ70.3"},
        {R"({"id":"a","name":"n","gains":[1],"model":""})", 0, "HQZ70.3"},
        {R"({"id":"a","name":"n","gains":[1],"model":"HQZ40","createdAt":7})", 7, "HQZ40"},
        {R"({"id":"a","name":"n","gains":[1],"model":" whatever "})", 0, " whatever "},
        {R"(["a","n",[1]])", 0, "HQZ70.3"},
        {R"(["a","n",[1],9,"HQZ40"])", 9, "HQZ40"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Each case is a single preset, wrapped in brackets to make the list the reader expects.
        auto r = read_presets(nlohmann::json::parse(std::string("[") + c.json + "]"));
        ASSERT_TRUE(r.has_value()) << r.error();
        ASSERT_EQ(r->size(), 1U);
        EXPECT_EQ((*r)[0].created_at, c.created_at);
        EXPECT_EQ((*r)[0].model, c.model);
        EXPECT_EQ((*r)[0].gains, std::vector<float>{1.0F});
    }
}

TEST(PresetReader, ErrorTexts) {
    struct Case {
        const char* json;
        const char* error;
    };
    // createdAt rejects fractions and values one past the largest signed 64-bit integer. A
    // two-element array names five elements in its message, although three are enough.
    const Case cases[] = {
        {R"([{"name":"n","gains":[]}])", "missing field `id`"},
        {R"([{"id":"a","gains":[]}])", "missing field `name`"},
        {R"([{"id":"a","name":"n"}])", "missing field `gains`"},
        {R"([{"id":"a","name":"n","gains":[],"model":5}])",
         "invalid type: integer `5`, expected a string"},
        {R"([{"id":"a","name":"n","gains":[],"createdAt":1.5}])",
         "invalid type: floating point `1.5`, expected i64"},
        {R"([{"id":"a","name":"n","gains":[],"createdAt":9223372036854775808}])",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"([{"id":"a","name":"n","gains":"loud"}])",
         "invalid type: string \"loud\", expected a sequence"},
        {R"([{"id":"a","name":"n","gains":[true]}])", "invalid type: boolean `true`, expected f32"},
        {R"([{"id":7,"name":"n","gains":[]}])", "invalid type: integer `7`, expected a string"},
        {R"(["p"])", "invalid type: string \"p\", expected struct UserPreset"},
        {R"([["a","n"]])", "invalid length 2, expected struct UserPreset with 5 elements"},
        {R"({"id":"a"})", "invalid type: map, expected a sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto parsed = read_presets(nlohmann::json::parse(c.json));
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), c.error);
        // The text reader must produce exactly the same message as the reader of a parsed value.
        auto from_text = read_presets_text(c.json);
        ASSERT_FALSE(from_text.has_value());
        EXPECT_EQ(from_text.error(), c.error);
    }
}

TEST(PresetReader, DuplicateFieldInText) {
    auto r = read_presets_text(R"([{"id":"a","name":"n","gains":[],"name":"m"}])");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "duplicate field `name`");
    // Repeated unknown keys and repeated keys of nested values are not fields of the preset.
    EXPECT_TRUE(
        read_presets_text(R"([{"id":"a","name":"n","gains":[],"x":1,"x":2,"y":{"id":1,"id":2}}])"));
    // The duplicate is charged to the preset that holds it, after earlier presets of any form.
    r = read_presets_text(
        R"([["a","n",[]], {"id":"b","name":"n","gains":[]}, {"id":"b","id":"c","name":"n","gains":[]}])");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "duplicate field `id`");
    // Elements are checked in array order, so the bare 3 is reported before the later duplicate.
    r = read_presets_text(R"([["a","n",[]], 3, {"id":"b","id":"c","name":"n","gains":[]}])");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "invalid type: integer `3`, expected struct UserPreset");
}

TEST(PresetReader, ParsePresetsAnswersEmptyOnAnyError) {
    // Each of these gives an empty list: the valid empty array, a top-level object, a preset
    // lacking a field, truncated text, empty input and text trailing the array.
    for (const char* text : {"[]", "{}", R"([{"id":"a","gains":[]}])", "[1,", "", "[] x"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(parse_presets(text).empty());
    }
    // White space around the array is allowed, and an integer gain reads as a float.
    EXPECT_EQ(parse_presets("  [ [\"a\",\"n\",[1, -2.5]] ]\n").at(0).gains,
              (std::vector<float>{1.0F, -2.5F}));
}

}  // namespace
}  // namespace tovra::device
