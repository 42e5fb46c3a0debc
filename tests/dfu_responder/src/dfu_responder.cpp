/*
 * Plays the dongle's update collection in-process: the responder and every link it opens share one
 * `State` under one mutex. `send_data` decodes each output report into a packet and hands it to
 * `on_packet`, which runs the script's rules through `answer` before queuing the dongle's own
 * reply as a timed input report; `recv` hands those out in queue order once each is due. Each link
 * keeps the generation current when it was opened, and unplugging or the reboot after
 * TRANSFER_COMPLETE_RES bumps it, so older links fail with Disconnected from then on. Queries and
 * `wait_log` read the log and the received image under the same lock.
 */
#include "tovra/testing/dfu_responder.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace tovra::testing {

using Clock = std::chrono::steady_clock;
using dfu::LinkError;
using dfu::Report;
using dfu::VmuPacket;
namespace op = dfu::op;

// Held through a shared_ptr by the responder and each link, so it lives as long as any of them;
// every field is read and written only with `mutex` held.
struct DfuResponder::State {
    // Reading `script.sync_id_different` here works because `script` is declared before
    // `sync_diff_left` and so is already initialised.
    explicit State(DfuScript s) : script(std::move(s)), sync_diff_left(script.sync_id_different) {}

    struct Pending {
        Clock::time_point due;
        Report report;
    };

    // Mutable so the const queries can lock and `wait_log` can wait.
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    DfuScript script;

    // Presence: a link works while its generation is the current one and the dongle is there.
    std::uint64_t generation = 1;
    // Changed only by `set_present`; `gone_until` covers the reboot window instead.
    bool plugged = true;
    // The end of the reboot is not timed; `refresh` notices it on the next call that takes the
    // lock.
    std::optional<Clock::time_point> gone_until;
    // Allows one open during the reboot; that link gets generation 0, which never matches because
    // `generation` starts at 1 and only grows.
    bool early_pending = false;
    bool throw_next_recv = false;

    // Kept in due order by `queue`, so `recv` only ever looks at the front.
    std::deque<Pending> pending;
    Clock::time_point last_due{};
    // Set by a Silence rule and never cleared, so it stops every later answer of any kind.
    bool mute = false;
    // Count per key (an opcode or CONNECT), raised even while muted, so occurrence numbers include
    // unanswered inputs.
    std::map<int, int> seen;

    int sync_diff_left = 0;
    std::size_t resume_index = 0;
    std::size_t request_index = 0;
    std::size_t validation_index = 0;
    int reboots = 0;
    // Write offset into `image` for the next DATA payload.
    std::uint64_t pos = 0;
    // Bytes still owed under the current DATA_BYTES_REQ.
    std::uint64_t range_left = 0;
    std::optional<std::uint32_t> last_sync_id;
    std::vector<std::uint8_t> image;
    std::vector<DfuLogEntry> log;

    void record(DfuLogEntry::What what, bool ok, std::span<const std::uint8_t> bytes) {
        log.push_back(DfuLogEntry{what, ok, Report(bytes.begin(), bytes.end())});
        // Wakes `wait_log` so it rechecks its predicate, and any `recv` waiting on the same
        // condition variable.
        cv.notify_all();
    }

    void refresh(Clock::time_point now) {
        if (gone_until && now >= *gone_until) {
            gone_until.reset();
        }
    }

    bool present() const { return plugged && !gone_until; }
    bool alive(std::uint64_t gen) const { return present() && gen == generation; }

    void queue(Report r, std::chrono::milliseconds delay) {
        // Answers keep their order even when one of them is late.
        auto due = std::max(Clock::now() + delay, last_due);
        last_due = due;
        pending.push_back(Pending{due, std::move(r)});
        cv.notify_all();
    }

    void queue_packet(std::uint8_t opcode, std::vector<std::uint8_t> data,
                      std::chrono::milliseconds delay) {
        queue(DfuResponder::report_of(VmuPacket{opcode, std::move(data)}), delay);
    }

