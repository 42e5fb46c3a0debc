#include "tovra/dongle_sim/tunnel.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace tovra::dongle_sim {

namespace {

constexpr std::uint8_t KIND_CONTROL = 1;
constexpr std::uint8_t KIND_DATA = 2;
constexpr std::uint8_t TUNNEL_KIND_EVENT = 3;

constexpr std::uint8_t FLAG_FIRST = 1;
constexpr std::uint8_t FLAG_LAST = 2;
constexpr std::size_t FRAGMENT = 41;

constexpr std::uint8_t STATUS = 3;
constexpr std::uint8_t OPEN = 1;
constexpr std::uint8_t CLOSE = 2;
constexpr std::uint8_t BEGIN = 4;
constexpr std::uint8_t END = 5;
constexpr std::uint8_t HEARTBEAT = 6;

}  // namespace

struct TunnelDongle::State {
    // A host write may still be on its way in through the simulator's responder: the headset's
    // end closes only with the last holder.
    ~State() {
        if (headset_fd >= 0) {
            ::close(headset_fd);
        }
    }

    Simulator* simulator = nullptr;
    int dongle = 0;

    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;

    std::uint32_t boot_first = 0x11111111;
    std::uint32_t boot_second = 0x22222222;
    wire::CorePage core{.caps = 0x000F, .open_ticket = 0x77};
    wire::TxPage tx;
    wire::LeasePage lease;
    wire::TargetPage target;
    std::map<std::uint8_t, std::pair<Bytes, bool>> raw_pages;
    std::map<std::uint8_t, std::uint8_t> page_status;

    int hold = 0;
    std::map<std::uint32_t, std::vector<Bytes>> held;
    std::chrono::milliseconds delay{0};
    std::deque<std::pair<std::chrono::steady_clock::time_point, Bytes>> late;

    std::uint8_t open_result = 0;
    std::optional<std::uint32_t> open_ticket;  // none: the OPEN's own
    bool open_link_up = true;
    std::deque<OpenAnswer> opens;
    LinkUpSetup up;
    bool tx_auto = true;  // the TX page follows the session until the test sets one

    // The session the headset is reached through.
    struct Open {
        std::uint32_t ticket = 0;
        Bytes message;
        std::uint32_t message_first = 0;
        std::uint32_t expected = 1;  // the next host fragment's counter
        std::uint32_t out = 1;       // the next DATA counter to the host
        std::uint32_t accepted = 0;
        std::uint16_t accepted_length = 0;
        std::uint32_t grant_end = 0;
        std::uint32_t revision = 0;
    };
    std::optional<Open> session;
    int headset_fd = -1;
    Accept accept = Accept::OnTime;
    std::chrono::milliseconds accept_late{0};
    std::vector<Bytes> messages;
    std::uint64_t delivered = 0;
    std::uint32_t rate = 0;
    std::chrono::steady_clock::time_point rate_origin{};
    std::chrono::steady_clock::time_point in_slot{};
    std::chrono::steady_clock::time_point out_slot{};
    std::deque<BeginAnswer> begins;
    std::uint8_t end_result = 0;
    std::uint8_t heartbeat_result = 0;

    std::vector<TunnelSeen> seen;
    std::map<std::uint32_t, std::size_t> ends;
    std::map<std::uint32_t, std::size_t> heartbeats;

    std::uint64_t boot_pair() const {
        return static_cast<std::uint64_t>(boot_second) << 32 | boot_first;
    }

    Bytes frame(std::uint8_t kind, std::uint8_t stream, std::uint32_t counter, std::uint32_t ticket,
                Bytes payload) const {
        return wire::tunnel_frame(wire::TunnelFrame{.report_id = 0x24,
                                                    .kind = kind,
                                                    .stream = stream,
                                                    .counter = counter,
                                                    .boot_first = boot_first,
                                                    .boot_second = boot_second,
                                                    .ticket = ticket,
                                                    .payload = std::move(payload)});
    }

