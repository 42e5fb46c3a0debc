// hidapi itself, on a machine with no dongle attached (CI has no hidraw at all).

#include <gtest/gtest.h>

#include "tovra/dongle_hid/enumerate.hpp"
#include "tovra/dongle_hid/link.hpp"

namespace tovra::dongle_hid {
namespace {

// Runs against the real hidapi library with no dongle attached: enumeration is empty, and every
// kind of open answers not_found.
TEST(SystemHid, FindsNoDongleAndOpensNothing) {
    auto library = system_library();
    auto api = new_hid_api(*library);
    ASSERT_TRUE(api.has_value()) << api.error().message();
    ASSERT_TRUE((*api)->refresh().has_value());
    EXPECT_TRUE(enumerate(**api).empty());

    auto opener = HidOpener::create(*library);
    ASSERT_TRUE(opener.has_value());
    const DeviceId id{{0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
    EXPECT_EQ((*opener)->open(id).error(), LinkError::not_found());
    EXPECT_EQ((*opener)->open_reports(id, false).error(), LinkError::not_found());
    EXPECT_EQ((*opener)->open_reports(id, true).error(), LinkError::not_found());

    // No device node exists at this path, so open_path fails with the Open kind rather than
    // not_found.
    auto missing = (*api)->open_path("/dev/hidraw-none");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, HidError::Kind::Open);
}

}  // namespace
}  // namespace tovra::dongle_hid
