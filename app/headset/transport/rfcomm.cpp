/*
 * Opens the direct RFCOMM link. A blocking pool thread connects to the system bus, checks that an
 * adapter is powered and learns the service's bus owner; then the SPP and GAIA services are tried
 * in turn. Each attempt exports and registers a client Profile1 object, calls ConnectProfile on
 * the device, and waits on one channel for either the call's answer or the NewConnection handler's
 * event, which arrives from the bus thread. The accepted socket is split into a read descriptor
 * feeding a reader task and a duplicate written under an async mutex. The transport holds the
 * registration and the bus connection until it is destroyed.
 */
#include "headset/transport/rfcomm.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <variant>

#include "headset/transport/bluez.hpp"
#include "tovra/dbus/connection.hpp"

namespace tovra_app_lib::transport {

namespace asio = boost::asio;
namespace dbus = tovra::dbus;
using dbus::Value;

namespace {

constexpr const char* profile_interface = "org.bluez.Profile1";
constexpr const char* rejected_error = "org.bluez.Error.Rejected";
// ConnectProfile is cut by the attempt's own limit; this only bounds a call nobody waits for.
constexpr dbus::Millis connect_profile_call_timeout{120000};

// What reaches a waiting attempt from the bus connection's thread.
struct ConnectProfileAnswered {
    // Empty when ConnectProfile succeeded; a success alone does not end the attempt's wait.
    std::optional<std::string> error;  // the service's error text
};
struct Accepted {
    // The descriptor from NewConnection, already made non-blocking by take_over.
    dbus::OwnedFd socket;
};
struct AcceptFailed {
    std::string text;
};
using AttemptEvent = std::variant<ConnectProfileAnswered, Accepted, AcceptFailed>;

std::string os_error(int err) {
    return std::strerror(err);
}

// Makes the socket handed over by the service ours: non-blocking, closed on exec.
std::expected<void, std::string> take_over(int fd) {
    struct stat st {};
    // fstat comes first, so anything other than a socket is refused before its flags are touched.
    if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
    if (!S_ISSOCK(st.st_mode)) return std::unexpected("the descriptor is not a socket");
    int flags = ::fcntl(fd, F_GETFL);
    // The current status flags are read first, so only O_NONBLOCK is added to them. The
    // close-on-exec step's result is not checked, so only fstat and this flag change can fail.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return std::unexpected(os_error(errno));
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return {};
}

}  // namespace

// One registration of the client profile: the exported Profile1 object and the service's record
// of it. Releasing it withdraws both (the service's part in the background).
class ProfileRegistration {
  public:
    // Keeps a reference to the bus, which must outlive the registration. Nothing is exported or
    // registered until make.
    ProfileRegistration(dbus::Connection& bus, std::string path)
        : bus_(bus), path_(std::move(path)) {}
    ProfileRegistration(const ProfileRegistration&) = delete;
    ProfileRegistration& operator=(const ProfileRegistration&) = delete;
    ~ProfileRegistration() {
        // The object is withdrawn first, so the handler stops serving before UnregisterProfile
        // goes out. That call is sent without a reply handler, and only if RegisterProfile
        // succeeded.
        object_.reset();
        if (!registered_) return;
        auto call = dbus::Message::method_call(bluez::service, "/org/bluez",
                                               "org.bluez.ProfileManager1", "UnregisterProfile");
        call << Value(dbus::ObjectPath{path_});
        bus_.call_async(std::move(call), bluez::call_timeout, nullptr);
    }

    // Publishes the profile object and registers it for `uuid`. The object accepts a connection
    // only from `owner` (the service's unique bus name) for `device_path`; every other request
    // is rejected. Blocking: runs on the blocking pool.
    static std::expected<std::unique_ptr<ProfileRegistration>, std::string> make(
        dbus::Connection& bus, const std::string& uuid, const std::string& owner,
        const std::string& device_path, rt::mpsc::UnboundedSender<AttemptEvent> events) {
        // A process-wide counter gives each registration its own path; the third call exports
        // "/com/tovra/app/profile3". A profile still being withdrawn therefore never shares a path
        // with a new one.
        static std::atomic<std::uint64_t> counter{0};
        auto reg = std::make_unique<ProfileRegistration>(
            bus, "/com/tovra/app/profile" + std::to_string(++counter));
        // The handler copies owner, device_path and the sender because it runs on the bus thread
        // long after make returns. Only bus is captured by reference.
        auto object = bus.export_object(
            reg->path_, [&bus, owner, device_path, events](const dbus::Message& call) mutable {
                serve(bus, call, owner, device_path, events);
            });
        // Returning here destroys reg with registered_ still false, so its destructor sends no
        // UnregisterProfile.
        if (!object) return std::unexpected(object.error().text());
        reg->object_ = std::move(*object);

        auto call = dbus::Message::method_call(bluez::service, "/org/bluez",
                                               "org.bluez.ProfileManager1", "RegisterProfile");
        call << Value(dbus::ObjectPath{reg->path_}) << Value(uuid)
             << Value::string_dict({{"Name", Value("Tovra App")},
                                    {"Role", Value("client")},
                                    {"RequireAuthentication", Value(false)},
                                    {"RequireAuthorization", Value(false)},
                                    {"AutoConnect", Value(false)}});
        // A blocking call. An error also destroys reg, which removes the exported object.
        auto reply = bus.call(std::move(call), bluez::call_timeout);
        if (!reply) return std::unexpected(reply.error().text());
        // Set only once the service accepted the registration, so the destructor withdraws only
        // what was registered.
        reg->registered_ = true;
        return reg;
    }

