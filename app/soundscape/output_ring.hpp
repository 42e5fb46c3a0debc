#pragma once
// The output's sample ring and its data callback, apart from the device so they can be checked on
// their own. Only the output and its tests include this.

#include <atomic>
#include <boost/lockfree/spsc_queue.hpp>
#include <cstddef>
#include <cstdint>

#include "soundscape/audio_stream.hpp"

namespace tovra_app_lib::soundscape {

using SampleRing = boost::lockfree::spsc_queue<float>;

// A float sample in the device's formats.
std::int16_t to_i16(float s);
std::uint16_t to_u16(float s);
std::int32_t to_i32(float s);

// What the data callback counts: the frames it took, and the calls that had to fill silence
// after sound had begun (the ring ran dry because the feeder fell behind).
struct DeviceCounters {
    std::atomic<std::uint64_t> played{0};
    std::atomic<std::uint64_t> dry{0};
};

// The data callback for a device buffer of n samples: takes whole frames from the ring,
// converted, fills the rest with the format's silence and counts. Neither waits nor allocates.
void fill_device_buffer(SampleRing& ring, std::size_t channels, SampleFormat format, void* out,
                        std::size_t n, DeviceCounters& counters);

}  // namespace tovra_app_lib::soundscape
