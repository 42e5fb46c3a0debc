/*
 * Pins the exact JSON text of device records and checks the readers for the anc-mode and
 * Auracast-source arguments. The written text is checked for key order, null for unknown optional
 * values, short float forms and the tagged shape of updates. The readers are checked for their
 * exact error texts. Comparisons are made on dump() output, so any change of key order or number
 * formatting fails a test.
 */
#include "tovra/device/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tovra::device {
namespace {

using namespace tovra::protocol;

TEST(Records, FreshStateText) {
    // A fresh state writes every slice, with optional members as null and lists as empty arrays.
    // Only auracast.scanning has a concrete default, false.
    EXPECT_EQ(
        to_json(DeviceState{}).dump(),
        R"({"info":{"apiVersion":null,"features":{"features":[]},"serialNumber":null,"variant":null,"appVersionRaw":null,"firmwareVersion":null,"charging":null},)"
        R"("battery":{"supported":[],"levels":[],"percent":null},)"
        R"("anc":{"enabled":null,"mode":null,"modesCount":null,"leakthroughConfig":null,"leakthroughStep":null,"active":null},)"
        R"("eq":{"present":null,"presets":[],"selected":null,"bandCount":null,"bands":[],"pendingSet":null},)"
        R"("multipoint":null,"streaming":null,"promptVolume":null,"name":null,)"
        R"("auracast":{"supported":null,"scanning":false,"status":null,"info":null,"sources":[],"error":null}})");
}

TEST(Records, FilledSlicesKeepKeyOrderAndShortFloats) {
    DeviceState s;
    s.info.api_version = ApiVersion{3, 1, 2};
    s.info.features.features = {{0, 1}, {31, 2}};
    s.info.serial_number = "SN1";
    s.info.charging = true;
    s.battery = BatteryState{{0, 1}, {{0, 255}, {1, 42}}, 42};
    s.anc = AncState{2, 3, LeakthroughConfig{2, 10, 3, -12, 4}, 5, true, AncMode::Transparency};
    Band b;
    b.index = 1;
    b.frequency = 1000;
    b.q_raw = 410;
    b.q = 0.1F;
    b.filter = 2;
    b.gain_raw = -120;
    b.gain_db = -2.0F;
    s.eq = EqState{{1, 63}, {b}, 63, 5, std::nullopt, true};
    s.multipoint = false;
    s.streaming = StreamingStats{3, std::nullopt, 990000, -60, 200};
    s.prompt_volume = PromptVolume{-15, 6, 200, -3};
    s.name = DeviceName{"HQZ40", "Kim's", 16};
    AuracastSource src;
    src.name = "Hall";
    src.broadcast_id = 0x123456;
    src.address = {0x00, 0x1B, 0x66, 0x01, 0x02, 0x03};
    src.adv_sid = 1;
    src.rssi = -60;
    src.address_type = 1;
    s.auracast.sources = {src};
    s.auracast.status = AuracastStatus{"Hall", 7, {1, 2, 3, 4, 5, 6}, 3, 0};
    s.auracast.info = AuracastInfo{"Old", 9, {6, 5, 4, 3, 2, 1}, true, false, 7, 1};
    s.auracast.scanning = true;
    s.auracast.supported = true;
    s.auracast.error = "scan_failed";

    const auto j = to_json(s);
    // features is nested as an object holding its own list, and each feature entry is written as
    // id and version.
    EXPECT_EQ(
        j["info"].dump(),
        R"({"apiVersion":{"protocolVersion":3,"apiMajor":1,"apiMinor":2},"features":{"features":[{"id":0,"version":1},{"id":31,"version":2}]},"serialNumber":"SN1","variant":null,"appVersionRaw":null,"firmwareVersion":null,"charging":true})");
    EXPECT_EQ(
        j["battery"].dump(),
        R"({"supported":[0,1],"levels":[{"batteryType":0,"level":255},{"batteryType":1,"level":42}],"percent":42})");
    // The AncMode value appears in lowercase as active, after the numeric fields.
    EXPECT_EQ(
        j["anc"].dump(),
        R"({"enabled":true,"mode":2,"modesCount":3,"leakthroughConfig":{"mode":2,"steps":10,"stepSizeDb":3,"minGainDb":-12,"initialStep":4},"leakthroughStep":5,"active":"transparency"})");
    // Band fields get interface names (frequency as freqHz, q_raw as qRaw), and the whole-number
    // gain is written as -2.0.
    EXPECT_EQ(
        j["eq"].dump(),
        R"({"present":true,"presets":[1,63],"selected":63,"bandCount":5,"bands":[{"index":1,"freqHz":1000,"qRaw":410,"q":0.1,"filter":2,"gainRaw":-120,"gainDb":-2.0}],"pendingSet":null})");
    EXPECT_EQ(j["multipoint"].dump(), "false");
    // The codec number 3 is written as the word aptX, and the unset lossless flag as null.
    EXPECT_EQ(j["streaming"].dump(),
              R"({"codec":"aptX","lossless":null,"bitrate":990000,"rssi":-60,"linkQuality":200})");
    EXPECT_EQ(j["promptVolume"].dump(), R"({"minDb":-15,"maxDb":6,"stepDb":200,"currentDb":-3})");
    // The name slice writes maxPrefixBytes, model, prefix, an order that differs from the
    // initialiser's.
    EXPECT_EQ(j["name"].dump(), R"({"maxPrefixBytes":16,"model":"HQZ40","prefix":"Kim's"})");
    // Status state 3 is written as the word codeRequired. Ids and address bytes are plain
    // decimals, so 0x123456 becomes 1193046 and 0x1B becomes 27. Every Auracast record puts its
    // name last.
    EXPECT_EQ(
        j["auracast"].dump(),
        R"({"supported":true,"scanning":true,)"
        R"("status":{"state":"codeRequired","broadcastId":7,"addressType":0,"address":[1,2,3,4,5,6],"name":"Hall"},)"
        R"("info":{"capabilities":7,"autoJoin":true,"hasSaved":false,"savedBroadcastId":9,"savedAddressType":1,"savedAddress":[6,5,4,3,2,1],"savedName":"Old"},)"
        R"("sources":[{"broadcastId":1193046,"advSid":1,"rssi":-60,"addressType":1,"address":[0,27,102,1,2,3],"name":"Hall"}],)"
        R"("error":"scan_failed"})");
}

TEST(Records, FloatsAndNonFiniteValues) {
    struct Case {
        float v;
        const char* text;
    };
    // f32_json writes the shortest text that reads back as the same float, not as the same double,
    // so 1/3 gives 0.33333334. Whole values keep .0, tiny values use an exponent, and non-finite
    // values become null.
    const Case cases[] = {{0.1F, "0.1"},
                          {-2.0F, "-2.0"},
                          {1.0F / 3.0F, "0.33333334"},
                          {11.99F, "11.99"},
                          {0.0F, "0.0"},
                          {1e-7F, "1e-07"},
                          {std::nanf(""), "null"},
                          {std::numeric_limits<float>::infinity(), "null"}};
    for (const auto& c : cases) EXPECT_EQ(f32_json(c.v).dump(), c.text);

    Band b;
    b.gain_db = std::numeric_limits<float>::quiet_NaN();
    // Only the NaN gain becomes null; the untouched numeric fields are written as zeros, with q as
    // 0.0.
    EXPECT_EQ(to_json(b).dump(),
              R"({"index":0,"freqHz":0,"qRaw":0,"q":0.0,"filter":0,"gainRaw":0,"gainDb":null})");
}

TEST(Records, Updates) {
    // Every update is an object with a type word and a data payload, and variants that carry
    // nothing write data as null.
    EXPECT_EQ(
        to_json(DeviceUpdate{DeviceUpdate::CommandRejected{31, 4, "invalid_parameter"}}).dump(),
        R"({"type":"commandRejected","data":{"feature":31,"id":4,"status":"invalid_parameter"}})");
    EXPECT_EQ(to_json(DeviceUpdate{DeviceUpdate::Multipoint{}}).dump(),
              R"({"type":"multipoint","data":null})");
    EXPECT_EQ(to_json(DeviceUpdate{DeviceUpdate::NameChangeResult{true}}).dump(),
              R"({"type":"nameChangeResult","data":{"success":true}})");
    EXPECT_EQ(to_json(DeviceUpdate{DeviceUpdate::Streaming{}}).dump(),
              R"({"type":"streaming","data":null})");
    // A battery update carries the whole battery slice, not just the changed reading.
    EXPECT_EQ(to_json(DeviceUpdate{BatteryState{}}).dump(),
              R"({"type":"battery","data":{"supported":[],"levels":[],"percent":null}})");
}

TEST(Records, AncModeArgument) {
    // Variant names are matched exactly in lowercase, so Transparency is refused. A non-string
    // value gives a type error rather than a variant error.
    EXPECT_EQ(read_anc_mode(nlohmann::json("transparency")), AncMode::Transparency);
    EXPECT_EQ(read_anc_mode(nlohmann::json("off")), AncMode::Off);
    EXPECT_EQ(read_anc_mode(nlohmann::json("Transparency")).error(),
              "unknown variant `Transparency`, expected one of `anc`, `transparency`, `off`");
    EXPECT_EQ(read_anc_mode(nlohmann::json(1)).error(),
              "invalid type: integer `1`, expected enum AncMode");
}

TEST(Records, AuracastSourceArgument) {
    // Unknown keys such as foo are ignored. The extremes -128 for rssi and 4294967295 for
    // broadcastId are accepted as in range.
    const auto ok = read_auracast_source(nlohmann::json::parse(
        R"({"name":"Hall","address":[0,27,102,1,2,3],"addressType":1,"rssi":-128,"advSid":2,"broadcastId":4294967295,"foo":1})"));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->name, "Hall");
    EXPECT_EQ(ok->rssi, -128);
    EXPECT_EQ(ok->broadcast_id, 4294967295U);
    EXPECT_EQ(ok->address, (BtAddress{0, 27, 102, 1, 2, 3}));
    // The array form follows the interface's key order, and round-trips through the writer.
    const auto arr =
        read_auracast_source(nlohmann::json::parse(R"([7, 2, -40, 1, [1,2,3,4,5,6], "Cafe"])"));
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(arr->broadcast_id, 7U);
    EXPECT_EQ(arr->adv_sid, 2);
    EXPECT_EQ(arr->rssi, -40);
    // The writer's output reads back to an equal source, so the writer's key order and the
    // reader's array order stay in step.
    EXPECT_EQ(read_auracast_source(to_json(*arr)), *arr);

    struct Case {
        const char* json;
        const char* error;
    };
    // Each number is range-checked against its width (i8, u32, u8), and floats are refused for
    // integer fields. The address needs exactly six elements, each within u8. The array form needs
    // all six elements.
    const Case cases[] = {
        {R"({"broadcastId":1,"advSid":2,"rssi":3,"addressType":1,"address":[1,2,3,4,5,6]})",
         "missing field `name`"},
        {R"({"broadcastId":1,"advSid":2,"rssi":128,"addressType":1,"address":[1,2,3,4,5,6],"name":""})",
         "invalid value: integer `128`, expected i8"},
        {R"({"broadcastId":-1,"advSid":2,"rssi":1,"addressType":1,"address":[1,2,3,4,5,6],"name":""})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"broadcastId":1,"advSid":2.5,"rssi":1,"addressType":1,"address":[1,2,3,4,5,6],"name":""})",
         "invalid type: floating point `2.5`, expected u8"},
        {R"({"broadcastId":1,"advSid":2,"rssi":1,"addressType":1,"address":[1,2,3,4,5],"name":""})",
         "invalid length 5, expected an array of length 6"},
        {R"({"broadcastId":1,"advSid":2,"rssi":1,"addressType":1,"address":[1,2,3,4,5,256],"name":""})",
         "invalid value: integer `256`, expected u8"},
        {R"({"broadcastId":1,"advSid":2,"rssi":1,"addressType":1,"address":"00:11","name":""})",
         "invalid type: string \"00:11\", expected an array of length 6"},
        {R"([1, 2, 3, 1, [1,2,3,4,5,6]])",
         "invalid length 5, expected struct AuracastSource with 6 elements"},
        {R"("Hall")", "invalid type: string \"Hall\", expected struct AuracastSource"},
        {"null", "invalid type: null, expected struct AuracastSource"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto r = read_auracast_source(nlohmann::json::parse(c.json));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

}  // namespace
}  // namespace tovra::device
