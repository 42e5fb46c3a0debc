/*
 * Tests ApiError and NumArg. ApiError values are built from a command name and either a typed
 * error, a parameter reason or another error's own text, and each one is checked for its JSON
 * shape and its single "command failed" log record. NumArg turns a JSON value into a u8, i8 or
 * f32. Exact values are accepted, while fractions, out-of-range values and non-numbers are refused
 * with an invalid_argument error whose detail quotes the value's JSON dump.
 */
#include "commands/api_error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>

#include "commands/num_arg.hpp"
#include "tovra/log/log.hpp"

using nlohmann::json;
using tovra_app_lib::ApiError;
using tovra_app_lib::NumArg;

namespace {

// A minimal error type that ApiError::session accepts. Its kind picks one of two code and detail
// pairs in api_error_parts.
struct ProbeError {
    int kind;
};
// Supplies the code and optional detail that ApiError::session reads from a ProbeError. Kind 0 has
// no detail, so the test can check the null and None renderings; any other kind has a detail.
tovra_app_lib::ApiErrorParts api_error_parts(const ProbeError& e) {
    if (e.kind == 0) return {"device_busy", std::nullopt};
    return {"command_rejected", "incorrect_state"};
}

// All four errors below are made under one capture, so the record count proves that each creation
// path (session, invalid_argument, with) logs exactly once, in creation order.
TEST(ApiError, JsonAlwaysCarriesDetailAndEachErrorIsLoggedOnce) {
    tovra::log::Capture capture;
    auto busy = ApiError::session("refresh_device", ProbeError{0});
    // A missing detail is kept as an explicit JSON null rather than an omitted key, and
    // to_invoke_error and to_json produce the same two keys.
    EXPECT_EQ(busy.to_invoke_error().dump(), R"({"code":"device_busy","detail":null})");
    auto rejected = ApiError::session("eq_select_set", ProbeError{1});
    EXPECT_EQ(rejected.to_json(),
              json({{"code", "command_rejected"}, {"detail", "incorrect_state"}}));
    auto bad = ApiError::invalid_argument("eq_set_band_gain", "band",
                                          "300 is not an integer in the u8 range");
    // invalid_argument joins the parameter name and the reason with ": ".
    EXPECT_EQ(bad.detail, "band: 300 is not an integer in the u8 range");
    // Quotes, a newline and a backslash check that the logged detail is escaped inside the
    // Some("...") rendering instead of being written raw.
    auto quoted = ApiError::with("x", "report_failed", std::string("say \"hi\"\nnow\\"));

    auto records = capture.matching("command failed", "tovra_app_lib::api");
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].level, tovra::log::Level::warn);
    EXPECT_EQ(records[0].field("command"), "refresh_device");
    EXPECT_EQ(records[0].field("code"), "device_busy");
    // The log renders an absent detail as None and a present one as Some("text").
    EXPECT_EQ(records[0].field("detail"), "None");
    EXPECT_EQ(records[1].field("detail"), R"(Some("incorrect_state"))");
    EXPECT_EQ(records[2].field("command"), "eq_set_band_gain");
    EXPECT_EQ(records[3].field("detail"), R"(Some("say \"hi\"\nnow\\"))");
}

