/*
 * Gives the session tests a real transport over an AF_UNIX socketpair. socket_link wraps one end
 * in SocketTransport, whose constructor spawns a read loop that feeds received chunks into a
 * bounded channel; sends take an async mutex around the write side, so frames go out one at a
 * time. SimConnector::connect asks the simulated device whether to hang or refuse, then opens a
 * socketpair, attaches one end to the device and returns a link on the other. The shared writing
 * and alive counters let tests see a send stuck inside a socket write and count the links not yet
 * destroyed. Rig binds a runtime, a device and a connector, and starts sessions over a first link.
 */
#include "session_rig.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "tovra/test_support/wait.hpp"

namespace tovra_app_lib::session::testing {

namespace asio = boost::asio;

namespace {

// Raises the shared count while a send is inside its socket write. The destructor lowers it even
// when the coroutine is destroyed mid-write, so send_stuck never sees a count left behind by a
// cancelled send.
struct WritingMark {
    explicit WritingMark(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) { ++*count; }
    ~WritingMark() { --*count; }
    // Not copyable, so each mark lowers the count exactly once.
    WritingMark(const WritingMark&) = delete;
    WritingMark& operator=(const WritingMark&) = delete;
    std::shared_ptr<std::atomic<int>> count;
};

// One stream socket end as a session transport. Reads and writes go through separate
// stream_descriptors, and the destructor or disconnect shuts the socket down to end the read loop.
class SocketTransport final : public transport::Transport {
  public:
    SocketTransport(rt::Runtime& runtime, int fd, transport::Inbound& inbound_out,
                    rt::Duration disconnect_delay, std::shared_ptr<std::atomic<int>> writing,
                    std::shared_ptr<std::atomic<int>> alive)
        : fd_(fd),
          disconnect_delay_(disconnect_delay),
          writing_(std::move(writing)),
          alive_(std::move(alive)) {
        // Paired with the decrement in the destructor, so alive counts transports that have been
        // built and not yet destroyed.
        ++*alive_;
        // Capacity 64: when the consumer falls behind, the read loop waits on send and stops
        // reading the socket.
        auto [tx, rx] = rt::mpsc::channel<transport::Bytes>(64);
        inbound_out = std::move(rx);
        auto reader =
            std::make_shared<asio::posix::stream_descriptor>(runtime.executor(), ::dup(fd));
        writer_ = std::make_shared<Writer>(asio::posix::stream_descriptor(runtime.executor(), fd));
        // The handle is kept so the destructor and disconnect can abort the read loop.
        reader_ = runtime.spawn(read_loop(std::move(reader), std::move(tx)));
    }
    ~SocketTransport() override {
        ::shutdown(fd_, SHUT_RDWR);
        // Aborting the read loop after the shutdown ensures the loop ends even if a read is
        // pending.
        reader_.abort();
        --*alive_;
    }

    rt::Task<transport::Result<>> send(std::span<const std::uint8_t> frame) override {
        auto writer = writer_;  // the transport may go away while this send waits or writes
        // The lock is held across the whole async_write, so two frames never interleave on the
        // stream.
        auto guard = co_await writer->lock();
        // With no descriptor held, the send fails as "link closed" without touching the socket.
        if (!*guard) {
            co_return std::unexpected(transport::TransportError::send_failed("link closed"));
        }
        WritingMark mark(writing_);  // also taken back when the send is cancelled mid-write
        // as_tuple makes a socket error come back as a value instead of an exception, so it
        // becomes a send_failed result.
        auto written = co_await asio::async_write(**guard, asio::buffer(frame.data(), frame.size()),
                                                  asio::as_tuple(asio::use_awaitable));
        if (std::get<0>(written)) {
            co_return std::unexpected(
                transport::TransportError::send_failed(std::get<0>(written).message()));
        }
        co_return transport::Result<>();
    }

