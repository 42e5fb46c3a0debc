/*
 * Tests the D-Bus connection layer end to end against a private daemon. Each fixture test opens
 * two connections to the same bus; objects are exported on one and called from the other. The
 * tests cover argument round trips, serving calls while a call is pending, errors, timeouts,
 * withdrawn objects, disconnects, abandoned calls, descriptor passing, name owners and property
 * reads.
 */
#include "tovra/dbus/connection.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "tovra/dbus/private_bus.hpp"

using namespace tovra::dbus;
using namespace std::chrono_literals;
using tovra::dbus::testing::PrivateBus;

namespace {

// The bus is started before the connections are opened, so Connection::system reaches the private
// daemon through the address the bus exports.
class DbusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto bus = PrivateBus::start();
        ASSERT_TRUE(bus) << bus.error();
        bus_ = std::move(*bus);
        auto a = Connection::system();
        auto b = Connection::system();
        ASSERT_TRUE(a && b);
        a_ = std::move(*a);
        b_ = std::move(*b);
    }
    // The connections are dropped before the bus, so they close while the daemon still runs.
    void TearDown() override {
        a_.reset();
        b_.reset();
        bus_.reset();
    }
    // Addresses a connection by its unique name under a fixed test interface.
    Message call_to(Connection& target, const std::string& path, const std::string& method) {
        return Message::method_call(target.unique_name(), path, "com.tovra.Test", method);
    }
    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<Connection> a_, b_;
};

TEST_F(DbusTest, ArgumentsRoundTripThroughAnExportedObject) {
    auto obj = a_->export_object("/echo", [&](const Message& call) {
        auto reply = call.reply();
        // Echoes every argument back in order, which checks that append and args round-trip.
        for (const auto& v : call.args()) reply.append(v);
        a_->send(reply);
    });
    ASSERT_TRUE(obj);
    auto msg = call_to(*a_, "/echo", "Echo");
    // Covers a non-ASCII string, an object path, a bool, a uint32, an empty typed array and a
    // string dictionary.
    msg << Value(std::string("héllo")) << Value(ObjectPath{"/org/x"}) << Value(true)
        << Value(std::uint32_t{7}) << Value::array("s", {})
        << Value::string_dict({{"Name", Value("Tovra App")}, {"AutoConnect", Value(false)}});
    auto reply = b_->call(std::move(msg), 5s);
    ASSERT_TRUE(reply) << reply.error().text();
    auto args = reply->args();
    ASSERT_EQ(args.size(), 6u);
    // s, o, b, u, as and a{sv}: the empty array keeps its element type "s".
    EXPECT_EQ(reply->signature(), "sobuasa{sv}");
    EXPECT_EQ(*args[0].as_string(), "héllo");
    EXPECT_EQ(*args[1].as_object_path(), "/org/x");
    EXPECT_TRUE(*args[2].as_bool());
    EXPECT_EQ(*args[3].get_if<std::uint32_t>(), 7u);
    EXPECT_TRUE(args[4].get_if<Array>()->items.empty());
    // find returns the variant, and as_string looks through it.
    EXPECT_EQ(*args[5].find("Name")->as_string(), "Tovra App");
    EXPECT_FALSE(*args[5].find("AutoConnect")->as_bool());
    EXPECT_EQ(args[5].find("Missing"), nullptr);
}

// The peer calls back into this connection before it answers our call: the connection's thread
// must keep serving its exported object while the call is pending.
TEST_F(DbusTest, ServesCallsWhileItsOwnCallIsPending) {
    std::atomic<int> callbacks{0};
    auto a_obj = a_->export_object("/profile", [&](const Message& call) {
        ++callbacks;
        a_->send(call.reply());
    });
    auto b_obj = b_->export_object("/device", [&](const Message& call) {
        auto back =
            Message::method_call(call.sender(), "/profile", "com.tovra.Test", "NewConnection");
        // The call goes out asynchronously and the handler returns at once. The callback captures
        // the incoming call by value so it can still answer it later.
        b_->call_async(back, 5s, [this, call](Result<Message> r) {
            if (r)
                b_->send(call.reply());
            else
                b_->send(call.error_reply("com.tovra.Error.Failed", r.error().text()));
        });
    });
    ASSERT_TRUE(a_obj && b_obj);
    auto reply = a_->call(call_to(*b_, "/device", "ConnectProfile"), 5s);
    ASSERT_TRUE(reply) << reply.error().text();
    // The profile handler ran exactly once.
    EXPECT_EQ(callbacks.load(), 1);
}