  private:
    // Runs on the bus connection's thread.
    static void serve(dbus::Connection& bus, const dbus::Message& call, const std::string& owner,
                      const std::string& device_path,
                      rt::mpsc::UnboundedSender<AttemptEvent>& events) {
        // Calls outside Profile1 get UnknownMethod; Profile1 calls other than NewConnection are
        // acknowledged with an empty reply.
        if (call.interface() != profile_interface) {
            bus.send(
                call.error_reply("org.freedesktop.DBus.Error.UnknownMethod", "unknown method"));
            return;
        }
        if (call.member() != "NewConnection") {
            // Release and RequestDisconnection need nothing from a client profile.
            bus.send(call.reply());
            return;
        }
        auto args = call.args();
        // NewConnection must carry exactly three arguments: the first an object path and the
        // second an owned Unix descriptor. Any other shape is rejected without touching the
        // channel.
        const std::string* device = args.size() == 3 ? args[0].as_object_path() : nullptr;
        const auto* fd = args.size() == 3 ? args[1].get_if<dbus::UnixFd>() : nullptr;
        if (!device || !fd || !fd->owned) {
            bus.send(call.error_reply(rejected_error, "malformed connection request"));
            return;
        }
        // Only the service itself may hand over a socket, and only for the device asked for.
        if (call.sender() != owner || *device != device_path) {
            bus.send(call.error_reply(rejected_error, "connection not requested"));
            return;
        }
        // The descriptor leaves the message here, so socket closes it if take_over fails.
        dbus::OwnedFd socket(fd->owned->release());
        if (auto taken = take_over(socket.get()); !taken) {
            // The service is refused and the waiting attempt ends through AcceptFailed. A send to
            // a closed channel is ignored.
            bus.send(call.error_reply(rejected_error, taken.error()));
            (void)events.send(AcceptFailed{"accept: " + taken.error()});
            return;
        }
        // The reply goes out before the socket is queued, and the attempt treats Accepted as its
        // last event.
        bus.send(call.reply());
        (void)events.send(Accepted{std::move(socket)});
    }