    // Called for the reboot: old links die through the generation bump, and clearing `pending` and
    // `last_due` keeps replies queued before it from reaching a later link.
    void vanish(Clock::time_point until) {
        ++generation;
        ++reboots;
        gone_until = until;
        early_pending = script.back_once_early;
        pending.clear();
        last_due = {};
        record(DfuLogEntry::What::Reboot, true, {});
    }

    // Answers one input: the rules first, then the dongle's own answer.
    template <class Normal>
    void answer(int key, Normal&& normal) {
        // Counted before the mute check, so a muted input still uses up its occurrence number.
        const int nth = ++seen[key];
        if (mute) {
            return;
        }
        std::chrono::milliseconds delay{0};
        bool replaced = false;
        // All matching rules apply, in script order; a Delay only affects reports queued after it.
        // With [late 100ms, prepend X], X and the normal answer both come 100ms late; listed the
        // other way, X comes at once.
        for (const auto& rule : script.rules) {
            if (rule.on != key || (rule.occurrence != 0 && rule.occurrence != nth)) {
                continue;
            }
            switch (rule.kind) {
                case DfuRule::Kind::Silence:
                    // Reports queued by earlier matching rules stay queued; nothing after this is
                    // answered again.
                    mute = true;
                    return;
                case DfuRule::Kind::Delay:
                    delay += rule.delay;
                    break;
                case DfuRule::Kind::Prepend:
                case DfuRule::Kind::Replace:
                    for (const auto& r : rule.reports) {
                        queue(r, delay);
                    }
                    // Any Replace suppresses the normal answer, though Prepend and Replace reports
                    // are queued the same way.
                    replaced = replaced || rule.kind == DfuRule::Kind::Replace;
                    break;
            }
        }
        if (!replaced) {
            normal(delay);
        }
    }

    // Sends DATA_BYTES_REQ as count then skip, each big-endian over four bytes; e.g. (4096, 100)
    // moves `pos` 100 bytes on, and those bytes read as zero in `image` once later data grows it
    // past them.
    void request_next(std::chrono::milliseconds delay) {
        std::uint32_t count = script.request_size;
        std::uint32_t skip = 0;
        if (request_index < script.requests.size()) {
            std::tie(count, skip) = script.requests[request_index++];
        }
        pos += skip;
        range_left = count;
        std::vector<std::uint8_t> d;
        for (std::uint32_t v : {count, skip}) {
            for (int shift = 24; shift >= 0; shift -= 8) {
                d.push_back(static_cast<std::uint8_t>(v >> shift));
            }
        }
        queue_packet(op::DATA_BYTES_REQ, std::move(d), delay);
    }