TEST_F(DbusTest, ErrorsTimeoutsAndWithdrawnObjects) {
    // This handler never answers, so the caller can only time out.
    auto silent = a_->export_object("/silent", [](const Message&) {});
    auto failing = a_->export_object("/failing", [&](const Message& call) {
        a_->send(call.error_reply("org.bluez.Error.Failed", "boom"));
    });
    ASSERT_TRUE(silent && failing);

    auto t0 = std::chrono::steady_clock::now();
    auto r = b_->call(call_to(*a_, "/silent", "Hang"), 300ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().name, "org.freedesktop.DBus.Error.NoReply");
    // The bound shows that the 300 ms timeout applied.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

    r = b_->call(call_to(*a_, "/failing", "X"), 5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "org.bluez.Error.Failed: boom");

    // Withdraws the export, after which the same call is refused as an unknown method.
    failing->reset();
    r = b_->call(call_to(*a_, "/failing", "X"), 5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().name, "org.freedesktop.DBus.Error.UnknownMethod");
}

// A call that is still pending when its connection closes must still reach its callback.
TEST_F(DbusTest, ClosingAnswersPendingCallsWithDisconnected) {
    std::promise<void> reached;
    auto silent = a_->export_object("/silent", [&](const Message&) { reached.set_value(); });
    std::promise<Result<Message>> got;
    b_->call_async(call_to(*a_, "/silent", "Hang"), 60s,
                   [&](Result<Message> r) { got.set_value(std::move(r)); });
    // The call is pending at the peer.
    ASSERT_EQ(reached.get_future().wait_for(30s), std::future_status::ready);
    // Closing b_ while the call waits at the peer must answer the callback with Disconnected.
    b_.reset();
    auto fut = got.get_future();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    auto r = fut.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().name, "org.freedesktop.DBus.Error.Disconnected");
}

TEST_F(DbusTest, AbandonedCallNeverAnswers) {
    // The peer answers only once the call has been abandoned; no thread outlives the test.
    std::promise<Message> received;
    auto slow = a_->export_object("/slow", [&](const Message& call) { received.set_value(call); });
    auto ping = a_->export_object("/ping", [&](const Message& call) { a_->send(call.reply()); });
    std::atomic<bool> answered{false};
    auto pending =
        b_->call_async(call_to(*a_, "/slow", "X"), 5s, [&](Result<Message>) { answered = true; });
    auto call = received.get_future();
    ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
    // The call is abandoned before the peer replies.
    pending->abandon();
    ASSERT_TRUE(a_->send(call.get().reply()));
    // The bus keeps one sender's messages in order and the connection hands them out in order:
    // once this answer is handed out, the abandoned call's reply has been handled before it.
    std::promise<bool> pinged;
    b_->call_async(call_to(*a_, "/ping", "Ping"), 30s,
                   [&](Result<Message> r) { pinged.set_value(r.has_value()); });
    auto pong = pinged.get_future();
    ASSERT_EQ(pong.wait_for(30s), std::future_status::ready);
    ASSERT_TRUE(pong.get());
    // The abandoned call's callback never ran.
    EXPECT_FALSE(answered.load());
}

