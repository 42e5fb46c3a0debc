/*
 * Opens LinuxRfcommTransport links to a headset on a simulated BlueZ service. connect tries the
 * serial-port profile first, then GAIA, each with its own registered profile, and withdraws each
 * profile when done with it. The tests cover adapter choice, error texts, refusal of connections
 * it did not ask for, the inbound queue's bound, and how disconnecting or a headset hang-up ends
 * the link. The rig logs every service call as a line of words, and the tests check these lines.
 */
#include "headset/transport/rfcomm.hpp"

#include <algorithm>
#include <sstream>

#include "rig_fixture.hpp"

using namespace tovra_app_lib::transport;
using namespace bt_test;
namespace rig = tovra::bluez_rig;
namespace rt = tovra::rt;

namespace {

constexpr const char* headset = "AA:BB:CC:DD:EE:01";
// A request frame and the reply the simulated headset returns to it; the tests compare these bytes
// only.
const std::vector<std::uint8_t> api_version_request = {0xFF, 0x01, 0x00, 0x00,
                                                       0x00, 0x0A, 0x03, 0x00};
const std::vector<std::uint8_t> api_version_reply = {0xFF, 0x01, 0x00, 0x04, 0x00, 0x0A,
                                                     0x83, 0x00, 0x00, 0x01, 0x03, 0x00};

using Opened = Result<std::pair<std::shared_ptr<LinuxRfcommTransport>, Inbound>>;

class RfcommTest : public RigTest {
  protected:
    void SetUp() override {
        RigTest::SetUp();
        if (HasFatalFailure()) return;
        rig_->add_adapter("hci0");
        rig_->add_device("hci0", headset, rig::DeviceProps::alias("Tovra HQZ70.3"));
    }

    // The default id is lower case while the device was added in upper case, so address matching
    // ignores case. After a successful connect, open waits for one more accepted NewConnection, so
    // the headset end is ready before bytes are sent.
    Opened open(std::string id = "aa:bb:cc:dd:ee:01", std::chrono::milliseconds attempt = 12000ms) {
        auto accepted = [this] {
            auto offers = events("NewConnection");
            return std::count_if(offers.begin(), offers.end(),
                                 [](const auto& w) { return w[3] == "accepted"; });
        };
        auto before = accepted();
        auto opened =
            run(LinuxRfcommTransport::connect(runtime_, std::move(id), RfcommOptions{attempt}));
        // The simulated headset is in place once the service has seen its answer.
        if (opened) {
            EXPECT_TRUE(wait_until([&] { return accepted() > before; }));
        }
        return opened;
    }

    // Inbound bytes until `count` have arrived or the queue ends.
    std::vector<std::uint8_t> read(Inbound& in, std::size_t count) {
        return run([](Inbound& queue, std::size_t wanted) -> rt::Task<std::vector<std::uint8_t>> {
            std::vector<std::uint8_t> got;
            while (got.size() < wanted) {
                auto next = queue.recv();
                auto block = co_await rt::timeout(5s, std::move(next));
                if (!block || !*block) break;
                got.insert(got.end(), (*block)->begin(), (*block)->end());
            }
            co_return got;
        }(in, count));
    }

    Result<> send(Transport& t, const std::vector<std::uint8_t>& frame) {
        return run(t.send(frame));
    }