    rt::Task<transport::Result<>> disconnect() override {
        // A positive delay makes disconnect take that long before the socket goes down; zero skips
        // the sleep.
        if (disconnect_delay_ > rt::Duration::zero()) {
            co_await rt::sleep(disconnect_delay_);
        }
        ::shutdown(fd_, SHUT_RDWR);
        // After the shutdown the read loop sees an error or end of stream, and the abort covers a
        // loop that has not woken yet.
        reader_.abort();
        co_return transport::Result<>();
    }

  private:
    using Writer = rt::AsyncMutex<std::optional<asio::posix::stream_descriptor>>;

    static rt::Task<void> read_loop(std::shared_ptr<asio::posix::stream_descriptor> in,
                                    rt::mpsc::Sender<transport::Bytes> tx) {
        // One 4096-byte buffer is reused for every read; each chunk is copied into its own Bytes
        // before it is sent on.
        std::vector<std::uint8_t> buf(4096);
        for (;;) {
            auto got = co_await in->async_read_some(asio::buffer(buf),
                                                    asio::as_tuple(asio::use_awaitable));
            auto n = std::get<1>(got);
            // An error or a zero-byte read (the peer closed) ends the loop, and the channel's
            // sender goes with it.
            if (std::get<0>(got) || n == 0) {
                co_return;
            }
            transport::Bytes chunk(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            // A failed send means the receiving side is gone, so there is nobody left to read for.
            if (!co_await tx.send(std::move(chunk))) {
                co_return;
            }
        }
    }

    // The host end of the socket. The writer's descriptor owns it, and shutdown is applied to it
    // directly.
    int fd_;
    rt::Duration disconnect_delay_;
    std::shared_ptr<Writer> writer_;
    std::shared_ptr<std::atomic<int>> writing_;
    std::shared_ptr<std::atomic<int>> alive_;
    rt::JoinHandle<void> reader_;
};

}  // namespace

transport::Link socket_link(rt::Runtime& runtime, int fd, rt::Duration disconnect_delay,
                            std::shared_ptr<std::atomic<int>> writing,
                            std::shared_ptr<std::atomic<int>> alive) {
    // Missing counters are replaced with private ones, so the transport always has counters to
    // update.
    if (!writing) {
        writing = std::make_shared<std::atomic<int>>(0);
    }
    if (!alive) {
        alive = std::make_shared<std::atomic<int>>(0);
    }
    transport::Link link;
    // The constructor fills link.inbound through its out parameter, so the link is complete once
    // the transport exists.
    link.transport = std::make_shared<SocketTransport>(runtime, fd, link.inbound, disconnect_delay,
                                                       std::move(writing), std::move(alive));
    return link;
}

bool SimConnector::send_stuck() const {
    // No send is inside a write, so nothing can be stuck.
    if (writing_->load() == 0) {
        return false;
    }
    // The kernel takes no more bytes once the queue holds the buffer's size; the headset side
    // reads nothing while stalled, so the write in progress cannot finish.
    int fd = host_fd_.load();
    // If either ioctl or getsockopt fails, the answer is false.
    int queued = 0;
    int limit = 0;
    socklen_t len = sizeof limit;
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 &&
           ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &limit, &len) == 0 && queued >= limit;
}

// The device id is ignored; every connect goes to the one simulated device.
rt::Task<transport::Result<transport::Link>> SimConnector::connect(std::string, bool post_reboot) {
    // Every call is recorded, including those that hang or fail below.
    device_->note_connect_attempt();
    if (post_reboot) {
        ++post_reboot_;
    }
    if (device_->connect_hangs()) {
        // A hanging connect sleeps for an hour, so in practice only the session's own timeout or
        // the runtime's shutdown ends it.
        co_await rt::sleep(std::chrono::hours(1));
    }
    // An unreachable device fails the connect before any socket is made.
    if (!device_->reachable()) {
        co_return std::unexpected(transport::TransportError::connect_failed("host is down"));
    }
    int fds[2];
    // SOCK_CLOEXEC keeps the test's descriptors out of any child process.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        co_return std::unexpected(transport::TransportError::connect_failed("socketpair failed"));
    }
    // The device side takes fds[1]. host_fd_ records fds[0] so send_stuck inspects the latest
    // link.
    device_->attach(fds[1]);
    host_fd_ = fds[0];
    // The disconnect delay is read at connect time, so set_disconnect_delay applies only to links
    // made afterwards.
    co_return socket_link(runtime_, fds[0], rt::Duration(disconnect_delay_ns_.load()), writing_,
                          alive_);
}

