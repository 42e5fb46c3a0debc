// Loop points from real files made by ffmpeg (cross-checked with ffprobe) and from hand-made box
// sequences that reach every error text.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "soundscape/loop_info.hpp"
#include "tovra/media_fixtures/boxes.hpp"
#include "tovra/media_fixtures/fixtures.hpp"
#include "tovra/test_support/temp_dir.hpp"

namespace {

// The error text, or "" on success.
template <class T>
std::string error_of(const std::expected<T, std::string>& r) {
    return r ? std::string() : r.error();
}

namespace mf = tovra::media_fixtures;
namespace b = tovra::media_fixtures::boxes;
using tovra_app_lib::soundscape::LoopInfo;
namespace loop_info = tovra_app_lib::soundscape::loop_info;

// std::ofstream opened with only the binary flag also gets out and so truncates, which lets
// HandMadeBoxes rewrite one path per case without bytes from a longer earlier case surviving.
void write_bytes(const std::filesystem::path& p, const b::Bytes& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Read-call and byte counters of this process.
struct IoCounters {
    // Linux's count of bytes this process asked read-like calls for, including reads served from
    // the page cache.
    std::uint64_t rchar = 0;
    // Linux's count of read-like system calls this process made.
    std::uint64_t syscr = 0;
};

// Takes a snapshot of the kernel's per-process I/O counters;
// MoovAfterLargeMediaIsReachedBySeekingOverIt subtracts two snapshots to see how much
// loop_info::read itself read.
IoCounters io_now() {
    std::ifstream in("/proc/self/io");
    IoCounters c;
    std::string key;
    std::uint64_t value = 0;
    // Each line of /proc/self/io is a key ending in a colon and a number, so reading key then
    // value pairs walks the whole file; keys other than the two wanted ones are skipped.
    while (in >> key >> value) {
        if (key == "rchar:") {
            c.rchar = value;
        } else if (key == "syscr:") {
            c.syscr = value;
        }
    }
    return c;
}

}  // namespace

// Each recipe is rendered into a real file, and the expected start comes from the edit list as the
// external probe reports it rather than from a fixed priming count. The recipes cover mono, stereo
// and six channels, a faststart layout with the moov before the media, and a sample count of 12345
// that is not a whole number of frames per packet.
TEST(LoopInfo, FixturesGiveTheirSamplesPrimingAndRate) {
    const mf::Recipe recipes[] = {
        {.rate = 44100, .channels = 2, .samples = 44100},
        {.rate = 48000, .channels = 2, .samples = 96000, .layout = mf::Layout::faststart},
        {.rate = 44100, .channels = 1, .samples = 30000},
        {.rate = 48000, .channels = 6, .samples = 12345},
    };
    for (const auto& recipe : recipes) {
        const auto file = mf::make(recipe);
        // Names the generated file in any failure, so a mismatch points to its recipe.
        SCOPED_TRACE(file.filename().string());
        const auto edit = mf::probe_edit(file);
        ASSERT_TRUE(edit);
        const auto info = loop_info::read(file);
        ASSERT_TRUE(info) << info.error();
        EXPECT_EQ(info->frames, recipe.samples);
        EXPECT_EQ(info->start, static_cast<std::uint64_t>(edit->media_time));
        EXPECT_EQ(info->rate, recipe.rate);
    }
}

// The unpatched file is read first; its start is the reference the patched variants are compared
// against.
TEST(LoopInfo, PatchedAndEditlessFixtures) {
    const auto src = mf::make({.rate = 44100, .samples = 44100});
    const auto plain = loop_info::read(src);
    ASSERT_TRUE(plain) << plain.error();

    // The media timescale is taken as the rate unchecked; refusing it is the player's part.
    const auto slow = loop_info::read(mf::with_media_timescale(src, 22050));
    ASSERT_TRUE(slow) << slow.error();
    // The frame count follows the media timescale: the same edit length at half the rate gives
    // half the frames, 22050 instead of 44100, while the start is left unchanged.
    EXPECT_EQ(*slow, (LoopInfo{plain->start, 22050, 22050}));

    const auto longer = loop_info::read(mf::with_edit_duration(src, 50000));
    ASSERT_TRUE(longer) << longer.error();
    // The frame count equals the patched edit duration, since in this file the edit's units and
    // the media's give the same count; here 50000, more than the 44100 samples actually stored.
    EXPECT_EQ(*longer, (LoopInfo{plain->start, 50000, 44100}));

    // A file made without an edit list is refused outright instead of being looped from sample 0.
    const auto editless = loop_info::read(mf::make({.samples = 4410, .edit_list = false}));
    EXPECT_EQ(error_of(editless), "no edit list, the loop would not be gapless");
}

// Two minutes at 256 kbps puts a large mdat before a moov at the end of the file. The reader must
// seek over the mdat: the read-call count may be at most one per top-level header, one for the
// moov body and four for the counter reads themselves. The bytes read must cover the moov but stay
// under the moov plus eight per header plus 1 KiB of slack.
TEST(LoopInfo, MoovAfterLargeMediaIsReachedBySeekingOverIt) {
    const auto file = mf::make({.rate = 44100, .samples = 44100 * 120, .bitrate_kbps = 256});
    const auto boxes = mf::top_level_boxes(file);
    ASSERT_EQ(boxes.back().type, "moov");
    std::uint64_t media = 0;
    for (const auto& box : boxes) {
        if (box.type == "mdat") {
            media = box.size;
        }
    }
    // Makes sure the media dwarfs the moov, so reading through it rather than seeking would show
    // up in the counters.
    ASSERT_GT(media, 20 * boxes.back().size);

    // The snapshots bracket only the read call, so the file generation and box listing above are
    // not counted.
    const IoCounters before = io_now();
    const auto info = loop_info::read(file);
    const IoCounters after = io_now();
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->frames, 44100u * 120);
    // One header read per top-level box and one read of the moov's body; reading the counters
    // itself costs a few calls and a few hundred bytes.
    EXPECT_LE(after.syscr - before.syscr, boxes.size() + 1 + 4);
    EXPECT_GE(after.rchar - before.rchar, boxes.back().size);
    EXPECT_LE(after.rchar - before.rchar, boxes.back().size + 8 * boxes.size() + 1024);
}