    Bytes page(const wire::TunnelRequest& r) {
        if (auto s = page_status.find(r.page); s != page_status.end() && s->second != 0) {
            return wire::status_refusal(s->second, r.nonce, r.page);
        }
        if (auto raw = raw_pages.find(r.page); raw != raw_pages.end()) {
            auto bytes = raw->second.first;
            if (raw->second.second && bytes.size() >= 10) {
                for (std::size_t i = 0; i < 8; ++i) {
                    bytes[2 + i] = static_cast<std::uint8_t>(r.nonce >> (8 * i));
                }
            }
            return bytes;
        }
        switch (r.page) {
            case 0: {
                auto p = core;
                p.nonce = r.nonce;
                return wire::core_page(p);
            }
            case 1: {
                auto p = tx;
                if (tx_auto && session) {
                    p = wire::TxPage{.revision = session->revision,
                                     .next_counter = session->expected,
                                     .grant_end = session->grant_end};
                    if (session->accepted != 0) {
                        p.accepted = std::pair{session->accepted, session->accepted_length};
                    }
                }
                p.nonce = r.nonce;
                return wire::tx_page(p);
            }
            case 3: {
                auto p = lease;
                p.nonce = r.nonce;
                return wire::lease_page(p);
            }
            case 4: {
                auto p = target;
                p.nonce = r.nonce;
                return wire::target_page(p);
            }
            default:
                return wire::status_refusal(1, r.nonce, r.page);
        }
    }

    // The reports that answer one request; under the lock.
    std::vector<Bytes> answer(const wire::TunnelFrame& f, const wire::TunnelRequest& r) {
        std::vector<Bytes> out;
        auto control = [&](Bytes payload) {
            out.push_back(frame(KIND_CONTROL, 0, f.counter, f.ticket, std::move(payload)));
        };
        switch (r.code) {
            case OPEN: {
                OpenAnswer a{open_result, open_ticket, open_link_up};
                if (!opens.empty()) {
                    a = opens.front();
                    opens.pop_front();
                }
                const std::uint32_t ticket = a.ticket.value_or(f.ticket);
                control(wire::open_reply(a.result, r.nonce, ticket));
                if (a.result <= 1 && a.link_up && up.send) {
                    out.push_back(frame(TUNNEL_KIND_EVENT, 1, 1, up.ticket.value_or(ticket),
                                        wire::link_up({.request_id = f.counter,
                                                       .nonce = r.nonce,
                                                       .address = r.address,
                                                       .frame_limit = up.frame_limit,
                                                       .stream_param = up.stream_param,
                                                       .grant_end = up.grant_end})));
                    if (!up.ticket) {
                        session = Open{.ticket = ticket, .grant_end = up.grant_end};
                        // A ticket opens once: the next OPEN gets one of its own.
                        if (!a.ticket && core.open_ticket == ticket) {
                            ++core.open_ticket;
                        }
                        if (!a.ticket && target.ticket == ticket) {
                            ++target.ticket;
                        }
                    }
                }
                break;
            }
            case CLOSE:
                if (session && session->ticket == f.ticket) {
                    session.reset();
                }
                control(wire::reply(CLOSE, 0));
                break;
            case STATUS:
                control(page(r));
                break;
            case BEGIN: {
                BeginAnswer a;
                if (!begins.empty()) {
                    a = begins.front();
                    begins.pop_front();
                }
                control(wire::reply(BEGIN, a.result));
                if (a.lease_id) {
                    lease = wire::LeasePage{.state = 2, .lease_id = *a.lease_id, .holder = r.nonce};
                }
                if (a.result == 1 && a.completion) {
                    out.push_back(frame(
                        TUNNEL_KIND_EVENT, 1, 1, f.ticket == 0 ? 1 : f.ticket,
                        wire::control_complete({.request_id = f.counter,
                                                .nonce = a.completion->nonce.value_or(r.nonce),
                                                .result = a.completion->result,
                                                .lease_id = a.completion->lease_id,
                                                .lease_state = a.completion->lease_state})));
                }
                break;
            }
            case END:
                ++ends[r.lease];
                if (lease.state == 2 && lease.lease_id == r.lease) {
                    lease = wire::LeasePage{};
                }
                control(wire::reply(END, end_result));
                break;
            case HEARTBEAT:
                ++heartbeats[r.lease];
                control(wire::reply(HEARTBEAT, heartbeat_result));
                break;
            default:
                control(wire::reply(r.code, 0));
                break;
        }
        return out;
    }