// keepalive_interval and link_drop_window stay at 60 s, far above the other values, so a keepalive
// comes only when a test lowers the interval.
SessionConfig fast_config() {
    SessionConfig c;
    c.request_timeout = 1s;
    c.api_version_timeout = 300ms;
    c.probe_timeout = 300ms;
    c.write_timeout = 500ms;
    c.disconnect_timeout = 200ms;
    c.keepalive_interval = 60s;
    c.live_poll_interval = 100ms;
    c.reconnect_budget = 2s;
    c.reconnect_pause = 50ms;
    c.lease_drain_timeout = 300ms;
    c.reboot_grace = 200ms;
    c.reboot_budget = 3s;
    c.reboot_retry_pause = 100ms;
    c.link_drop_window = 60s;
    c.expected_drop_grace = 300ms;
    return c;
}

Rig::Rig(sim::Profile profile)
    : device(std::make_shared<sim::Device>(std::move(profile))),
      connector(std::make_shared<SimConnector>(runtime, device)) {
    // The function-local static runs this set-up once per process, however many Rigs the tests
    // build.
    static bool installed = [] {
        std::signal(SIGPIPE, SIG_IGN);  // a write to a link the headset closed fails instead
        tovra::log::Options o;
        o.filter = *tovra::log::Filter::parse("tovra_app_lib=debug");
        // Log records are always captured; they are also printed to the console only when
        // SESSION_TEST_LOG is set.
        o.console = std::getenv("SESSION_TEST_LOG") != nullptr;
        (void)tovra::log::install(std::move(o));
        return true;
    }();
    (void)installed;
}

Rig::~Rig() {
    // The runtime stops first, ending every session task, then the simulated device stops.
    runtime.shutdown();
    device->stop();
}

SessionHandle Rig::spawn(SessionConfig config, std::string device_id) {
    // The first link is opened synchronously, as a connect that is not post-reboot. **link assumes
    // that connect succeeded.
    auto link = runtime.block_on(connector->connect(device_id, false));
    // Each spawned session takes the next id from the shared counter.
    auto id = NEXT_SESSION_ID.fetch_add(1);
    return spawn_session(runtime, id, device_id, device->profile().bt_name, std::move(**link),
                         connector, config);
}

bool Rig::wait_for(const SessionHandle& h, const std::function<bool(const SessionStatus&)>& pred,
                   rt::Duration limit) const {
    // Polls the latest status with wait_until until pred holds or limit passes, and returns which
    // happened.
    return tovra::test_support::wait_until([&] { return pred(h.status.borrow()); }, limit);
}

bool Rig::wait_status(const SessionHandle& h, SessionStatus::Kind kind, rt::Duration limit) const {
    return wait_for(
        h, [kind](const SessionStatus& s) { return s.is(kind); }, limit);
}

std::vector<std::string> Rig::status_trail() const {
    std::vector<std::string> out;
    for (const auto& r : log.matching("session status", log_target)) {
        // A record without a status field shows up as an empty string, so the trail keeps one
        // entry per record.
        out.push_back(r.field("status").value_or(""));
    }
    return out;
}

void Rig::close(SessionHandle h, rt::Duration timeout) {
    // Blocks until the handle's close finishes or its timeout ends it.
    runtime.block_on(std::move(h).close(timeout));
}

}  // namespace tovra_app_lib::session::testing
