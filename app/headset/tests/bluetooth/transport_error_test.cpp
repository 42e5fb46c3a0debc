/*
 * Checks that each TransportError shows the expected message and that ApiError::transport turns it
 * into a command code with that message as detail, then that parse_addr reads six bytes from
 * twelve hex digits in any separator style and rejects other digit counts.
 */
#include <gtest/gtest.h>

#include "headset/api_errors.hpp"
#include "link/transport.hpp"

using namespace tovra_app_lib;
using namespace tovra_app_lib::transport;

TEST(TransportError, DisplayTextsAndCommandCodes) {
    struct Case {
        TransportError error;
        const char* display;
        const char* code;
    };
    // The code mostly names the error kind, but disconnected reports as link_lost and refused
    // carries the code given at its creation.
    const Case cases[] = {
        {TransportError::connect_failed("bluetooth_off"), "connect failed: bluetooth_off",
         "connect_failed"},
        {TransportError::device_unreachable("no headset"), "device unreachable: no headset",
         "device_unreachable"},
        {TransportError::send_failed("Broken pipe"), "send failed: Broken pipe", "send_failed"},
        {TransportError::disconnected("eof"), "disconnected: eof", "link_lost"},
        {TransportError::bluetooth("org.bluez.Error.Failed: x"),
         "transport error: org.bluez.Error.Failed: x", "transport_error"},
        {TransportError::refused("the headset is in a call", "dongle_target_busy"),
         "refused: the headset is in a call", "dongle_target_busy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.display);
        auto api = ApiError::transport("connect", c.error);
        EXPECT_EQ(api.code, c.code);
        EXPECT_EQ(api.detail, std::optional<std::string>(c.display));
    }
}

TEST(ParseAddr, KeepsOnlyTheHexDigits) {
    const auto want = BdAddr{{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
    for (const char* id :
         {"aa:bb:cc:dd:ee:ff", "AABBCCDDEEFF", "aa bb cc dd ee ff", "aa-bb-cc-dd-ee-ff"}) {
        auto a = parse_addr(id);
        ASSERT_TRUE(a) << id;
        EXPECT_EQ(*a, want) << id;
    }
    // Output is upper case with colons, whichever form was parsed.
    EXPECT_EQ(want.to_string(), "AA:BB:CC:DD:EE:FF");
    // The d and e of "dev_" count as digits, so an object path is not an id.
    for (const char* id : {"aabbccddeef", "aabbccddeeff00", "dev_AA_BB_CC_DD_EE_FF", ""}) {
        // Eleven, fourteen and zero digits fail; the message echoes the input as given.
        auto a = parse_addr(id);
        ASSERT_FALSE(a) << id;
        EXPECT_EQ(a.error().message(), std::string("connect failed: bad device address: ") + id);
    }
}