// with takes the detail from the error itself: message() for a std::error_code and what() for a
// JSON exception.
TEST(ApiError, WithTakesTheErrorsOwnText) {
    auto io = ApiError::with("crash_logging_set", "settings_save_failed",
                             std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(io.code, "settings_save_failed");
    EXPECT_EQ(io.detail, std::make_error_code(std::errc::permission_denied).message());
    // "{" is incomplete JSON, so parse must throw; reaching FAIL means it did not.
    try {
        auto parsed = json::parse("{");
        (void)parsed;
        FAIL();
    } catch (const json::exception& e) {
        EXPECT_EQ(ApiError::with("c", "invalid_argument", e).detail, std::string(e.what()));
    }
}

// One row of the integer table: is_u8 picks the u8 command and parameter, otherwise the i8 ones.
struct IntCase {
    json value;
    bool is_u8;
    std::optional<int> expected;  // none: refused
    std::string reason;           // the reason after "name: "
};

// Integral doubles such as 255.0 and -0.0 count as exact. 1e19 and the largest u64 must be
// refused, not wrapped into range, and the reason quotes the value as JSON prints it (1e19 as
// 1e+19).
TEST(NumArg, IntegerConversionsAcceptExactValuesAndRefuseTheRest) {
    const IntCase cases[] = {
        {255, true, 255, ""},
        {255.0, true, 255, ""},
        {3.0, true, 3, ""},
        {-0.0, true, 0, ""},
        {0, true, 0, ""},
        {255.5, true, std::nullopt, "255.5 is not an integer in the u8 range"},
        {256, true, std::nullopt, "256 is not an integer in the u8 range"},
        {-1, true, std::nullopt, "-1 is not an integer in the u8 range"},
        {1e19, true, std::nullopt, "1e+19 is not an integer in the u8 range"},
        {std::numeric_limits<std::uint64_t>::max(), true, std::nullopt,
         "18446744073709551615 is not an integer in the u8 range"},
        {"7", true, std::nullopt, R"("7" is not a number)"},
        {nullptr, true, std::nullopt, "null is not a number"},
        {json::array({1}), true, std::nullopt, "[1] is not a number"},
        {json::object({{"a", 1}}), true, std::nullopt, R"({"a":1} is not a number)"},
        {-128, false, -128, ""},
        {-128.0, false, -128, ""},
        {127, false, 127, ""},
        {-129, false, std::nullopt, "-129 is not an integer in the i8 range"},
        {128, false, std::nullopt, "128 is not an integer in the i8 range"},
        {true, false, std::nullopt, "true is not a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        // A fresh capture per case, so the failure count below belongs to this value alone.
        tovra::log::Capture capture;
        NumArg arg(c.value);
        std::optional<int> got;
        std::optional<ApiError> err;
        if (c.is_u8) {
            auto r = arg.integer<std::uint8_t>("anc_set_transparency_step", "step");
            if (r)
                got = *r;
            else
                err = r.error();
        } else {
            auto r = arg.integer<std::int8_t>("prompt_volume_set", "volume_db");
            if (r)
                got = *r;
            else
                err = r.error();
        }
        // A successful conversion logs nothing; a refusal logs one record naming the command
        // passed to integer.
        auto failures = capture.matching("command failed");
        if (c.expected) {
            EXPECT_EQ(got, c.expected);
            EXPECT_TRUE(failures.empty());
        } else {
            ASSERT_TRUE(err.has_value());
            EXPECT_EQ(err->code, "invalid_argument");
            EXPECT_EQ(err->detail, std::string(c.is_u8 ? "step: " : "volume_db: ") + c.reason);
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_EQ(failures[0].field("command"),
                      c.is_u8 ? "anc_set_transparency_step" : "prompt_volume_set");
        }
    }
}

// f32 accepts any number that rounds to a finite float, integers included. It refuses non-numbers
// and values whose rounding would overflow.
TEST(NumArg, FloatConversionRefusesOnlyNonNumbersAndOverflow) {
    EXPECT_EQ(NumArg(json(-12.5)).f32("eq_set_band_gain", "gain_db").value(), -12.5f);
    EXPECT_EQ(NumArg(json(3.4028235e38)).f32("c", "gain_db").value(),
              std::numeric_limits<float>::max());
    EXPECT_EQ(NumArg(json(-4)).f32("c", "gain_db").value(), -4.0f);
    // Just above the largest float still rounds down to it; from half an ulp on it overflows.
    EXPECT_EQ(NumArg(json(3.4028235677973362e38)).f32("c", "g").value(),
              std::numeric_limits<float>::max());
    // The negative side overflows at the same magnitude as the positive side.
    EXPECT_EQ(NumArg(json(-3.4028235677973366e38)).f32("c", "g").error().detail,
              "g: -3.4028235677973366e+38 is out of range");
    EXPECT_EQ(NumArg(json(1e39)).f32("c", "gain_db").error().detail,
              "gain_db: 1e+39 is out of range");
    EXPECT_EQ(NumArg(json(true)).f32("c", "gain_db").error().detail,
              "gain_db: true is not a number");
}

}  // namespace
