/*
 * Runs query() against a scripted DfuResponder under the DriverTest fixture. Each test checks the
 * returned DongleVersion or failure reason, and which opcodes the host wrote. Script rules delay,
 * prepend or replace the responder's replies to particular requests, which produces the timeout
 * and protocol failures without real hardware.
 */
#include "driver_support.hpp"

namespace tovra::dongle_dfu::test {
namespace {

TEST_F(DriverTest, TheVersionQueryReadsVersionAndVariant) {
    // The scripted major, minor and ps_config values are distinct so that a swapped field would be
    // caught in the comparison below.
    auto dongle = std::make_shared<DfuResponder>(
        DfuScript{.major = 0x0102,
                  .minor = 0x0304,
                  .ps_config = 0x0506,
                  .variant = {'Q', 'C', 'C', '5', '1', '2', '5', 'X'}});
    auto v = query(dongle);
    ASSERT_TRUE(v.has_value()) << v.error().debug();
    EXPECT_EQ(*v,
              (DongleVersion{{'Q', 'C', 'C', '5', '1', '2', '5', 'X'}, 0x0102, 0x0304, 0x0506}));
    // The query connects once and disconnects once, even on success.
    EXPECT_EQ(dongle->opcodes_from_host(),
              (std::vector<std::uint8_t>{op::VERSION_REQ, op::VARIANT_REQ}));
    EXPECT_EQ(dongle->commands(CMD_CONNECT), 1);
    EXPECT_EQ(dongle->commands(CMD_DISCONNECT), 1);
}

TEST_F(DriverTest, TheVersionQueryFails) {
    const auto abort_cfm = DfuResponder::report_of(VmuPacket{op::ABORT_CFM, {}});
    const auto error_ind = DfuResponder::report_of(VmuPacket{op::ERROR_WARN_IND, {0x00, 0x42}});
    // An empty reason means the version must be read successfully. written lists the opcodes the
    // host must have sent.
    const struct {
        const char* name;
        DfuScript script;
        std::optional<FailReason> reason;  // none: the version is read
        std::vector<std::uint8_t> written;
    } cases[] = {
        // The Part's own case, on the real 1 s silence.
        {"reply after 1.5 s",
         DfuScript{.rules = {DfuRule::late(op::VERSION_REQ, 1500ms)}},
         FailReason::link_failure(LinkError::timeout()),
         {op::VERSION_REQ}},
        {"ABORT_CFM before the version",
         DfuScript{.rules = {DfuRule::prepend(op::VERSION_REQ, {abort_cfm})}},
         {},
         {op::VERSION_REQ, op::VARIANT_REQ}},
        {"ABORT_CFM after it",
         DfuScript{.rules = {DfuRule::prepend(op::VARIANT_REQ, {abort_cfm})}},
         FailReason::protocol("unexpected_opcode"),
         {op::VERSION_REQ, op::VARIANT_REQ}},
        {"error indication",
         DfuScript{.rules = {DfuRule::replace(op::VERSION_REQ, {error_ind})}},
         FailReason::device_error(0x42),
         {op::VERSION_REQ}},
        {"malformed report",
         DfuScript{.rules = {DfuRule::replace(op::VARIANT_REQ, {{0x06, 0x01}})}},
         FailReason::protocol("malformed_packet"),
         {op::VERSION_REQ, op::VARIANT_REQ}},
        {"connect refused",
         DfuScript{.connect_status = 1},
         FailReason::connect_failed({ConnectStatus::Kind::UnexpectedError, 1}),
         {}},
        {"no such dongle",
         DfuScript{.id = {{1, 2, 3, 4, 5, 6}}},
         FailReason::link_failure(LinkError::not_found()),
         {}},
    };
    // Each case gets a fresh responder, so its opcode log covers only this case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dongle = std::make_shared<DfuResponder>(c.script);
        auto v = query(dongle);
        if (c.reason) {
            ASSERT_FALSE(v.has_value());
            EXPECT_EQ(v.error(), *c.reason);
        } else {
            ASSERT_TRUE(v.has_value()) << v.error().debug();
        }
        // Nothing is written back: no ERROR_WARN_RES, no ABORT_REQ.
        EXPECT_EQ(dongle->opcodes_from_host(), c.written);
    }
}

}  // namespace
}  // namespace tovra::dongle_dfu::test