    void on_packet(const VmuPacket& p) {
        const auto& d = p.data;
        answer(p.opcode, [&](std::chrono::milliseconds delay) {
            switch (p.opcode) {
                case op::SYNC_REQ: {
                    if (d.size() >= 4) {
                        // Sync id is big-endian; a shorter payload leaves the previous id.
                        last_sync_id = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) |
                                       (std::uint32_t{d[2]} << 8) | d[3];
                    }
                    // The first `sync_id_different` SYNC_REQs get only the error indication, and
                    // no SYNC_CFM.
                    if (sync_diff_left > 0) {
                        --sync_diff_left;
                        queue_packet(op::ERROR_WARN_IND, {0x00, 0x81}, delay);
                        return;
                    }
                    std::uint8_t r = reboots > 0 ? 3 : 0;
                    if (resume_index < script.resume_points.size()) {
                        r = script.resume_points[resume_index++];
                    }
                    // SYNC_CFM carries the resume point, an echo of up to four bytes of the host's
                    // sync id, then the version byte.
                    std::vector<std::uint8_t> cfm{r};
                    cfm.insert(cfm.end(), d.begin(),
                               d.begin() + std::min<std::size_t>(4, d.size()));
                    cfm.push_back(0x00);  // protocol version
                    queue_packet(op::SYNC_CFM, std::move(cfm), delay);
                    return;
                }
                case op::START_REQ:
                    queue_packet(op::START_CFM, {0x00, 0x00, 0x00}, delay);
                    return;
                case op::START_DATA_REQ:
                    pos = 0;
                    request_next(delay);
                    return;
                // The first byte is a flag and the rest is image data written at `pos`.
                case op::DATA: {
                    if (d.empty()) {
                        return;
                    }
                    const std::size_t n = d.size() - 1;
                    if (image.size() < pos + n) {
                        image.resize(pos + n);
                    }
                    std::copy(d.begin() + 1, d.end(),
                              image.begin() + static_cast<std::ptrdiff_t>(pos));
                    pos += n;
                    // Clamped at zero so extra bytes cannot wrap the unsigned count. Example: a
                    // 4096-byte request met by 2000, 2000 and 96 bytes leaves 2096, 96, then 0.
                    range_left -= std::min<std::uint64_t>(range_left, n);
                    // The next request goes out only when the range is used up and the flag byte
                    // is 0.
                    if (d[0] == 0 && range_left == 0) {
                        request_next(delay);
                    }
                    return;
                }
                case op::IS_VALIDATION_DONE_REQ:
                    // Each entry of `validation_delays` is used once, big-endian; once they run
                    // out every request gets TRANSFER_COMPLETE_IND.
                    if (validation_index < script.validation_delays.size()) {
                        const std::uint16_t ms = script.validation_delays[validation_index++];
                        queue_packet(
                            op::IS_VALIDATION_DONE_CFM,
                            {static_cast<std::uint8_t>(ms >> 8), static_cast<std::uint8_t>(ms)},
                            delay);
                    } else {
                        queue_packet(op::TRANSFER_COMPLETE_IND, {}, delay);
                    }
                    return;
                case op::TRANSFER_COMPLETE_RES:
                    // No reply; any Prepend reports queued for this packet are dropped too, since
                    // `vanish` clears the queue.
                    vanish(Clock::now() + script.reboot_gone);
                    return;
                case op::IN_PROGRESS_RES:
                    queue_packet(op::COMMIT_REQ, {}, delay);
                    return;
                case op::COMMIT_CFM:
                    if (script.commit_outcome) {
                        queue_packet(op::COMMIT_OUTCOME, {*script.commit_outcome}, delay);
                    } else {
                        queue_packet(op::COMPLETE_IND, {}, delay);
                    }
                    return;
                case op::ABORT_REQ:
                    if (script.answer_abort) {
                        queue_packet(op::ABORT_CFM, {}, delay);
                    }
                    return;
                case op::VERSION_REQ:
                    queue_packet(op::VERSION_CFM,
                                 {static_cast<std::uint8_t>(script.major >> 8),
                                  static_cast<std::uint8_t>(script.major),
                                  static_cast<std::uint8_t>(script.minor >> 8),
                                  static_cast<std::uint8_t>(script.minor),
                                  static_cast<std::uint8_t>(script.ps_config >> 8),
                                  static_cast<std::uint8_t>(script.ps_config)},
                                 delay);
                    return;
                case op::VARIANT_REQ:
                    queue_packet(
                        op::VARIANT_CFM,
                        std::vector<std::uint8_t>(script.variant.begin(), script.variant.end()),
                        delay);
                    return;
                default:
                    return;  // ERROR_WARN_RES and anything unknown need no answer
            }
        });
    }
};

namespace {

// A link bound to one generation; it works until that generation is replaced or the dongle is
// absent.
class ResponderLink final : public dfu::UpgradeLink {
  public:
    ResponderLink(std::shared_ptr<DfuResponder::State> s, std::uint64_t generation)
        : state_(std::move(s)), generation_(generation) {}