    dbus::Connection& bus_;
    std::string path_;
    // Reset first in the destructor, before the service's record is withdrawn.
    std::unique_ptr<dbus::ExportedObject> object_;
    bool registered_ = false;
};

namespace {

// Owns the bus connection the rest of connect uses; device_path and owner feed every profile
// attempt.
struct Prepared {
    std::unique_ptr<dbus::Connection> bus;
    std::string device_path;
    std::string owner;
};

// Bus connection, adapter, power and device object. Blocking: runs on the blocking pool.
Result<Prepared> prepare(const BdAddr& addr) {
    // A missing bus or adapter and an unpowered adapter ("bluetooth_off") are ConnectFailed. A bus
    // error while reading power or the owner is a Bluetooth error.
    auto bus = dbus::Connection::system();
    if (!bus)
        return std::unexpected(
            TransportError::connect_failed("bluetoothd unavailable: " + bus.error().text()));
    auto objects = bluez::objects(**bus);
    if (!objects)
        return std::unexpected(
            TransportError::connect_failed("no Bluetooth adapter: " + objects.error().text()));
    auto adapter = bluez::default_adapter(*objects);
    if (!adapter)
        return std::unexpected(
            TransportError::connect_failed("no Bluetooth adapter: " + adapter.error()));
    auto on = bluez::powered(**bus, *adapter);
    if (!on) return std::unexpected(TransportError::bluetooth(on.error().text()));
    if (!*on) return std::unexpected(TransportError::connect_failed("bluetooth_off"));
    // The unique bus name owning the service, which each NewConnection sender must match.
    auto owner = (*bus)->name_owner(bluez::service, bluez::call_timeout);
    if (!owner) return std::unexpected(TransportError::bluetooth(owner.error().text()));
    return Prepared{std::move(*bus), bluez::device_path(*adapter, addr.to_string()),
                    std::move(*owner)};
}

// One service attempt: ConnectProfile while waiting for the profile's connection request. A
// successful ConnectProfile keeps the wait going; the first accepted socket ends it.
rt::Task<std::expected<dbus::OwnedFd, std::string>> connect_profile_and_accept(
    dbus::Connection& bus, const std::string& device_path, const std::string& uuid,
    rt::mpsc::UnboundedSender<AttemptEvent> to_self, rt::mpsc::Receiver<AttemptEvent>& events) {
    auto call = dbus::Message::method_call(bluez::service, device_path, bluez::device_interface,
                                           "ConnectProfile");
    call << Value(uuid);
    // The answer comes back through to_self on the same channel as the profile handler's events,
    // so the loop below reacts to whichever arrives first.
    auto pending = bus.call_async(std::move(call), connect_profile_call_timeout,
                                  [tx = std::move(to_self)](dbus::Result<dbus::Message> r) mutable {
                                      std::optional<std::string> error;
                                      if (!r) error = r.error().text();
                                      (void)tx.send(ConnectProfileAnswered{std::move(error)});
                                  });
    // A call still outstanding when the attempt ends (time limit, success) is abandoned.
    rt::ScopeGuard abandon([&pending] { pending->abandon(); });
    // A successful ConnectProfile only continues the loop. An error answer, an AcceptFailed or a
    // closed channel ends the attempt with text, and Accepted ends it with the socket. For
    // example, an SPP error X becomes "ConnectProfile 00001101-…: X".
    for (;;) {
        auto event = co_await events.recv();
        if (!event) co_return std::unexpected(std::string("profile handle closed"));
        if (auto* answered = std::get_if<ConnectProfileAnswered>(&*event)) {
            if (answered->error)
                co_return std::unexpected("ConnectProfile " + uuid + ": " + *answered->error);
            continue;
        }
        if (auto* failed = std::get_if<AcceptFailed>(&*event))
            co_return std::unexpected(std::move(failed->text));
        co_return std::move(std::get<Accepted>(*event).socket);
    }
}

// The reader task: one block per read, waiting while the queue is full.
rt::Task<void> read_loop(asio::posix::stream_descriptor socket, rt::mpsc::Sender<Bytes> out) {
    // One fixed buffer is reused; each read copies only its n bytes into a new block of at most
    // read_block bytes.
    std::array<std::uint8_t, read_block> buffer{};
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer),
                                                       asio::as_tuple(asio::use_awaitable));
        // An error or a zero-byte read ends the task, and the sender goes with it.
        if (ec || n == 0) co_return;
        Bytes block(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        // Waits while inbound_capacity blocks are queued, so a slow consumer pauses reading. A
        // failed send ends the task.
        auto sent = co_await out.send(std::move(block));
        if (!sent) co_return;
    }
}

}  // namespace

