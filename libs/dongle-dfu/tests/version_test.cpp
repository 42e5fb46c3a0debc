/*
 * Tests VersionQuery as a pure event-in/actions-out machine: connect, send VERSION_REQ, then
 * VARIANT_REQ, and close with the assembled DongleVersion. reach() replays a fixed three-event
 * path to put the query in a given state. Every failure is expected as a close followed by a fail,
 * and no packet is ever written back to the dongle.
 */
#include "tovra/dongle_dfu/version.hpp"

#include <gtest/gtest.h>

#include "print.hpp"

namespace tovra::dongle_dfu {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Actions = std::vector<Action>;
using Q = VersionQuery::State;

Event reply_in(std::uint8_t opcode, Bytes data = {}) {
    return Event::packet_in(VmuPacket{opcode, std::move(data)});
}
// Unlike the upgrade machine, a version query never sends ABORT_REQ on failure, only a close and
// then a fail.
Actions failing(FailReason r) {
    return {Action::close(), Action::fail(std::move(r))};
}

// Three big-endian 16-bit values, 2, 5 and 1, which appear as the numeric fields of the expected
// DongleVersion.
const Bytes version_data{0x00, 0x02, 0x00, 0x05, 0x00, 0x01};

// The state is checked before each event, so the loop stops just before the event that would leave
// it. Idle returns untouched, and AwaitVariant needs all three events. The EXPECT catches a state
// the path never reaches.
VersionQuery reach(Q state) {
    VersionQuery q;
    const Event path[] = {Event::start(), Event::connect_status({}),
                          reply_in(op::VERSION_CFM, version_data)};
    for (const auto& e : path) {
        if (q.state() == state) {
            break;
        }
        q.handle(e);
    }
    EXPECT_EQ(q.state(), state);
    return q;
}

// AlreadyConnected is accepted like a fresh connection. Once Done, the query ignores both further
// packets and abort.
TEST(VersionQuery, ReadsVersionAndVariant) {
    VersionQuery q;
    EXPECT_EQ(q.handle(Event::start()), Actions{Action::connect()});
    EXPECT_EQ(q.handle(Event::connect_status({ConnectStatus::Kind::AlreadyConnected, 2})),
              Actions{Action::send(messages::empty(op::VERSION_REQ))});
    EXPECT_EQ(q.handle(reply_in(op::VERSION_CFM, version_data)),
              Actions{Action::send(messages::empty(op::VARIANT_REQ))});
    // Ten bytes: the first eight are the variant.
    DongleVersion v{{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}, 2, 5, 1};
    EXPECT_EQ(
        q.handle(reply_in(op::VARIANT_CFM, {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J'})),
        (Actions{Action::close(), Action::version_of(v)}));
    EXPECT_EQ(q.state(), Q::Done);
    EXPECT_TRUE(q.handle(reply_in(op::VARIANT_CFM, Bytes(8))).empty());
    EXPECT_TRUE(q.handle(Event::abort()).empty());
}

// ABORT_CFM is ignored before the version reply but is unexpected after it. A version payload
// under six bytes, a variant under eight, or a one-byte error indication is malformed. Two error
// bytes form a big-endian code, so {0x12, 0x34} gives 0x1234.
TEST(VersionQuery, FailuresAndIgnoredPackets) {
    const auto unexpected = FailReason::protocol("unexpected_opcode");
    const auto malformed = FailReason::protocol("malformed_packet");
    const struct {
        const char* name;
        Q state;
        Event event;
        Actions expected;
    } rows[] = {
        {"refused", Q::Connecting, Event::connect_status({ConnectStatus::Kind::Unknown, 9}),
         failing(FailReason::connect_failed({ConnectStatus::Kind::Unknown, 9}))},
        {"abort cfm before the version", Q::AwaitVersion, reply_in(op::ABORT_CFM), {}},
        {"abort cfm while connecting", Q::Connecting, reply_in(op::ABORT_CFM), {}},
        {"abort cfm after the version", Q::AwaitVariant, reply_in(op::ABORT_CFM),
         failing(unexpected)},
        {"short version", Q::AwaitVersion, reply_in(op::VERSION_CFM, {0, 2, 0, 5, 0}),
         failing(malformed)},
        {"short variant", Q::AwaitVariant, reply_in(op::VARIANT_CFM, Bytes(7)), failing(malformed)},
        {"error", Q::AwaitVersion, reply_in(op::ERROR_WARN_IND, {0x12, 0x34}),
         failing(FailReason::device_error(0x1234))},
        {"error later", Q::AwaitVariant, reply_in(op::ERROR_WARN_IND, {0x00, 0x81}),
         failing(FailReason::device_error(0x81))},
        {"short error", Q::AwaitVariant, reply_in(op::ERROR_WARN_IND, {0x12}), failing(malformed)},
        {"packet in idle", Q::Idle, reply_in(op::VERSION_CFM, version_data), failing(unexpected)},
        {"variant first", Q::AwaitVersion, reply_in(op::VARIANT_CFM, Bytes(8)),
         failing(unexpected)},
        {"version twice", Q::AwaitVariant, reply_in(op::VERSION_CFM, version_data),
         failing(unexpected)},
        {"error while connecting", Q::Connecting, reply_in(op::ERROR_WARN_IND, {0, 1}),
         failing(unexpected)},
        {"abort idle", Q::Idle, Event::abort(), failing(FailReason::user_aborted())},
        {"abort connecting", Q::Connecting, Event::abort(), failing(FailReason::user_aborted())},
        {"abort awaiting", Q::AwaitVariant, Event::abort(), failing(FailReason::user_aborted())},
    };
    // Each row starts from a fresh query, so no earlier row's state carries over.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto q = reach(row.state);
        EXPECT_EQ(q.handle(row.event), row.expected);
        // Nothing is written back to the dongle on a failure.
        for (const auto& a : row.expected) {
            EXPECT_NE(a.kind, Action::Kind::Send);
        }
    }
}

}  // namespace
}  // namespace tovra::dongle_dfu
