#pragma once
// Hand-made MP4 box sequences for the error paths of box readers: every size, version and count
// is the caller's to choose, including wrong ones.

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace tovra::media_fixtures::boxes {

using Bytes = std::vector<std::uint8_t>;

Bytes be32(std::uint32_t v);
Bytes be64(std::uint64_t v);
Bytes cat(std::initializer_list<Bytes> parts);
Bytes zeros(std::size_t n);

// A box with an 8-byte header whose size counts the header.
Bytes box(std::string_view type, const Bytes& body);
// The same box with size 1 and the 64-bit size after the type (a 16-byte header).
Bytes box64(std::string_view type, const Bytes& body);
// A header with the size field as given, whatever the body's length.
Bytes box_sized(std::string_view type, std::uint32_t size, const Bytes& body);
// A full box: the version byte and three flag bytes, then the body.
Bytes full(std::string_view type, std::uint8_t version, const Bytes& body);

// Header boxes with the timescale at the offset their version implies (duration fields zero).
Bytes mvhd(std::uint32_t timescale, std::uint8_t version = 0);
Bytes mdhd(std::uint32_t timescale, std::uint8_t version = 0);
Bytes hdlr(std::string_view handler);
// A sample description with one entry of the given type (the entry itself is a bare box).
Bytes stsd(std::string_view entry);
// An edit list; version 1 writes 64-bit fields, any other version 32-bit ones. `count` is the
// entry count written; the entry itself is written once whatever the count.
Bytes elst(std::uint64_t duration, std::int64_t media_time, std::uint8_t version = 0,
           std::uint32_t count = 1);

struct Track {
    std::uint32_t media_timescale = 44100;
    std::uint64_t duration = 44100;  // movie timescale units
    std::int64_t media_time = 1024;
    std::string_view handler = "soun";
    std::string_view entry = "mp4a";
    std::uint8_t elst_version = 0;
    bool edit = true;
};
// trak > (edts > elst), mdia > (mdhd, hdlr, minf > stbl > stsd).
Bytes trak(const Track& t);
// moov > mvhd + the tracks.
Bytes moov(std::uint32_t movie_timescale, std::initializer_list<Track> tracks);
// ftyp, a free box and the moov: a file with nothing else in it.
Bytes file_with(const Bytes& moov_box);

}  // namespace tovra::media_fixtures::boxes
