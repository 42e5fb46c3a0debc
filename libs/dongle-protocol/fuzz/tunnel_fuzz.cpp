// Arbitrary bytes as a tunnel report in both directions, and as the payload of every request
// reply, status page and event reader; a report that decodes encodes back to the same bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tovra/dongle_protocol/stream2.hpp"
#include "tovra/dongle_protocol/tunnel2.hpp"
#include "tovra/dongle_protocol/tunnel2_payload.hpp"

using namespace tovra::dongle_protocol;
namespace tp = tunnel2_payload;

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// Runs every payload decoder over the bytes; most results are discarded, so only crashes count,
// except for the few cross-checks below.
void payload_readers(std::span<const std::uint8_t> p) {
    (void)tp::decode_reply(p);
    (void)tp::decode_open_reply(p);
    (void)tp::decode_status_head(p);
    (void)tp::decode_link_up(p);
    (void)tp::decode_link_down(p);
    (void)tp::decode_tx_accepted(p);
    (void)tp::decode_control_complete(p);
    if (auto tx = tp::decode_tx(p)) {
        // pending is present exactly when the state is 2 or 3.
        check(tx->pending.has_value() == (tx->state == 2 || tx->state == 3));
    }
    const auto core = tp::parse_core(p);
    // parse_core and decode_core must agree on which inputs they accept, as must the two lease
    // readers below.
    check(core.has_value() == tp::decode_core(p).has_value());
    if (!core) {
        check(!tp::name(core.error()).empty());
    }
    const auto lease = tp::parse_lease(p);
    check(lease.has_value() == tp::decode_lease(p).has_value());
    if (auto target = tp::parse_target(p)) {
        // A target has a peer exactly when it is offered, and an offered target is ready exactly
        // when its ticket is nonzero.
        check(target->offered == target->peer.has_value());
        check(!target->offered || target->ready == (target->ticket != 0));
    } else {
        check(!tp::name(target.error()).empty());
    }
    (void)stream2::parse_capacity(p);
    (void)stream2::parse_done(p);
    (void)stream2::parse_enable_reply(p);
    (void)stream2::parse_batch_reply(p);
}

// Tries the bytes in each direction. A decoded report must encode back to exactly the input bytes,
// and its payload then goes through the payload readers.
void report(std::span<const std::uint8_t> input) {
    for (const auto dir : {tunnel2::Direction::HostToDongle, tunnel2::Direction::DongleToHost}) {
        const auto r = tunnel2::decode(dir, input);
        if (!r) {
            check(!tunnel2::name(r.error()).empty());
            continue;
        }
        const auto back = tunnel2::encode(dir, *r);
        check(std::equal(back.begin(), back.end(), input.begin(), input.end()));
        payload_readers(r->payload);
        if (r->kind == tunnel2::KIND_DATA) {
            // A receiver expecting this report's counter yields the payload once, then nothing
            // when the same report is pushed again.
            tunnel2::RxStream rx;
            rx.expected = r->counter;
            check(rx.push(*r).value() == r->payload);
            check(rx.push(*r).value().empty());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    report(input);
    // The input laid into a zeroed report, so short inputs get past the length and padding checks.
    ReportBytes padded{};
    // At most 63 bytes are copied: longer input is cut off, and shorter input is followed by
    // zeros.
    std::copy_n(data, std::min(size, padded.size()), padded.begin());
    report(padded);
    payload_readers(input);

    // The input as a message through a sender window whose counters come from its first bytes.
    if (size >= 8) {
        tunnel2::HostTx tx;
        // next comes from bytes 0 to 3 and grant_end from bytes 4 to 7, both little-endian.
        tx.next =
            static_cast<std::uint32_t>(data[0] | data[1] << 8 | data[2] << 16 | data[3] << 24);
        tx.grant_end =
            static_cast<std::uint32_t>(data[4] | data[5] << 8 | data[6] << 16 | data[7] << 24);
        // The identity is fixed, so only the counters vary with the input.
        tx.identity = {0x0102030405060708ULL, 9};
        const auto message = input.subspan(8);
        const auto sent = tx.send(message);
        // On success, the last in-flight counter stays within grant_end, each frame survives an
        // encode and decode, and the frame payloads add up to the message length.
        if (sent && !message.empty()) {
            check(tx.in_flight && tx.in_flight->last <= tx.grant_end);
            std::size_t total = 0;
            for (const auto& f : *sent) {
                check(tunnel2::decode(tunnel2::Direction::HostToDongle,
                                      tunnel2::encode(tunnel2::Direction::HostToDongle, f))
                          .has_value());
                total += f.payload.size();
            }
            check(total == message.size());
        }
    }
    return 0;
}