    // The link moves one report per period, at fixed instants as an interrupt endpoint is
    // polled: a report takes the first instant at or after `ready` that the one before left free.
    // How late a thread wakes for its slot never shifts the later ones.
    std::chrono::steady_clock::time_point next_slot(std::chrono::steady_clock::time_point previous,
                                                    std::chrono::steady_clock::time_point ready) {
        const auto period = std::chrono::nanoseconds(1'000'000'000LL / rate);
        const auto since = ready - rate_origin;
        const auto ticks = (since + period - std::chrono::nanoseconds(1)) / period;
        return std::max(previous + period, rate_origin + ticks * period);
    }

    // Reports to the host, each in its own slot of the report rate; under the lock.
    void schedule(std::vector<Bytes> reports, std::chrono::steady_clock::time_point at) {
        for (auto& b : reports) {
            out_slot = next_slot(out_slot, at);
            late.emplace_back(out_slot, std::move(b));
        }
        std::stable_sort(late.begin(), late.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        wake.notify_all();
    }

    // Sends now, or in the report rate's slots; under the lock.
    std::vector<Bytes> outgoing(std::vector<Bytes> reports) {
        if (rate == 0 || reports.empty()) {
            return reports;
        }
        schedule(std::move(reports), std::chrono::steady_clock::now());
        return {};
    }

    // One host fragment of the open session: a last fragment completes the message, which goes
    // to the headset and is accepted. The message to write to the headset comes back through
    // `whole`. Under the lock.
    std::vector<Bytes> on_data(const wire::TunnelFrame& f, Bytes& whole) {
        if (!session || session->ticket != f.ticket || f.counter != session->expected) {
            return {};
        }
        auto& s = *session;
        s.expected = f.counter + 1;
        if ((f.flags & FLAG_FIRST) != 0) {
            s.message.clear();
            s.message_first = f.counter;
        }
        s.message.insert(s.message.end(), f.payload.begin(), f.payload.end());
        if ((f.flags & FLAG_LAST) == 0) {
            return {};
        }
        whole = std::exchange(s.message, {});
        messages.push_back(whole);
        delivered += whole.size();
        s.accepted = f.counter;
        s.accepted_length = static_cast<std::uint16_t>(whole.size());
        s.grant_end = f.counter + up.grant_end;
        ++s.revision;
        auto event = frame(TUNNEL_KIND_EVENT, 1, 1, s.ticket,
                           wire::tx_accepted({.first = s.message_first,
                                              .accepted = f.counter,
                                              .length = s.accepted_length,
                                              .grant_end = s.grant_end,
                                              .revision = s.revision}));
        switch (accept) {
            case Accept::OnTime:
                return outgoing({std::move(event)});
            case Accept::Late:
                late.emplace_back(std::chrono::steady_clock::now() + accept_late, std::move(event));
                std::stable_sort(late.begin(), late.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
                wake.notify_all();
                return {};
            case Accept::Withheld:
                return {};
        }
        return {};
    }

    // A host write waits for its slot of the report rate.
    void pace_in() {
        std::chrono::steady_clock::time_point slot;
        {
            std::lock_guard lock(mutex);
            if (rate == 0) {
                return;
            }
            in_slot = next_slot(in_slot, std::chrono::steady_clock::now());
            slot = in_slot;
        }
        std::this_thread::sleep_until(slot);
    }

    std::vector<Bytes> on_written(const Written& w) {
        pace_in();
        auto f = wire::read_tunnel_frame(w.bytes);
        if (!f) {
            return {};
        }
        if (f->kind == KIND_DATA) {
            Bytes whole;
            std::vector<Bytes> out;
            int fd = -1;
            {
                std::lock_guard lock(mutex);
                out = on_data(*f, whole);
                fd = headset_fd;
            }
            if (!whole.empty() && fd >= 0) {
                write_all(fd, whole);
            }
            return out;
        }
        if (f->kind != KIND_CONTROL) {
            return {};
        }
        auto r = wire::read_tunnel_request(f->payload);
        if (!r) {
            return {};
        }
        std::lock_guard lock(mutex);
        seen.push_back({*f, *r});
        auto out = answer(*f, *r);
        if (hold > 0) {
            --hold;
            held[f->counter] = std::move(out);
            return {};
        }
        if (delay.count() > 0) {
            const auto at = std::chrono::steady_clock::now() + delay;
            for (auto& b : out) {
                late.emplace_back(at, std::move(b));
            }
            wake.notify_all();
            return {};
        }
        return outgoing(std::move(out));
    }

    static void write_all(int fd, const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return;  // the headset went away; the host learns it from the missing answers
            }
            done += static_cast<std::size_t>(n);
        }
    }

    // The headset's bytes, as DATA of the open session.
    void run_headset(int fd) {
        std::vector<std::uint8_t> buffer(4096);
        while (true) {
            {
                std::lock_guard lock(mutex);
                if (stopping) {
                    return;
                }
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            const auto n = ::read(fd, buffer.data(), buffer.size());
            if (n <= 0) {
                return;
            }
            std::vector<Bytes> out;
            {
                std::lock_guard lock(mutex);
                if (!session) {
                    continue;  // nobody to carry them to
                }
                for (std::size_t at = 0; at < static_cast<std::size_t>(n); at += FRAGMENT) {
                    const auto len = std::min(FRAGMENT, static_cast<std::size_t>(n) - at);
                    out.push_back(
                        frame(KIND_DATA, 1, session->out++, session->ticket,
                              Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(at),
                                    buffer.begin() + static_cast<std::ptrdiff_t>(at + len))));
                }
                out = outgoing(std::move(out));
            }
            for (auto& b : out) {
                simulator->inject(dongle, Collection::Tunnel, std::move(b));
            }
        }
    }

    void run_late() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            if (late.empty()) {
                wake.wait(lock);
                continue;
            }
            const auto at = late.front().first;
            if (std::chrono::steady_clock::now() < at) {
                wake.wait_until(lock, at);
                continue;
            }
            auto report = std::move(late.front().second);
            late.pop_front();
            lock.unlock();
            simulator->inject(dongle, Collection::Tunnel, std::move(report));
            lock.lock();
        }
    }
};