namespace {

// One table row. The name feeds SCOPED_TRACE, the bytes are written to disk as they are, and want
// holds either the exact LoopInfo or the exact error text.
struct Case {
    const char* name;
    b::Bytes file;
    std::variant<LoopInfo, std::string> want;
};

// Children are concatenated raw rather than each wrapped as a box. This lets a case put truncated
// headers or stray bytes directly in the moov body.
b::Bytes moov_of(std::initializer_list<b::Bytes> children) {
    b::Bytes body;
    for (const auto& c : children) {
        body.insert(body.end(), c.begin(), c.end());
    }
    return b::box("moov", body);
}

// A trak whose stbl ends with the given extra bytes.
b::Bytes trak_with_stbl_tail(const b::Bytes& tail) {
    // The tail follows the sample description inside stbl. The edit list of duration 44100 with
    // media time 1024 makes a well-formed trak read back as good.
    const auto stbl = b::box("stbl", b::cat({b::stsd("mp4a"), tail}));
    const auto mdia =
        b::box("mdia", b::cat({b::mdhd(44100), b::hdlr("soun"), b::box("minf", stbl)}));
    return b::box("trak", b::cat({b::box("edts", b::elst(44100, 1024)), mdia}));
}

// A trak with its boxes as given, in this order, under trak/mdia/minf/stbl as an MP4 file lays
// them; `edts` holds the edit list box (or anything else).
b::Bytes trak_of(const b::Bytes& edts_child, const b::Bytes& mdhd, const b::Bytes& hdlr,
                 const b::Bytes& stsd) {
    // Unlike b::trak, each box is passed in already built, so a single one can be replaced by a
    // malformed or version-1 variant while the rest stay valid.
    const auto stbl = b::box("stbl", stsd);
    const auto mdia = b::box("mdia", b::cat({mdhd, hdlr, b::box("minf", stbl)}));
    return b::box("trak", b::cat({b::box("edts", edts_child), mdia}));
}

b::Bytes good_trak() {
    return b::trak({});
}

// Fields are start, frames and rate in that order: a start of 1024, 44100 frames, and 44100 per
// second.
const LoopInfo good{1024, 44100, 44100};

std::vector<Case> cases() {
    // A default one-track moov. Several rows strip its first 8 bytes, the size and type, to rewrap
    // the same body under a size-0 or 64-bit header.
    const auto good_moov = b::moov(44100, {{}});
    // Rows reach each error text. A size-0 box runs to the end of its parent, so a size-0 free box
    // before the moov swallows it. A 32-bit media time of -1 widened with its sign ends as bad
    // timescale or edit list. Zero entries and two entries give the same edit list text. Rounding
    // is to the nearest frame with halves up: 1 tick at 600 is 44100/600 = 73.5, giving 74, while
    // 499/1000 at rate 1 is 0.499, giving 0 and so an empty loop. A duration of 44100 at 1000
    // gives 44100·44100/1000 = 1,944,810.
    std::vector<Case> c = {
        {"a whole minimal file", b::file_with(good_moov), good},
        {"an empty file", {}, std::string("no moov")},
        {"seven bytes", b::Bytes(7, 0), std::string("no moov")},
        {"no moov at all", b::box("free", b::zeros(20)), std::string("no moov")},
        {"a top-level box of size 0 before the moov runs to the end",
         b::cat({b::box_sized("free", 0, {}), good_moov}), std::string("no moov")},
        {"a moov of size 0 runs to the end of the file",
         b::cat({b::box("ftyp", b::zeros(8)), b::box_sized("moov", 0, {}),
                 b::Bytes(good_moov.begin() + 8, good_moov.end())}),
         good},
        {"a 64-bit top-level size",
         b::cat({b::box64("free", b::zeros(3)),
                 b::box64("moov", b::Bytes(good_moov.begin() + 8, good_moov.end()))}),
         good},
        {"a 64-bit size below 16",
         b::cat({b::be32(1), b::Bytes{'f', 'r', 'e', 'e'}, b::be64(15), b::zeros(8)}),
         std::string("bad box size 15")},
        {"a top-level size below 8", b::cat({b::box_sized("free", 7, {}), b::zeros(8)}),
         std::string("bad box size 7")},
        {"a top-level size past the end", b::box_sized("free", 1000, b::zeros(8)),
         std::string("bad box size 1000")},
        {"a 64-bit size past the end",
         b::cat({b::be32(1), b::Bytes{'m', 'd', 'a', 't'}, b::be64(1ull << 40)}),
         std::string("bad box size 1099511627776")},
        {"an inner 64-bit header cut short",
         b::file_with(moov_of(
             {b::mvhd(44100), good_trak(), b::be32(1), b::Bytes{'f', 'r', 'e', 'e'}, b::zeros(4)})),
         std::string("short box")},
        {"an inner size past its parent",
         b::file_with(moov_of({b::mvhd(44100), b::box_sized("free", 100, b::zeros(4))})),
         std::string("bad box size 100")},
        {"an inner size below its header",
         b::file_with(moov_of({b::mvhd(44100), b::box_sized("free", 4, b::zeros(4))})),
         std::string("bad box size 4")},
        {"an inner 64-bit size below its header",
         b::file_with(
             moov_of({b::mvhd(44100), b::be32(1), b::Bytes{'f', 'r', 'e', 'e'}, b::be64(12)})),
         std::string("bad box size 12")},
        {"an inner box of size 0 runs to the end of its parent",
         b::file_with(
             moov_of({b::mvhd(44100), good_trak(), b::box_sized("free", 0, b::zeros(30))})),
         good},
        {"an empty mvhd", b::file_with(moov_of({b::box("mvhd", {}), good_trak()})),
         std::string("short box")},
        {"a short mvhd", b::file_with(moov_of({b::box("mvhd", b::zeros(15)), good_trak()})),
         std::string("short box")},
        {"a short version-1 mvhd",
         b::file_with(moov_of({b::box("mvhd", b::cat({b::Bytes{1}, b::zeros(22)})), good_trak()})),
         std::string("short box")},
        {"a version-1 mvhd and mdhd",
         b::file_with(moov_of({b::mvhd(1000, 1), trak_of(b::elst(1000, 1024), b::mdhd(44100, 1),
                                                         b::hdlr("soun"), b::stsd("mp4a"))})),
         good},
        {"a short mdhd",
         b::file_with(
             moov_of({b::mvhd(44100), trak_of(b::elst(44100, 1024), b::box("mdhd", b::zeros(15)),
                                              b::hdlr("soun"), b::stsd("mp4a"))})),
         std::string("short box")},
        {"a short hdlr",
         b::file_with(
             moov_of({b::mvhd(44100), trak_of(b::elst(44100, 1024), b::mdhd(44100),
                                              b::box("hdlr", b::zeros(11)), b::stsd("mp4a"))})),
         std::string("short hdlr")},
        {"a short stsd",
         b::file_with(
             moov_of({b::mvhd(44100), trak_of(b::elst(44100, 1024), b::mdhd(44100), b::hdlr("soun"),
                                              b::box("stsd", b::zeros(15)))})),
         std::string("short stsd")},
        {"a short elst",
         b::file_with(moov_of({b::mvhd(44100), trak_of(b::box("elst", b::zeros(7)), b::mdhd(44100),
                                                       b::hdlr("soun"), b::stsd("mp4a"))})),
         std::string("short box")},
        {"an edit list without entries",
         b::file_with(moov_of({b::mvhd(44100), trak_of(b::elst(44100, 1024, 0, 0), b::mdhd(44100),
                                                       b::hdlr("soun"), b::stsd("mp4a"))})),
         std::string("edit list with more than one entry")},
        {"an edit list of two entries",
         b::file_with(moov_of({b::mvhd(44100), trak_of(b::elst(44100, 1024, 0, 2), b::mdhd(44100),
                                                       b::hdlr("soun"), b::stsd("mp4a"))})),
         std::string("edit list with more than one entry")},
        {"a version-0 entry cut short",
         b::file_with(
             moov_of({b::mvhd(44100), trak_of(b::full("elst", 0, b::cat({b::be32(1), b::zeros(7)})),
                                              b::mdhd(44100), b::hdlr("soun"), b::stsd("mp4a"))})),
         std::string("short box")},
        {"a version-1 entry cut short",
         b::file_with(moov_of(
             {b::mvhd(44100), trak_of(b::full("elst", 1, b::cat({b::be32(1), b::zeros(15)})),
                                      b::mdhd(44100), b::hdlr("soun"), b::stsd("mp4a"))})),
         std::string("short box")},
        {"a version-1 edit list has 64-bit fields",
         b::file_with(
             moov_of({b::mvhd(44100), trak_of(b::elst(5'000'000'000ull, 3'000'000'000ll, 1),
                                              b::mdhd(44100), b::hdlr("soun"), b::stsd("mp4a"))})),
         LoopInfo{3'000'000'000ull, 5'000'000'000ull, 44100}},
        {"any other version has 32-bit fields",
         b::file_with(moov_of({b::mvhd(44100), trak_of(b::elst(44100, 2112, 7), b::mdhd(44100),
                                                       b::hdlr("soun"), b::stsd("mp4a"))})),
         LoopInfo{2112, 44100, 44100}},
        {"a 32-bit media time of -1 is widened with its sign",
         b::file_with(moov_of({b::mvhd(44100), trak_of(b::elst(44100, -1), b::mdhd(44100),
                                                       b::hdlr("soun"), b::stsd("mp4a"))})),
         std::string("bad timescale or edit list")},
        {"no mvhd", b::file_with(moov_of({good_trak()})),
         std::string("bad timescale or edit list")},
        {"a media timescale of 0", b::file_with(b::moov(44100, {{.media_timescale = 0}})),
         std::string("bad timescale or edit list")},
        {"no sound track", b::file_with(b::moov(44100, {{.handler = "vide"}})),
         std::string("no audio track")},
        {"no track at all", b::file_with(moov_of({b::mvhd(44100)})), std::string("no audio track")},
        {"the first sound track is not AAC",
         b::file_with(
             b::moov(44100, {{.handler = "vide", .entry = "avc1"}, {.entry = "ac-3"}, {}})),
         std::string("no AAC track")},
        {"the first sound track is taken", b::file_with(b::moov(44100, {{.media_time = 2112}, {}})),
         LoopInfo{2112, 44100, 44100}},
        {"no edit list", b::file_with(b::moov(44100, {{.edit = false}})),
         std::string("no edit list, the loop would not be gapless")},
        {"73.5 frames round up to 74",
         b::file_with(b::moov(600, {{.media_timescale = 44100, .duration = 1, .media_time = 0}})),
         LoopInfo{0, 74, 44100}},
        {"a duration in milliseconds",
         b::file_with(b::moov(1000, {{.media_timescale = 44100, .duration = 44100}})),
         LoopInfo{1024, 1'944'810, 44100}},
        {"a zero duration", b::file_with(b::moov(44100, {{.duration = 0}})),
         std::string("empty loop")},
        {"a duration that rounds to 0",
         b::file_with(b::moov(1000, {{.media_timescale = 1, .duration = 499}})),
         std::string("empty loop")},
        {"track boxes before any trak are ignored",
         b::file_with(moov_of({b::mvhd(44100), b::box("hdlr", b::zeros(3)), b::box("stsd", {}),
                               b::box("elst", {}), b::box("mdhd", {}), good_trak()})),
         good},
        {"fewer than 8 bytes left in a container are ignored",
         b::file_with(moov_of({b::mvhd(44100), trak_with_stbl_tail(b::zeros(7)), b::zeros(5)})),
         good},
    };
    return c;
}

}  // namespace

