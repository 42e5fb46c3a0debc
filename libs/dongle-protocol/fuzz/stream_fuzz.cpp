// Arbitrary bytes through the STREAM_V2 parsers, then as a program of ledger operations whose
// invariants are checked after every step.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tovra/dongle_protocol/stream2.hpp"

using namespace tovra::dongle_protocol::stream2;

namespace {

// Aborting makes the fuzzer record the input as a crash.
void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// Reads big-endian integers from the fuzz bytes and supplies zeros past the end, so every take
// yields a value. For example, take(2) gives 0x0102 from {0x01, 0x02} and 0x0100 from {0x01}.
class Input {
  public:
    explicit Input(std::span<const std::uint8_t> b) : b_(b) {}
    bool empty() const { return at_ >= b_.size(); }
    std::uint64_t take(int bytes) {
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) {
            v = (v << 8) | (at_ < b_.size() ? b_[at_++] : 0);
        }
        return v;
    }

  private:
    std::span<const std::uint8_t> b_;
    std::size_t at_ = 0;
};

// Checks the in-flight parents: each has first <= last, and neighbours have consecutive ordinals
// and contiguous fragment counters. It also checks that the counters are ordered, that the slot
// count stays within 1 to 4 and is never exceeded, and that the parent grant never falls.
void invariants(const StreamLedger& l, std::uint32_t grant_before) {
    const auto& f = l.in_flight();
    for (std::size_t i = 0; i < f.size(); ++i) {
        check(f[i].first <= f[i].last);
        if (i > 0) {
            check(f[i].ordinal == f[i - 1].ordinal + 1 && f[i].first == f[i - 1].last + 1);
        }
    }
    check(l.receipted() <= l.queued() && l.queued() <= l.planned());
    check(l.last_receipted() < l.next_ordinal());
    check(f.size() <= l.slots() && l.slots() >= 1 && l.slots() <= 4);
    check(l.parent_grant() >= grant_before);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    if (auto r = parse_enable_reply(input)) {
        // Any decoded enable reply must yield an interior image.
        check(interior_image(r->logical, r->native).has_value());
        check(!debug_text(*r).empty());
    } else {
        check(!r.error().message().empty());
    }
    if (auto r = parse_batch_reply(input)) {
        check(r->accepted <= r->planned && r->accepted_parent <= r->parent_grant);
    }
    (void)parse_capacity(input);
    // Parsed once here; its fields are the base of every done record built in case 4.
    const auto parsed_done = parse_done(input);

    Input in(input);
    // Owner is the first byte plus 1, so it is never 0. Lease is fixed at 2 and batch at 3, and
    // planned is two bytes plus 1. next_hid and hid_grant take four bytes each, and slots takes
    // one byte, which the ledger clamps.
    StreamLedger l(in.take(1) + 1, 2, 3, static_cast<std::uint32_t>(in.take(2) + 1),
                   static_cast<std::uint32_t>(in.take(4)), static_cast<std::uint32_t>(in.take(4)),
                   static_cast<std::uint8_t>(in.take(1)));
    while (!in.empty()) {
        // The copy lets the step check that a failed operation left the ledger unchanged.
        const StreamLedger before = l;
        bool changed_on_error = false;
        bool failed = false;
        switch (in.take(1) % 5) {
            case 0:
                l.begin_grant(static_cast<std::uint32_t>(in.take(1)));
                break;
            case 1: {
                const auto len = in.take(2);
                const bool allowed = l.can_queue(len);
                const auto r = l.queue(len, static_cast<std::uint32_t>(in.take(2)));
                // A queue that succeeds must have been allowed by can_queue just before.
                check(!r || allowed);
                failed = !r;
                break;
            }
            case 2: {
                const auto& f = l.in_flight();
                // Receipts the front parent exactly, which should succeed. Random counters are
                // used instead one time in four, or whenever nothing is in flight; an empty FIFO
                // consumes no choice byte.
                const auto r = f.empty() || in.take(1) % 4 == 0
                                   ? l.receipt(static_cast<std::uint32_t>(in.take(4)),
                                               static_cast<std::uint32_t>(in.take(4)), in.take(2))
                                   : l.receipt(f.front().first, f.front().last, f.front().len);
                failed = !r;
                break;
            }
            case 3:
                failed = !l.recover_prefix(static_cast<std::uint32_t>(in.take(1)),
                                           static_cast<std::uint32_t>(in.take(3)));
                break;
            case 4: {
                BatchDone d = parsed_done.value_or(BatchDone{});
                // The scope is copied from the ledger so finish gets past its scope check; the
                // result is 0 (success) two times in three.
                d.owner = l.owner();
                d.lease = l.lease();
                d.batch = l.batch();
                d.planned = l.planned();
                d.result = static_cast<std::uint8_t>(in.take(1) % 3 == 0);
                d.accepted_parent = static_cast<std::uint32_t>(in.take(1));
                d.accepted = static_cast<std::uint32_t>(in.take(3));
                const auto r = l.finish(d);
                failed = !r;
                // Only BATCH_INCOMPLETE may leave the ledger changed after a failure.
                changed_on_error = !r && r.error() == StreamError::Kind::BATCH_INCOMPLETE;
                break;
            }
        }
        invariants(l, before.parent_grant());
        check(!failed || changed_on_error || l == before);
    }
    return 0;
}
