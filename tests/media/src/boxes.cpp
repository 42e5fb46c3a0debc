/*
 * Builds MP4 box bytes in memory from nested calls: the leaf helpers write big-endian integers,
 * box and full wrap a body in a header, and mvhd, mdhd, hdlr, stsd and elst lay out those boxes'
 * fields before trak, moov and file_with nest them into a whole file. Every function returns a
 * fresh byte vector, so any piece can be used alone or put inside another.
 */
#include "tovra/media_fixtures/boxes.hpp"

#include <stdexcept>

namespace tovra::media_fixtures::boxes {

namespace {

// Every box type and handler code must be exactly four characters; any other length throws
// invalid_argument instead of shifting every later offset.
void put_type(Bytes& out, std::string_view type) {
    if (type.size() != 4) {
        throw std::invalid_argument("a box type has four characters");
    }
    out.insert(out.end(), type.begin(), type.end());
}

}  // namespace

// Most significant byte first: 0x00010000 gives 00 01 00 00.
Bytes be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

Bytes be64(std::uint64_t v) {
    return cat({be32(static_cast<std::uint32_t>(v >> 32)), be32(static_cast<std::uint32_t>(v))});
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Bytes zeros(std::size_t n) {
    return Bytes(n, 0);
}

Bytes box(std::string_view type, const Bytes& body) {
    // The size counts the 8-byte header, so an empty body gives size 8.
    return box_sized(type, static_cast<std::uint32_t>(body.size() + 8), body);
}

Bytes box64(std::string_view type, const Bytes& body) {
    // Size field 1 means the real size follows the type as 64 bits; an empty body gives 16.
    Bytes out = be32(1);
    put_type(out, type);
    const Bytes size = be64(body.size() + 16);
    out.insert(out.end(), size.begin(), size.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes box_sized(std::string_view type, std::uint32_t size, const Bytes& body) {
    Bytes out = be32(size);
    put_type(out, type);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes full(std::string_view type, std::uint8_t version, const Bytes& body) {
    // The version, then three zero flag bytes, go ahead of the body, and box adds the header
    // around all of it.
    return box(type, cat({Bytes{version, 0, 0, 0}, body}));
}

namespace {

// mvhd and mdhd share the layout up to the timescale: creation and modification times (32 or
// 64 bits each), then the timescale, then the duration.
Bytes header_box(std::string_view type, std::uint32_t timescale, std::uint8_t version,
                 std::size_t tail) {
    // Version 1 widens the two times and the duration to 64 bits; any other version keeps them at
    // 32.
    const std::size_t times = version == 1 ? 16 : 8;
    const std::size_t duration = version == 1 ? 8 : 4;
    return full(type, version, cat({zeros(times), be32(timescale), zeros(duration), zeros(tail)}));
}

}  // namespace

Bytes mvhd(std::uint32_t timescale, std::uint8_t version) {
    return header_box("mvhd", timescale, version, 80);  // rate, volume, matrix, next track id
}

Bytes mdhd(std::uint32_t timescale, std::uint8_t version) {
    return header_box("mdhd", timescale, version, 4);  // language and quality
}

Bytes hdlr(std::string_view handler) {
    Bytes body = zeros(4);  // pre-defined
    put_type(body, handler);
    // Pre-defined zero, the handler code, twelve reserved zero bytes, then a NUL-terminated name.
    return full("hdlr", 0, cat({body, zeros(12), Bytes{'S', 'o', 'u', 'n', 'd', 0}}));
}

Bytes stsd(std::string_view entry) {
    // An entry count of 1, then one entry box with a 28-byte zero body, 36 bytes in all.
    return full("stsd", 0, cat({be32(1), box(entry, zeros(28))}));
}

Bytes elst(std::uint64_t duration, std::int64_t media_time, std::uint8_t version,
           std::uint32_t count) {
    const Bytes entry = version == 1
                            ? cat({be64(duration), be64(static_cast<std::uint64_t>(media_time))})
                            : cat({be32(static_cast<std::uint32_t>(duration)),
                                   be32(static_cast<std::uint32_t>(media_time))});
    // Count, one entry, then 0x00010000 as the media rate: integer part 1, fraction 0.
    return full("elst", version, cat({be32(count), entry, be32(0x00010000)}));
}

Bytes trak(const Track& t) {
    const Bytes stbl = box("stbl", stsd(t.entry));
    const Bytes minf = box("minf", stbl);
    // mdhd is always written at version 0 here; elst_version sets only the edit list's version.
    const Bytes mdia = box("mdia", cat({mdhd(t.media_timescale), hdlr(t.handler), minf}));
    if (!t.edit) {
        return box("trak", mdia);
    }
    const Bytes edts = box("edts", elst(t.duration, t.media_time, t.elst_version));
    // When there is an edit, its box comes before mdia inside the track.
    return box("trak", cat({edts, mdia}));
}

Bytes moov(std::uint32_t movie_timescale, std::initializer_list<Track> tracks) {
    // The movie header is version 0, followed by the tracks in the order given.
    Bytes body = mvhd(movie_timescale);
    for (const auto& t : tracks) {
        const Bytes b = trak(t);
        body.insert(body.end(), b.begin(), b.end());
    }
    return box("moov", body);
}

Bytes file_with(const Bytes& moov_box) {
    // A four-byte major brand, minor version zero and one compatible brand, then an empty free box
    // ahead of the moov.
    return cat({box("ftyp", cat({Bytes{'M', '4', 'A', ' '}, be32(0), Bytes{'M', '4', 'A', ' '}})),
                box("free", {}), moov_box});
}

}  // namespace tovra::media_fixtures::boxes