// One temporary file is rewritten for every row. A row that wants a LoopInfo must read
// successfully and compare equal; any other row must fail with exactly its text.
TEST(LoopInfo, HandMadeBoxes) {
    tovra::test_support::TempDir dir("loop-info");
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto path = dir.path / "case.m4a";
        write_bytes(path, c.file);
        const auto got = loop_info::read(path);
        if (const auto* info = std::get_if<LoopInfo>(&c.want)) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, *info);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), std::get<std::string>(c.want));
        }
    }
}

TEST(LoopInfo, MoovSizeLimit) {
    tovra::test_support::TempDir dir("loop-info");
    // A moov of exactly 16 MiB is read; one byte more is refused before it is read.
    const auto head = b::moov(44100, {{}});
    // The head loses its own 8-byte header when moved into body, and the free box adds 8 bytes of
    // header to pad zeros. The rewrapped moov is then head.size() + pad + 8 bytes, exactly
    // max_moov_size.
    const std::uint64_t pad = loop_info::max_moov_size - head.size() - 8;
    b::Bytes body(head.begin() + 8, head.end());
    const auto filler = b::box("free", b::zeros(pad));
    body.insert(body.end(), filler.begin(), filler.end());
    const auto path = dir.path / "big.m4a";

    write_bytes(path, b::box("moov", body));
    ASSERT_EQ(std::filesystem::file_size(path), loop_info::max_moov_size);
    const auto exact = loop_info::read(path);
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(*exact, good);

    // One more body byte makes the moov max_moov_size + 1 bytes, which must be refused as too
    // large rather than read.
    body.push_back(0);
    write_bytes(path, b::box("moov", body));
    EXPECT_EQ(error_of(loop_info::read(path)), "moov too large");
}