TunnelDongle::TunnelDongle(Simulator& simulator, int dongle)
    : simulator_(simulator), dongle_(dongle), state_(std::make_shared<State>()) {
    state_->simulator = &simulator;
    state_->dongle = dongle;
    simulator_.set_responder(dongle_, Collection::Tunnel,
                             [state = state_](const Written& w) { return state->on_written(w); });
    late_ = std::thread([state = state_] { state->run_late(); });
}

TunnelDongle::~TunnelDongle() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    late_.join();
    if (headset_.joinable()) {
        headset_.join();
    }
}

void TunnelDongle::set_boot_pair(std::uint32_t first, std::uint32_t second) {
    std::lock_guard lock(state_->mutex);
    state_->boot_first = first;
    state_->boot_second = second;
}

std::uint64_t TunnelDongle::boot_pair() const {
    std::lock_guard lock(state_->mutex);
    return state_->boot_pair();
}

void TunnelDongle::set_core(wire::CorePage page) {
    std::lock_guard lock(state_->mutex);
    state_->core = page;
}

void TunnelDongle::set_tx(wire::TxPage page) {
    std::lock_guard lock(state_->mutex);
    state_->tx = page;
    state_->tx_auto = false;
}

void TunnelDongle::set_lease(wire::LeasePage page) {
    std::lock_guard lock(state_->mutex);
    state_->lease = page;
}

void TunnelDongle::set_target(wire::TargetPage page) {
    std::lock_guard lock(state_->mutex);
    state_->target = page;
}

void TunnelDongle::set_page_raw(std::uint8_t page, std::optional<Bytes> payload, bool echo_nonce) {
    std::lock_guard lock(state_->mutex);
    if (payload) {
        state_->raw_pages[page] = {std::move(*payload), echo_nonce};
    } else {
        state_->raw_pages.erase(page);
    }
}

void TunnelDongle::set_page_status(std::uint8_t page, std::uint8_t status) {
    std::lock_guard lock(state_->mutex);
    state_->page_status[page] = status;
}

wire::LeasePage TunnelDongle::lease() const {
    std::lock_guard lock(state_->mutex);
    return state_->lease;
}

void TunnelDongle::hold(int n) {
    std::lock_guard lock(state_->mutex);
    state_->hold = n;
}

void TunnelDongle::release(std::uint32_t counter) {
    std::vector<Bytes> out;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->held.find(counter);
        if (it == state_->held.end()) {
            return;
        }
        out = std::move(it->second);
        state_->held.erase(it);
    }
    for (auto& b : out) {
        raw(std::move(b));
    }
}

void TunnelDongle::drop_held() {
    std::lock_guard lock(state_->mutex);
    state_->held.clear();
}

std::vector<std::uint32_t> TunnelDongle::held() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::uint32_t> out;
    for (const auto& [counter, reports] : state_->held) {
        out.push_back(counter);
    }
    return out;
}

void TunnelDongle::set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(state_->mutex);
    state_->delay = delay;
}

void TunnelDongle::set_open(std::uint8_t result, std::uint32_t ticket, bool link_up,
                            std::uint32_t grant_end) {
    std::lock_guard lock(state_->mutex);
    state_->open_result = result;
    state_->open_ticket = ticket;
    state_->open_link_up = link_up;
    state_->up.grant_end = grant_end;
}

void TunnelDongle::script_open(OpenAnswer answer) {
    std::lock_guard lock(state_->mutex);
    state_->opens.push_back(answer);
}