    std::expected<void, LinkError> send_command(std::span<const std::uint8_t> frame) override {
        auto& s = *state_;
        std::lock_guard lock(s.mutex);
        s.refresh(Clock::now());
        const bool alive = s.alive(generation_);
        // Logged before the checks, with `ok` false when the link is dead, so `commands(...,
        // true)` counts these attempts.
        s.record(DfuLogEntry::What::Command, alive, frame);
        if (!alive) {
            return std::unexpected(LinkError::disconnected());
        }
        if (frame.size() != dfu::COMMAND_REPORT_LEN || frame[0] != dfu::COMMAND_REPORT_ID) {
            return std::unexpected(LinkError::io("bad feature report"));
        }
        // Only the connect command gets an answer; other well-formed commands are just logged.
        if (frame[2] == dfu::CMD_CONNECT) {
            s.answer(DfuRule::CONNECT, [&](std::chrono::milliseconds delay) {
                // Reply layout: RESPONSE_REPORT_ID, 0x01, then the scripted connect status.
                s.queue(Report{dfu::RESPONSE_REPORT_ID, 0x01, s.script.connect_status}, delay);
            });
        }
        return {};
    }

    std::expected<void, LinkError> send_data(std::span<const std::uint8_t> frame) override {
        auto& s = *state_;
        // The sleep happens before the lock is taken, so a `recv` on another thread is not held up
        // by it.
        if (s.script.write_latency.count() > 0) {
            std::this_thread::sleep_for(s.script.write_latency);
        }
        std::lock_guard lock(s.mutex);
        s.refresh(Clock::now());
        const bool alive = s.alive(generation_);
        s.record(DfuLogEntry::What::Data, alive, frame);
        if (!alive) {
            return std::unexpected(LinkError::disconnected());
        }
        // Byte 1 is the payload length; it is checked against MAX_DATA_PAYLOAD before the subspan
        // uses it.
        if (frame.size() != dfu::DATA_REPORT_LEN || frame[0] != dfu::DATA_REPORT_ID ||
            frame[1] > dfu::MAX_DATA_PAYLOAD) {
            return std::unexpected(LinkError::io("bad output report"));
        }
        // A payload that does not decode is logged but gets no answer.
        if (auto packet = VmuPacket::decode(frame.subspan(2, frame[1]))) {
            s.on_packet(*packet);
        }
        return {};
    }

    std::expected<std::optional<Report>, LinkError> recv(
        std::chrono::milliseconds timeout) override {
        auto& s = *state_;
        std::unique_lock lock(s.mutex);
        // Checked once on entry, before any waiting; the flag is cleared first, so only one call
        // throws.
        if (s.throw_next_recv) {
            s.throw_next_recv = false;
            throw std::runtime_error("HID read fault");
        }
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            const auto now = Clock::now();
            s.refresh(now);
            // Rechecked on each wakeup, so unplugging or a reboot during the wait ends it with
            // Disconnected rather than a timeout.
            if (!s.alive(generation_)) {
                return std::unexpected(LinkError::disconnected());
            }
            // A report is delivered only when due; the timeout returns an empty optional rather
            // than an error.
            if (!s.pending.empty() && s.pending.front().due <= now) {
                Report r = std::move(s.pending.front().report);
                s.pending.pop_front();
                s.record(DfuLogEntry::What::Input, true, r);
                return std::optional<Report>(std::move(r));
            }
            if (now >= deadline) {
                return std::optional<Report>();
            }
            // Sleeps until the earlier of the deadline and the front report's due time; `queue`
            // and `set_present` notify to cut the wait short.
            auto wake = deadline;
            if (!s.pending.empty()) {
                wake = std::min(wake, s.pending.front().due);
            }
            s.cv.wait_until(lock, wake);
        }
    }

  private:
    std::shared_ptr<DfuResponder::State> state_;
    std::uint64_t generation_;
};

}  // namespace

DfuResponder::DfuResponder(DfuScript script) : state_(std::make_shared<State>(std::move(script))) {}
DfuResponder::~DfuResponder() = default;