TEST(LoopInfo, DeepNestingFailsInsteadOfExhaustingTheStack) {
    tovra::test_support::TempDir dir("loop-info");
    // 16 MiB of moov headers, each the whole of its parent's body: two million levels.
    const std::size_t total = loop_info::max_moov_size;
    b::Bytes nested(total);
    // Each 8-byte step writes a moov header whose size is everything left in the buffer, so every
    // box's body is the next header. Over 16 MiB that gives 2,097,152 levels, with the innermost
    // box 8 bytes and empty.
    for (std::size_t at = 0; at + 8 <= total; at += 8) {
        const auto size = static_cast<std::uint32_t>(total - at);
        // The size is written big-endian, most significant byte first, ahead of the four type
        // letters. It fits in 32 bits because the total is 16 MiB.
        const std::uint8_t header[8] = {static_cast<std::uint8_t>(size >> 24),
                                        static_cast<std::uint8_t>(size >> 16),
                                        static_cast<std::uint8_t>(size >> 8),
                                        static_cast<std::uint8_t>(size),
                                        'm',
                                        'o',
                                        'o',
                                        'v'};
        std::copy(header, header + 8, nested.begin() + static_cast<std::ptrdiff_t>(at));
    }
    const auto path = dir.path / "deep.m4a";
    write_bytes(path, nested);
    // The walk must stop with a depth error instead of recursing two million times.
    EXPECT_EQ(error_of(loop_info::read(path)), "boxes nested too deeply");

    // Real depths, and more, still pass: a file's boxes inside 20 further edts levels.
    b::Bytes deep = b::cat({b::mvhd(44100), good_trak()});
    for (int i = 0; i < 20; ++i) {
        deep = b::box("edts", deep);
    }
    std::uint32_t movie = 0;
    std::vector<loop_info::TrackBoxes> tracks;
    // walk fills movie and tracks through its reference arguments and is expected to report
    // success.
    ASSERT_TRUE(loop_info::walk(deep, movie, tracks));
    EXPECT_EQ(movie, 44100u);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_TRUE(tracks[0].edit);
}

// The error for a file that cannot be opened is the operating system's own message for ENOENT,
// compared as text.
TEST(LoopInfo, MissingFileGivesTheSystemsText) {
    EXPECT_EQ(error_of(loop_info::read("/nonexistent/track.m4a")),
              std::system_category().message(ENOENT));
}
