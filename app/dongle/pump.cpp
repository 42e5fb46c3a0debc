#include "dongle/pump.hpp"

#include <pthread.h>

#include <exception>
#include <optional>
#include <system_error>

#include "tovra/log/log.hpp"
#include "tovra/runtime/runtime.hpp"

namespace tovra_app_lib::dongle {

namespace rt = tovra::rt;

namespace {

constexpr std::string_view pump_log = "tovra_app_lib::dongle::pump";

struct Loop {
    std::unique_ptr<tovra::dongle_hid::ReportLink> link;
    rt::mpsc::Receiver<Write> writes;
    std::shared_ptr<std::atomic<bool>> stop;
    rt::mpsc::UnboundedSender<Inbound> inbound;
    std::chrono::milliseconds read_timeout;

    // The collection is closed before the inbound channel: whoever sees the channel end may
    // open the collection again at once.
    void finish() {
        link.reset();
        writes = {};
        inbound = {};
    }

    // Writes everything queued; false when the pump must end (a failed write, or the Pump gone).
    bool drain_writes() {
        while (true) {
            auto next = writes.try_recv();
            if (!next) {
                return next.error() == rt::mpsc::TryRecvError::Empty;
            }
            auto result = link->write(next->report);
            // A writer that stopped waiting is no failure of the link.
            (void)std::move(next->reply).send(result);
            if (!result) {
                (void)inbound.send(std::unexpected(result.error()));
                return false;
            }
        }
    }

    void run() {
        while (!stop->load()) {
            if (!drain_writes()) {
                return;
            }
            auto read = link->read(read_timeout);
            if (!read) {
                (void)inbound.send(std::unexpected(read.error()));
                return;
            }
            if (*read && !inbound.send(std::move(**read))) {
                return;
            }
        }
    }
};

rt::Task<WriteResult> await_reply(std::optional<rt::oneshot::Receiver<WriteResult>> reply) {
    if (!reply) {
        co_return std::unexpected(LinkError::disconnected());
    }
    auto result = co_await reply->recv();
    if (!result) {
        // The thread ended before it came to this write.
        co_return std::unexpected(LinkError::disconnected());
    }
    co_return std::move(*result);
}

}  // namespace

std::expected<std::pair<Pump, rt::mpsc::Receiver<Inbound>>, std::string> Pump::start(
    std::unique_ptr<tovra::dongle_hid::ReportLink> link, const std::string& name,
    PumpOptions options) {
    auto [writes_tx, writes_rx] = rt::mpsc::unbounded_channel<Write>();
    auto [inbound_tx, inbound_rx] = rt::mpsc::unbounded_channel<Inbound>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto thread_name = "dongle-" + name;
    // The kernel keeps 15 characters of a thread's name.
    thread_name.resize(std::min<std::size_t>(thread_name.size(), 15));
    std::thread thread;
    try {
        thread = std::thread([loop = Loop{std::move(link), std::move(writes_rx), stop,
                                          std::move(inbound_tx), options.read_timeout},
                              thread_name]() mutable {
            pthread_setname_np(pthread_self(), thread_name.c_str());
            try {
                loop.run();
            } catch (const std::exception& e) {
                tovra::log::error(pump_log, "report pump failed",
                                  {{"pump", thread_name}, {"error", e.what()}});
                (void)loop.inbound.send(
                    std::unexpected(LinkError::io(std::string("report pump failed: ") + e.what())));
            }
            loop.finish();
        });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    return std::pair{Pump(std::move(writes_tx), std::move(stop), std::move(thread)),
                     std::move(inbound_rx)};
}

Pump& Pump::operator=(Pump&& other) noexcept {
    if (this != &other) {
        halt();
        writes_ = std::move(other.writes_);
        stop_ = std::move(other.stop_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

Pump::~Pump() {
    halt();
}

void Pump::stop() && {
    halt();
}

void Pump::halt() {
    if (stop_) {
        stop_->store(true);
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    writes_ = {};
    stop_.reset();
}

rt::Task<WriteResult> Pump::queue(Report report) {
    auto [tx, rx] = rt::oneshot::channel<WriteResult>();
    std::optional<rt::oneshot::Receiver<WriteResult>> reply;
    if (writes_.valid() && writes_.send(Write{std::move(report), std::move(tx)})) {
        reply.emplace(std::move(rx));
    }
    return await_reply(std::move(reply));
}

rt::Task<void> release(rt::Runtime& runtime, Pump pump) {
    // Held by reference count: if this task is aborted, the pool still joins the thread. The job
    // is a local because g++ 12 mishandles a capturing temporary inside a co_await expression.
    auto owned = std::make_shared<Pump>(std::move(pump));
    auto job = [owned] { std::move(*owned).stop(); };
    co_await runtime.spawn_blocking(std::move(job));
}

}  // namespace tovra_app_lib::dongle