TEST_F(DbusTest, PassesDescriptorsAndFindsNameOwners) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::promise<int> received;
    auto obj = a_->export_object("/fd", [&](const Message& call) {
        auto args = call.args();
        const auto* fd = args.at(0).get_if<UnixFd>();
        // release moves the descriptor out of the argument's owner, so it outlives the handler's
        // copy of the arguments. -1 marks a missing descriptor.
        received.set_value(fd && fd->owned ? fd->owned->release() : -1);
        a_->send(call.reply());
    });
    auto msg = call_to(*a_, "/fd", "Take");
    // With no owner, write_value sends the raw number, and the test keeps ownership of sv[0],
    // closing it afterwards.
    msg << Value(UnixFd{sv[0], nullptr});
    ASSERT_TRUE(b_->call(std::move(msg), 5s));
    ::close(sv[0]);
    OwnedFd fd(received.get_future().get());
    ASSERT_TRUE(fd);
    // Data written on sv[1] arrives on the received descriptor, which shows that it refers to the
    // same socket.
    ASSERT_EQ(::write(sv[1], "ping", 4), 4);
    char buf[4];
    ASSERT_EQ(::read(fd.get(), buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    ::close(sv[1]);

    auto req = Message::method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "RequestName");
    // Requests the well-known name with flags 0.
    req << Value("com.tovra.Owner") << Value(std::uint32_t{0});
    ASSERT_TRUE(a_->call(std::move(req), 5s));
    auto owner = b_->name_owner("com.tovra.Owner");
    ASSERT_TRUE(owner) << owner.error().text();
    EXPECT_EQ(*owner, a_->unique_name());
    auto none = b_->name_owner("com.tovra.Nobody");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().name, "org.freedesktop.DBus.Error.NameHasNoOwner");
}

TEST_F(DbusTest, ReadsPropertiesAndManagedObjects) {
    // "Get" answers the property call; any other method is treated as GetManagedObjects.
    auto obj = a_->export_object("/", [&](const Message& call) {
        if (call.member() == "Get") {
            auto args = call.args();
            if (*args.at(1).as_string() == "Powered") {
                auto reply = call.reply();
                reply << Value::variant(Value(true));
                a_->send(reply);
            } else {
                a_->send(
                    call.error_reply("org.freedesktop.DBus.Error.InvalidArgs", "no such property"));
            }
            return;
        }
        // GetManagedObjects: one adapter with one property.
        Struct prop{{Value("Powered"), Value::variant(Value(false))}, true};
        Struct iface{{Value("org.bluez.Adapter1"), Value::array("{sv}", {Value(prop)})}, true};
        Struct object{
            {Value(ObjectPath{"/org/bluez/hci0"}), Value::array("{sa{sv}}", {Value(iface)})}, true};
        auto reply = call.reply();
        reply << Value::array("{oa{sa{sv}}}", {Value(object)});
        a_->send(reply);
    });
    ASSERT_TRUE(obj);
    auto powered =
        b_->get_property(a_->unique_name(), "/org/bluez/hci0", "org.bluez.Adapter1", "Powered");
    // Only "/" is exported: another path is an unknown object.
    ASSERT_FALSE(powered);
    powered = b_->get_property(a_->unique_name(), "/", "org.bluez.Adapter1", "Powered");
    ASSERT_TRUE(powered) << powered.error().text();
    EXPECT_TRUE(*powered->as_bool());
    auto missing = b_->get_property(a_->unique_name(), "/", "org.bluez.Adapter1", "Nope");
    ASSERT_FALSE(missing);
    // The error reply's text arrives as Error::message.
    EXPECT_EQ(missing.error().message, "no such property");

    auto objects = b_->managed_objects(a_->unique_name(), "/");
    ASSERT_TRUE(objects) << objects.error().text();
    ASSERT_EQ(objects->size(), 1u);
    EXPECT_FALSE(*objects->at("/org/bluez/hci0").at("org.bluez.Adapter1").at("Powered").as_bool());
}

TEST(DbusOpen, UnreachableBusIsAnError) {
    // A socket path that does not exist must produce an error with a readable text.
    auto c = Connection::open("unix:path=/nonexistent/tovra-bus");
    ASSERT_FALSE(c);
    EXPECT_FALSE(c.error().text().empty());
}

}  // namespace