rt::Task<Result<std::pair<std::shared_ptr<LinuxRfcommTransport>, Inbound>>>
LinuxRfcommTransport::connect(rt::Runtime& runtime, std::string device_id, RfcommOptions options) {
    auto addr = parse_addr(device_id);
    // A bad address fails here, before any bus work.
    if (!addr) co_return std::unexpected(addr.error());
    // The address is copied into the callable because prepare blocks on the bus in the blocking
    // pool.
    auto preparation = [a = *addr] { return prepare(a); };
    auto prepared = co_await runtime.spawn_blocking(preparation);
    if (!prepared) co_return std::unexpected(prepared.error());
    // Refers into prepared, which stays in this coroutine frame until the bus moves into the link
    // at the end.
    auto& bus = *prepared->bus;

    std::string last_error = "no RFCOMM service accepted a connection";
    std::unique_ptr<ProfileRegistration> profile;
    std::optional<dbus::OwnedFd> socket;
    // Each service gets a fresh channel, registration and time limit; the loop stops at the first
    // socket.
    for (std::string uuid : {spp_uuid, gaia_uuid}) {
        auto [tx, rx] = rt::mpsc::unbounded_channel<AttemptEvent>();
        // Callables and tasks are named before they are awaited: g++ 12 may destroy a temporary
        // of a co_await expression twice.
        auto registration = [&bus, &uuid, &prepared, tx]() mutable {
            // The captures by reference hold because the coroutine awaits the blocking task before
            // the loop moves on.
            return ProfileRegistration::make(bus, uuid, prepared->owner, prepared->device_path,
                                             std::move(tx));
        };
        auto reg = co_await runtime.spawn_blocking(std::move(registration));
        if (!reg) {
            // Only the latest failure's text is kept, so a failed GAIA attempt replaces the SPP
            // text in the final error.
            last_error = "register_profile " + uuid + ": " + reg.error();
            continue;
        }
        auto attempt = connect_profile_and_accept(bus, prepared->device_path, uuid, tx, rx);
        // An empty outcome means attempt_timeout (12 s by default) ran out; an error inside it is
        // the attempt's own failure.
        auto outcome = co_await rt::timeout(options.attempt_timeout, std::move(attempt));
        if (!outcome) {
            last_error = "ConnectProfile " + uuid + ": timed out";
        } else if (!*outcome) {
            last_error = std::move(outcome->error());
        } else {
            // Only a successful attempt keeps its registration, moved into the link. Failed ones
            // are destroyed at the end of their iteration, withdrawing their profile.
            socket.emplace(std::move(**outcome));
            profile = std::move(*reg);
            break;
        }
        // The registration goes now, before the next service is tried.
    }
    // With both services failed, the text names the last one, for example "…: ConnectProfile
    // 00001107-…: timed out".
    if (!socket)
        co_return std::unexpected(TransportError::connect_failed(
            "RFCOMM connect failed (SPP + GAIA-legacy): " + last_error));

    // The write half is a second descriptor of the same socket; the socket closes when both go.
    int write_fd = ::fcntl(socket->get(), F_DUPFD_CLOEXEC, 0);
    // On this failure, socket still owns the descriptor and closes it when the coroutine returns,
    // and profile is released too.
    if (write_fd < 0)
        co_return std::unexpected(TransportError::connect_failed("accept: " + os_error(errno)));
    auto ex = runtime.executor();
    // release passes the original descriptor to the read half, which closes it from then on.
    asio::posix::stream_descriptor read_half(ex, socket->release());
    std::shared_ptr<LinuxRfcommTransport> link(new LinuxRfcommTransport());
    // disconnect empties this optional under the mutex, and later sends report that as a closed
    // transport.
    link->writer_ = std::make_shared<Writer>(std::optional<asio::posix::stream_descriptor>(
        asio::posix::stream_descriptor(ex, write_fd)));
    auto [out, inbound] = rt::mpsc::channel<Bytes>(inbound_capacity);
    // The handle is kept so that disconnect and the destructor can abort the reader.
    link->reader_ = runtime.spawn(read_loop(std::move(read_half), std::move(out)));
    link->profile_ = std::move(profile);
    link->bus_ = std::move(prepared->bus);
    co_return std::pair{std::move(link), std::move(inbound)};
}

LinuxRfcommTransport::~LinuxRfcommTransport() {
    // Only the reader is stopped explicitly. The members then go in the reverse of their declared
    // order, so the bus is closed last.
    reader_.abort();
}

rt::Task<Result<>> LinuxRfcommTransport::send(std::span<const std::uint8_t> frame) {
    // The local shared_ptr keeps the mutex and write descriptor alive even if the transport is
    // destroyed mid-write.
    auto writer = writer_;  // the link may be released by another holder while this waits
    // Holding the lock across the whole async_write keeps concurrent frames from interleaving.
    auto guard = co_await writer->lock();
    // An empty half means disconnect already ran.
    if (!*guard) co_return std::unexpected(TransportError::disconnected("transport closed"));
    auto [ec, n] = co_await asio::async_write(**guard, asio::buffer(frame.data(), frame.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(TransportError::send_failed(ec.message()));
    if (n != frame.size())
        co_return std::unexpected(TransportError::send_failed("failed to write whole buffer"));
    co_return Result<>{};
}

rt::Task<Result<>> LinuxRfcommTransport::disconnect() {
    auto writer = writer_;
    auto guard = co_await writer->lock();
    // exchange empties the half under the lock, so a second disconnect finds nothing and only
    // aborts the reader again.
    if (auto half = std::exchange(*guard, std::nullopt)) {
        ::shutdown(half->native_handle(), SHUT_WR);
        boost::system::error_code ignored;
        half->close(ignored);
    }
    // The lock is released before the reader is aborted, so waiting senders can go on and report
    // the closed transport.
    guard.unlock();
    reader_.abort();
    co_return Result<>{};
}

rt::Task<Result<Link>> connect_rfcomm(rt::Runtime& runtime, std::string device_id,
                                      RfcommOptions options) {
    auto opened = co_await LinuxRfcommTransport::connect(runtime, std::move(device_id), options);
    if (!opened) co_return std::unexpected(opened.error());
    // The concrete transport converts to the shared Transport held by Link.
    co_return Link{std::move(opened->first), std::move(opened->second)};
}

rt::Task<Result<Link>> RfcommConnector::connect(std::string device_id, bool /*post_reboot*/) {
    // post_reboot is ignored; every call opens a fresh link with the connector's options.
    return connect_rfcomm(runtime_, std::move(device_id), options_);
}

}  // namespace tovra_app_lib::transport