std::expected<std::unique_ptr<dfu::UpgradeLink>, LinkError> DfuResponder::open(
    const dfu::DeviceId& id) {
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    s.refresh(Clock::now());
    // A different id fails with NotFound even while the dongle is present.
    if (id != s.script.id) {
        s.record(DfuLogEntry::What::Open, false, {});
        return std::unexpected(LinkError::not_found());
    }
    if (!s.present()) {
        // The early open applies only inside the reboot window, not while the dongle is unplugged,
        // and only once per reboot.
        if (s.early_pending && s.plugged) {
            // Seen for a moment during the reboot, gone again before it can be used.
            s.early_pending = false;
            s.record(DfuLogEntry::What::Open, true, {});
            return std::make_unique<ResponderLink>(state_, 0);
        }
        s.record(DfuLogEntry::What::Open, false, {});
        return std::unexpected(LinkError::not_found());
    }
    s.record(DfuLogEntry::What::Open, true, {});
    return std::make_unique<ResponderLink>(state_, s.generation);
}

// Layout: RESPONSE_REPORT_ID, the encoded length as one byte, then the encoded packet.
Report DfuResponder::report_of(const VmuPacket& packet) {
    auto bytes = packet.encode();
    Report r(2 + bytes.size());
    r[0] = dfu::RESPONSE_REPORT_ID;
    r[1] = static_cast<std::uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), r.begin() + 2);
    return r;
}

void DfuResponder::inject(Report report, std::chrono::milliseconds after) {
    std::lock_guard lock(state_->mutex);
    state_->queue(std::move(report), after);
}

void DfuResponder::set_present(bool present) {
    std::lock_guard lock(state_->mutex);
    // Only the present-to-absent change bumps the generation, so repeated unplugs do nothing more;
    // plugging back in revives no earlier link.
    if (!present && state_->plugged) {
        ++state_->generation;
        state_->pending.clear();
    }
    state_->plugged = present;
    // Lets a waiting `recv` see the change and return Disconnected.
    state_->cv.notify_all();
}

void DfuResponder::throw_on_next_recv() {
    std::lock_guard lock(state_->mutex);
    state_->throw_next_recv = true;
}

std::vector<std::uint8_t> DfuResponder::image() const {
    std::lock_guard lock(state_->mutex);
    return state_->image;
}

std::vector<DfuLogEntry> DfuResponder::log() const {
    std::lock_guard lock(state_->mutex);
    return state_->log;
}

std::vector<std::uint8_t> DfuResponder::opcodes_from_host() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::uint8_t> out;
    for (const auto& e : state_->log) {
        // Only data reports written while alive count; byte 2 is the first byte after the report
        // id and length, taken as the opcode. Reports with a bad length are counted too.
        if (e.what == DfuLogEntry::What::Data && e.ok && e.bytes.size() > 2) {
            out.push_back(e.bytes[2]);
        }
    }
    return out;
}

int DfuResponder::commands(std::uint8_t command, bool attempted) const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(
        std::count_if(state_->log.begin(), state_->log.end(), [&](const DfuLogEntry& e) {
            // Byte 2 is the same position `send_command` tests against CMD_CONNECT.
            return e.what == DfuLogEntry::What::Command && (e.ok || attempted) &&
                   e.bytes.size() > 2 && e.bytes[2] == command;
        }));
}

int DfuResponder::reboots() const {
    std::lock_guard lock(state_->mutex);
    return state_->reboots;
}

std::optional<std::uint32_t> DfuResponder::last_sync_id() const {
    std::lock_guard lock(state_->mutex);
    return state_->last_sync_id;
}

bool DfuResponder::wait_log(const std::function<bool(const std::vector<DfuLogEntry>&)>& pred,
                            std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // The predicate runs with the mutex held and is rechecked on each `record`, so it must not
    // call other responder methods, which lock the same non-recursive mutex.
    return state_->cv.wait_for(lock, timeout, [&] { return pred(state_->log); });
}

}  // namespace tovra::testing
