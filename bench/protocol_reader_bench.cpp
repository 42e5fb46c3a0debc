// Throughput of the GAIA stream reader and the inbound decoder over a stream of the traffic a
// headset sends in a session, against a plain memchr scan for the start byte over the same bytes.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "tovra/protocol/events.hpp"
#include "tovra/protocol/frame.hpp"

namespace {

using namespace tovra::protocol;
using Bytes = std::vector<std::uint8_t>;

// About 1 MiB of frames: battery levels, statistics pages, EQ bands, noise-control and name
// notifications, acknowledgements, V3 errors and now and then a long reply; payloads hold 0xFF
// bytes (unknown battery levels, negative gains) like real traffic.
Bytes session_stream() {
    // A fixed seed makes every run, and all three benchmarks, see the same byte stream, so their
    // figures compare.
    std::mt19937 rng(42);
    const std::vector<GaiaPacket> kinds = {
        v3_packet(0x1B01, {0, 0xFF, 1, 80, 2, 75}),
        v3_packet(0x1901, {0, 0, 1,    1, 0, 1, 3, 2,    0,    1, 1, 3, 0, 4,
                           0, 5, 0xDC, 0, 4, 0, 2, 0xFF, 0xB5, 5, 0, 2, 0, 90}),
        v3_packet(0x0B05,
                  [] {
                      Bytes b{0, 9};
                      for (int i = 0; i < 10; ++i) {
                          b.insert(b.end(), {0x03, 0xE8, 0x10, 0x00, 0x03, 0xFF, 0x88});
                      }
                      return b;
                  }()),
        v3_packet(0x1081, {2, 1, 0, 1, 0}),
        v3_packet(0x1112, {0, 3}),
        v3_packet(0x0B03, {}),
        v3_packet(0x3F0E, {}),
        v3_packet(0x0B83, {6}),
        v3_packet(0x3E82, {0x12, 0x34, 0x56, 1,   0xC4, 0,   1,   2,   3,   4,   5,
                           6,    9,    'B',  'r', 'o',  'a', 'd', 'c', 'a', 's', 't'}),
        v3_packet(0x0105, {'3', '.', '3', '.', '0', 0}),
        v3_packet(0x3F0D, {16, 7, 'H', 'Q', 'Z', '7', '0', '.', '3', 4, 'M', 'i', 'n', 'e'}),
        GaiaPacket{{0, 1, 2, 3}, VENDOR_LEGACY, 0x8300},
        v3_packet(0x0D02, Bytes(300, 0xA5)),
    };
    // There is one weight per entry of kinds, in the same order. They sum to 100, so each weight
    // is the percentage of frames of that kind. For example, the legacy packet is about 1 frame in
    // 100 and the 300-byte reply about 2.
    const int weights[] = {20, 20, 5, 10, 10, 10, 5, 3, 8, 3, 3, 1, 2};
    std::discrete_distribution<int> pick(std::begin(weights), std::end(weights));
    Bytes stream;
    // Whole frames are appended until the stream reaches 1 MiB (1048576 bytes), so it ends a
    // little past that size and at a frame boundary, never inside a frame.
    while (stream.size() < (1u << 20)) {
        const auto frame = encode_bredr(kinds[pick(rng)], false);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}

// The stream is built on the first call and shared by every benchmark, so building it never falls
// inside a timing loop.
const Bytes& stream() {
    static const Bytes s = session_stream();
    return s;
}

// Frame lengths vary and chunks do not, so frames regularly straddle two pushes.
constexpr std::size_t CHUNK = 990;  // what one RFCOMM read typically hands over

void BM_MemchrScan(benchmark::State& state) {
    const Bytes& s = stream();
    for (auto _ : state) {
        std::size_t starts = 0;
        const std::uint8_t* p = s.data();
        const std::uint8_t* end = s.data() + s.size();
        while (p < end) {
            // memchr counts every 0xFF byte, including those inside payloads, so starts is larger
            // than the number of frames.
            const void* hit = std::memchr(p, 0xFF, static_cast<std::size_t>(end - p));
            if (hit == nullptr) {
                break;
            }
            ++starts;
            // Resuming one past the hit keeps memchr from finding the same byte again; without the
            // +1 the loop would never advance.
            p = static_cast<const std::uint8_t*>(hit) + 1;
        }
        benchmark::DoNotOptimize(starts);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_MemchrScan);

void BM_ReaderOnly(benchmark::State& state) {
    const Bytes& s = stream();
    for (auto _ : state) {
        // A fresh reader per pass means no bytes left over from the previous pass carry into this
        // one. Its construction is timed too.
        GaiaReader reader;
        std::size_t packets = 0;
        for (std::size_t at = 0; at < s.size(); at += CHUNK) {
            // The min trims the last chunk: when fewer than 990 bytes remain, say 100, the subspan
            // takes just those 100 and never reads past the end.
            reader.push(std::span(s).subspan(at, std::min(CHUNK, s.size() - at)));
            // Every packet completed by this push is drained before the next push.
            while (auto p = reader.next()) {
                ++packets;
                benchmark::DoNotOptimize(p->payload.data());
            }
        }
        benchmark::DoNotOptimize(packets);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_ReaderOnly);

void BM_ReaderAndDecode(benchmark::State& state) {
    const Bytes& s = stream();
    // packets is declared outside the loop so the count from the last pass survives to be
    // published; it is the same on every pass, since the stream is fixed.
    std::size_t packets = 0;
    for (auto _ : state) {
        GaiaReader reader;
        packets = 0;
        for (std::size_t at = 0; at < s.size(); at += CHUNK) {
            reader.push(std::span(s).subspan(at, std::min(CHUNK, s.size() - at)));
            while (auto p = reader.next()) {
                auto events = decode_inbound(*p);
                ++packets;
                benchmark::DoNotOptimize(events.data());
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
    state.counters["packets"] = static_cast<double>(packets);
}
BENCHMARK(BM_ReaderAndDecode);

}  // namespace

BENCHMARK_MAIN();