    // Events of one kind ("RegisterProfile", ...), split into words.
    std::vector<std::vector<std::string>> events(const std::string& kind) {
        std::vector<std::vector<std::string>> out;
        for (const auto& e : rig_->events()) {
            std::vector<std::string> words;
            std::istringstream in(e);
            for (std::string w; in >> w;) words.push_back(w);
            if (!words.empty() && words[0] == kind) out.push_back(words);
        }
        return out;
    }
};

TEST_F(RfcommTest, SerialPortFailsThenGaiaCarriesBytesBothWays) {
    rig_->set_mode(headset, rig::spp_uuid, "fail");
    auto opened = open();
    ASSERT_TRUE(opened) << opened.error().message();
    auto [link, inbound] = std::move(*opened);
    // This transport reports no frame-length limit and exposes no stream.
    EXPECT_EQ(link->max_frame_len(), std::nullopt);
    EXPECT_EQ(link->stream(), nullptr);

    ASSERT_TRUE(send(*link, api_version_request));
    EXPECT_EQ(read(inbound, api_version_reply.size()), api_version_reply);
    EXPECT_TRUE(wait_until([&] { return rig_->headset_received(headset) == api_version_request; }))
        << ::testing::PrintToString(rig_->headset_received(headset));

    // The serial-port profile was withdrawn before the GAIA one was registered, with the options
    // the service expects and nothing else.
    auto registered = events("RegisterProfile");
    // Exactly two registrations, serial port then GAIA. The GAIA options are the two words after
    // its UUID.
    ASSERT_EQ(registered.size(), 2u);
    EXPECT_EQ(registered[0][3], rig::spp_uuid);
    EXPECT_EQ(registered[1][3], rig::gaia_uuid);
    EXPECT_EQ(
        registered[1][4] + " " + registered[1][5],
        "AutoConnect=0,Name=Tovra App,RequireAuthentication=0,RequireAuthorization=0,Role=client");
    auto unregistered = events("UnregisterProfile");
    ASSERT_EQ(unregistered.size(), 1u);
    // The one withdrawal before release is of the serial-port profile, matched by its path.
    EXPECT_EQ(unregistered[0][2], registered[0][2]);
    auto all = rig_->events();
    auto pos = [&](const std::string& prefix) {
        return std::find_if(all.begin(), all.end(),
                            [&](const std::string& e) { return e.starts_with(prefix); });
    };
    // The failed serial-port profile is withdrawn before the GAIA profile is registered, so at
    // most one profile is held at a time.
    EXPECT_LT(pos("UnregisterProfile"),
              pos("RegisterProfile " + registered[1][1] + " " + registered[1][2]));
    EXPECT_EQ(rig_->profiles().size(), 1u);

    // Releasing the link withdraws the GAIA profile and closes its bus connection.
    const std::string client = registered[1][1];
    // Both the link and the inbound queue are released; the queue is reset by assigning an empty
    // one.
    link.reset();
    inbound = Inbound();
    EXPECT_TRUE(wait_until([&] { return rig_->profiles().empty(); }));
    EXPECT_TRUE(wait_until([&] { return !rig_->bus().name_owner(client); }));
    unregistered = events("UnregisterProfile");
    ASSERT_EQ(unregistered.size(), 2u);
    EXPECT_EQ(unregistered[1][2], registered[1][2]);
    EXPECT_TRUE(wait_until([&] { return rig_->headset_closed(headset); }));
}

// hci0 is used even though "hci10" sorts before it. Once hci0 is removed, hci10 beats the newly
// added hci2 because the comparison is byte by byte.
TEST_F(RfcommTest, ChoosesHci0ElseTheFirstAdapterInByteOrder) {
    // hci0 exists: it is taken even though hci10 sorts before it.
    rig_->add_adapter("hci10");
    rig_->add_device("hci10", headset, rig::DeviceProps::alias("Tovra HQZ70.3"));
    ASSERT_TRUE(open());
    ASSERT_EQ(events("ConnectProfile").size(), 1u);
    EXPECT_EQ(events("ConnectProfile")[0][1], "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01");

    rig_->remove_adapter("hci0");
    rig_->add_adapter("hci2");
    ASSERT_TRUE(open());
    ASSERT_EQ(events("ConnectProfile").size(), 2u);
    EXPECT_EQ(events("ConnectProfile")[1][1], "/org/bluez/hci10/dev_AA_BB_CC_DD_EE_01");
}

// Each failure must come before any profile is registered, which the final check confirms across
// all three opens.
TEST_F(RfcommTest, AdapterOffOrMissingFailsBeforeAnyProfile) {
    rig_->set_powered("hci0", false);
    auto opened = open();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), TransportError::connect_failed("bluetooth_off"));

    rig_->remove_adapter("hci0");
    opened = open();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), TransportError::Kind::ConnectFailed);
    EXPECT_TRUE(opened.error().text().starts_with("no Bluetooth adapter: "))
        << opened.error().text();

    // An 11-digit address is refused as a bad device address, and the message begins with the
    // error kind's prefix.
    opened = open("aabbccddeef");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "connect failed: bad device address: aabbccddeef");
    EXPECT_TRUE(events("RegisterProfile").empty());
}

// The offer for 00:11:... comes from the expected sender but for the wrong device. The "foreign"
// offer is for the right device from the wrong sender. Both are rejected with
// org.bluez.Error.Rejected, and each connect then accepts the genuine offer that follows.
TEST_F(RfcommTest, RejectsConnectionsItDidNotAskFor) {
    // A connection for another device, then one from a sender that does not own "org.bluez":
    // both are refused and the link still opens for the right device.
    rig_->set_mode(headset, rig::spp_uuid, "intruder");
    auto first = open();
    ASSERT_TRUE(first) << first.error().message();
    rig_->set_mode(headset, rig::spp_uuid, "foreign");
    auto second = open();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(events("ConnectProfile").size(), 2u);  // both on the serial-port service

    auto offers = events("NewConnection");
    ASSERT_EQ(offers.size(), 4u) << ::testing::PrintToString(rig_->events());
    EXPECT_EQ(offers[0],
              (std::vector<std::string>{"NewConnection", "/org/bluez/hci0/dev_00_11_22_33_44_55",
                                        "bluez", "rejected", "org.bluez.Error.Rejected"}));
    EXPECT_EQ(offers[1],
              (std::vector<std::string>{"NewConnection", "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01",
                                        "bluez", "accepted"}));
    EXPECT_EQ(offers[2],
              (std::vector<std::string>{"NewConnection", "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01",
                                        "foreign", "rejected", "org.bluez.Error.Rejected"}));
    EXPECT_EQ(offers[3][3], "accepted");
    auto& [link, inbound] = *second;
    ASSERT_TRUE(send(*link, api_version_request));
    EXPECT_EQ(read(inbound, api_version_reply.size()), api_version_reply);
}

