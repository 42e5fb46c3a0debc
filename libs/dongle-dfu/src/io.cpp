/*
 * Link owns one HID upgrade link and moves it between three slot states: empty, ready, or lent to
 * a read task spawned on the runtime. Each HID call (open, recv, user operations, the disconnect
 * on close) runs on the blocking pool, and an exception there becomes an Io error and drops the
 * link. call(), close() and release() reclaim the link through take(), which joins an in-flight
 * read and keeps its report or error in stash_. next_report() returns that stash before it reads
 * again.
 */
#include "tovra/dongle_dfu/io.hpp"

#include "tovra/dongle_dfu/frame.hpp"

namespace tovra::dongle_dfu::io {

namespace {

// Upper bound on zero-wait reads in discard_stale(), so a dongle that keeps sending cannot hold
// the drain forever.
constexpr int STALE_READS = 32;

using CallResult = std::expected<void, LinkError>;

// Result of an operation run on the blocking pool, with the link handed back so call() can restore
// it to the slot.
struct CallOutcome {
    std::unique_ptr<UpgradeLink> link;  // null: the call threw and the link is lost
    CallResult result;
};

}  // namespace

// The error each blocking task reports when its HID call threw; next_report() also returns it when
// a read task could not be joined or lost the link.
LinkError task_failed() {
    return LinkError::io("HID call panicked");
}

Link::Link(rt::Runtime& runtime, std::shared_ptr<LinkOpener> opener, DeviceId id,
           LinkTimings timings)
    : runtime_(&runtime), opener_(std::move(opener)), id_(id), timings_(timings) {}

Link::Link(Link&&) noexcept = default;
Link::~Link() = default;

bool Link::is_busy() const {
    return std::holds_alternative<Busy>(slot_);
}

bool Link::read_finished() const {
    const auto* busy = std::get_if<Busy>(&slot_);
    return busy && busy->is_finished();
}

// Makes result the next value next_report() returns, replacing anything already stashed; a take()
// that joins a read replaces it again.
void Link::put_back(ReadResult result) {
    stash_ = std::move(result);
}

void Link::start_read(std::unique_ptr<UpgradeLink> link) {
    // HID code that throws loses the link: the exception stops at the pool's boundary.
    auto read = [link = std::move(link), slice = timings_.read_slice]() mutable -> ReadOutcome {
        try {
            auto r = link->recv(slice);
            return ReadOutcome{std::move(link), std::move(r)};
        } catch (...) {
            return ReadOutcome{nullptr, std::unexpected(task_failed())};
        }
    };
    // A task of its own, so the read outlives a caller that stops waiting for it.
    slot_ = runtime_->spawn(runtime_->spawn_blocking(std::move(read)));
}

// Drops any held link first, without a disconnect, then opens by id on the blocking pool; on
// failure the slot stays empty.
rt::Task<std::expected<void, LinkError>> Link::open() {
    co_await release();
    // Named, not a temporary in the co_await: g++ 12 destroys a capturing lambda temporary
    // passed to a coroutine twice.
    auto opening = [opener = opener_,
                    id = id_]() -> std::expected<std::unique_ptr<UpgradeLink>, LinkError> {
        try {
            return opener->open(id);
        } catch (...) {
            return std::unexpected(task_failed());
        }
    };
    auto opened = co_await runtime_->spawn_blocking(std::move(opening));
    if (!opened) {
        co_return std::unexpected(opened.error());
    }
    slot_ = std::move(*opened);
    co_return std::expected<void, LinkError>();
}

rt::Task<std::unique_ptr<UpgradeLink>> Link::take() {
    if (auto* ready = std::get_if<std::unique_ptr<UpgradeLink>>(&slot_)) {
        auto link = std::move(*ready);
        slot_ = std::monostate{};
        co_return link;
    }
    // A read in flight is joined rather than abandoned, because the read task holds the link. Its
    // outcome is kept for next_report(): an error or a report is stashed, an empty slice clears
    // the stash. A failed join or a read that threw leaves the slot empty and returns null.
    if (auto* busy = std::get_if<Busy>(&slot_)) {
        auto joined = co_await busy->join();
        slot_ = std::monostate{};
        if (!joined || !joined->link) {
            co_return nullptr;
        }
        if (!joined->result) {
            stash_ = std::unexpected(std::move(joined->result.error()));
        } else if (*joined->result) {
            stash_ = std::move(**joined->result);
        } else {
            stash_.reset();
        }
        co_return std::move(joined->link);
    }
    co_return nullptr;
}

rt::Task<void> Link::close() {
    auto link = co_await take();
    if (link) {
        // The disconnect and the link's destruction both run on the blocking pool; a throwing send
        // is ignored so the link is still dropped.
        auto send = [link = std::move(link)]() mutable {
            try {
                (void)link->send_command(disconnect_command());
            } catch (...) {
            }
            link.reset();
        };
        co_await runtime_->spawn_blocking(std::move(send));
    }
    stash_.reset();
}

rt::Task<void> Link::release() {
    auto link = co_await take();
    link.reset();
    stash_.reset();
}

rt::Task<std::expected<void, LinkError>> Link::call(Operation operation) {
    auto link = co_await take();
    if (!link) {
        co_return std::unexpected(LinkError::disconnected());
    }
    auto run = [link = std::move(link), op = std::move(operation)]() mutable -> CallOutcome {
        try {
            auto r = op(*link);
            return CallOutcome{std::move(link), std::move(r)};
        } catch (...) {
            return CallOutcome{nullptr, std::unexpected(task_failed())};
        }
    };
    // An operation that threw loses the link: the slot stays empty, so later calls report
    // Disconnected until open() runs again.
    CallOutcome out = co_await runtime_->spawn_blocking(std::move(run));
    if (out.link) {
        slot_ = std::move(out.link);
    }
    co_return std::move(out.result);
}

// Reads with zero timeout until one comes back empty or STALE_READS reads are done. The stash is
// cleared afterwards, so a report an in-flight read had produced is discarded too.
rt::Task<std::expected<void, LinkError>> Link::discard_stale() {
    Operation drain = [](UpgradeLink& link) -> std::expected<void, LinkError> {
        for (int i = 0; i < STALE_READS; ++i) {
            auto got = link.recv(std::chrono::milliseconds(0));
            if (!got) {
                return std::unexpected(std::move(got.error()));
            }
            if (!*got) {
                break;
            }
        }
        return {};
    };
    auto r = co_await call(std::move(drain));
    stash_.reset();
    co_return r;
}

rt::Task<Link::ReadResult> Link::next_report() {
    for (;;) {
        if (stash_) {
            ReadResult r = std::move(*stash_);
            stash_.reset();
            co_return r;
        }
        if (is_empty()) {
            // Nothing will ever arrive; only the caller's other wake-ups end this wait.
            rt::Notify never;
            co_await never.notified();
            continue;
        }
        // After this the slot holds a read task: either one just started or one a caller stopped
        // waiting for earlier, whose result is reused instead of starting a second read.
        if (auto* ready = std::get_if<std::unique_ptr<UpgradeLink>>(&slot_)) {
            start_read(std::move(*ready));
        }
        auto joined = co_await std::get<Busy>(slot_).join();
        slot_ = std::monostate{};
        if (!joined || !joined->link) {
            co_return std::unexpected(task_failed());
        }
        slot_ = std::move(joined->link);
        if (!joined->result) {
            co_return std::unexpected(std::move(joined->result.error()));
        }
        if (*joined->result) {
            co_return std::move(**joined->result);
        }
        // An empty slice has put the link back in the slot; after read_pause the loop starts a
        // fresh read.
        co_await rt::sleep(timings_.read_pause);
    }
}

}  // namespace tovra::dongle_dfu::io