void TunnelDongle::set_link_up(LinkUpSetup setup) {
    std::lock_guard lock(state_->mutex);
    state_->up = setup;
}

void TunnelDongle::attach_headset(int fd) {
    {
        std::lock_guard lock(state_->mutex);
        state_->headset_fd = fd;
    }
    headset_ = std::thread([state = state_, fd] { state->run_headset(fd); });
}

void TunnelDongle::set_accept(Accept mode, std::chrono::milliseconds late) {
    std::lock_guard lock(state_->mutex);
    state_->accept = mode;
    state_->accept_late = late;
}

std::optional<std::uint32_t> TunnelDongle::session_ticket() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->session) {
        return std::nullopt;
    }
    return state_->session->ticket;
}

std::vector<Bytes> TunnelDongle::messages() const {
    std::lock_guard lock(state_->mutex);
    return state_->messages;
}

std::uint64_t TunnelDongle::delivered_bytes() const {
    std::lock_guard lock(state_->mutex);
    return state_->delivered;
}

void TunnelDongle::set_report_rate(std::uint32_t per_second) {
    std::lock_guard lock(state_->mutex);
    state_->rate = per_second;
    state_->rate_origin = std::chrono::steady_clock::now();
    state_->in_slot = state_->rate_origin;
    state_->out_slot = state_->rate_origin;
}

void TunnelDongle::script_begin(BeginAnswer answer) {
    std::lock_guard lock(state_->mutex);
    state_->begins.push_back(answer);
}

void TunnelDongle::set_end_result(std::uint8_t result) {
    std::lock_guard lock(state_->mutex);
    state_->end_result = result;
}

void TunnelDongle::set_heartbeat_result(std::uint8_t result) {
    std::lock_guard lock(state_->mutex);
    state_->heartbeat_result = result;
}

void TunnelDongle::data(std::uint32_t ticket, std::uint32_t counter, const Bytes& payload) {
    Bytes report;
    {
        std::lock_guard lock(state_->mutex);
        report = state_->frame(KIND_DATA, 1, counter, ticket, payload);
    }
    raw(std::move(report));
}

void TunnelDongle::event(std::uint32_t ticket, const Bytes& payload, std::uint32_t counter) {
    Bytes report;
    {
        std::lock_guard lock(state_->mutex);
        report = state_->frame(TUNNEL_KIND_EVENT, 1, counter, ticket, payload);
    }
    raw(std::move(report));
}

void TunnelDongle::link_up(std::uint32_t ticket, const wire::LinkUp& e) {
    event(ticket, wire::link_up(e));
}

void TunnelDongle::link_down(std::uint32_t ticket, std::uint8_t reason) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->session && state_->session->ticket == ticket) {
            state_->session.reset();
        }
    }
    event(ticket, wire::link_down(reason));
}

void TunnelDongle::tx_accepted(std::uint32_t ticket, const wire::TxAccepted& e) {
    event(ticket, wire::tx_accepted(e));
}

void TunnelDongle::control_complete(const wire::ControlComplete& e) {
    event(1, wire::control_complete(e));
}

void TunnelDongle::reply_to(std::uint32_t counter, const Bytes& payload, std::uint32_t ticket) {
    Bytes report;
    {
        std::lock_guard lock(state_->mutex);
        report = state_->frame(KIND_CONTROL, 0, counter, ticket, payload);
    }
    raw(std::move(report));
}

void TunnelDongle::raw(Bytes report) {
    simulator_.inject(dongle_, Collection::Tunnel, std::move(report));
}

void TunnelDongle::link_error() {
    simulator_.set_faults(dongle_, Collection::Tunnel, Faults{.read_fails = true});
}

std::vector<TunnelSeen> TunnelDongle::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->seen;
}

std::vector<TunnelSeen> TunnelDongle::requests(std::uint8_t code) const {
    auto all = requests();
    std::erase_if(all, [&](const TunnelSeen& s) { return s.request.code != code; });
    return all;
}

std::size_t TunnelDongle::status_reads(std::uint8_t page) const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(std::count_if(
        state_->seen.begin(), state_->seen.end(),
        [&](const TunnelSeen& s) { return s.request.code == STATUS && s.request.page == page; }));
}

std::size_t TunnelDongle::ends(std::uint32_t lease_id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->ends.find(lease_id);
    return it == state_->ends.end() ? 0 : it->second;
}

std::size_t TunnelDongle::heartbeats(std::uint32_t lease_id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->heartbeats.find(lease_id);
    return it == state_->heartbeats.end() ? 0 : it->second;
}

}  // namespace tovra::dongle_sim