// Both profiles fail in the same mode, and the error names the last attempt, GAIA. With a 300ms
// attempt time, the modes that time out take two full attempts, hence at least 600ms. Every case
// must leave no profile registered.
TEST_F(RfcommTest, FailedAttemptsReportTheGaiaAttemptsFailure) {
    const std::string gaia = rig::gaia_uuid;
    struct Case {
        const char* mode;
        std::string last_error;
    };
    const Case cases[] = {
        {"hang", "ConnectProfile " + gaia + ": timed out"},
        {"silent", "ConnectProfile " + gaia + ": timed out"},
        {"fail", "ConnectProfile " + gaia + ": org.bluez.Error.Failed: br-connection-refused"},
    };
    for (const auto& c : cases) {
        rig_->set_mode(headset, rig::spp_uuid, c.mode);
        rig_->set_mode(headset, rig::gaia_uuid, c.mode);
        auto t0 = std::chrono::steady_clock::now();
        auto opened = open("AABBCCDDEE01", 300ms);
        ASSERT_FALSE(opened) << c.mode;
        EXPECT_EQ(opened.error(),
                  TransportError::connect_failed("RFCOMM connect failed (SPP + GAIA-legacy): " +
                                                 c.last_error));
        if (std::string(c.mode) != "fail") {
            EXPECT_GE(std::chrono::steady_clock::now() - t0, 600ms) << c.mode;
        }
        EXPECT_TRUE(wait_until([&] { return rig_->profiles().empty(); })) << c.mode;
    }
    // A device that vanishes fails both attempts with the service's own error.
    rig_->set_mode(headset, rig::gaia_uuid, "accept");
    rig_->set_mode(headset, rig::spp_uuid, "vanish");
    auto opened = open("AABBCCDDEE01", 300ms);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().text().find("ConnectProfile " + gaia +
                                           ": org.freedesktop.DBus.Error.UnknownObject") !=
                std::string::npos)
        << opened.error().text();
}

TEST_F(RfcommTest, StalledConsumerHoldsExactlyTheBoundAndLosesNothing) {
    auto opened = open();
    ASSERT_TRUE(opened);
    auto& [link, inbound] = *opened;
    // 96 × 4096 = 393216 bytes, far more than the queue's bound, so the reader must stop and wait.
    constexpr std::uint32_t total = 96 * 4096;
    rig_->headset_send(headset, total);
    ASSERT_TRUE(wait_until([&] { return inbound.len() == inbound_capacity; }));
    // A slow machine can only let an overfill escape this window, never fail it.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(inbound.len(), inbound_capacity);  // the reader waits instead of queueing more

    auto got = read(inbound, total);
    ASSERT_EQ(got.size(), total);
    // The headset sends byte i as i % 251, so this checks that every byte arrives once and in
    // order after the stall.
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i % 251) << "byte " << i;
}

TEST_F(RfcommTest, DisconnectEndsTheLinkAndLaterSendsFail) {
    auto opened = open();
    ASSERT_TRUE(opened);
    auto& [link, inbound] = *opened;
    rig_->headset_send(headset, 10);
    // A second disconnect also succeeds, so disconnect can be repeated.
    ASSERT_TRUE(run(link->disconnect()));
    ASSERT_TRUE(run(link->disconnect()));
    auto r = send(*link, api_version_request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TransportError::disconnected("transport closed"));
    // The queue ends (after whatever was already queued) and the headset sees the socket close.
    read(inbound, SIZE_MAX);
    EXPECT_EQ(run(inbound.recv()), std::nullopt);
    EXPECT_TRUE(wait_until([&] { return rig_->headset_closed(headset); }));
    // Disconnecting closes the socket but keeps the profile registered; only releasing the link
    // withdraws it.
    EXPECT_EQ(rig_->profiles().size(), 1u);  // held until the link is released
}

TEST_F(RfcommTest, HeadsetHangUpEndsTheQueueAfterItsBlocks) {
    auto opened = open();
    ASSERT_TRUE(opened);
    auto& [link, inbound] = *opened;
    ASSERT_TRUE(send(*link, api_version_request));
    ASSERT_EQ(read(inbound, api_version_reply.size()).size(), api_version_reply.size());
    rig_->headset_send(headset, 5000);
    ASSERT_TRUE(wait_until([&] { return inbound.len() > 0; }));
    rig_->headset_hang_up(headset);
    // All 5000 bytes sent before the hang-up are delivered before the queue ends.
    EXPECT_EQ(read(inbound, SIZE_MAX).size(), 5000u);
}

TEST(RfcommNoBus, UnreachableBusIsBluetoothdUnavailable) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tovra-bus", 1);
    rt::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
    // This test does not use the fixture, so connect meets an unreachable system bus.
    auto opened = runtime.block_on(LinuxRfcommTransport::connect(runtime, "aabbccddee01"));
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // block_on's own result holds; the connect result inside it carries the failure.
    ASSERT_TRUE(opened);
    ASSERT_FALSE(*opened);
    EXPECT_TRUE(opened->error().text().starts_with("bluetoothd unavailable: "))
        << opened->error().text();
}

}  // namespace
