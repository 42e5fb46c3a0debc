/*
 * Finds the gapless loop of an MP4 audio file: where the sound track's single edit starts and how
 * many media units it lasts. read scans the file's top-level boxes by seeking from header to
 * header, loads only the moov body and hands it to parse_moov. parse_moov uses walk_at to descend
 * the container boxes recursively, filling the movie timescale and, per trak, a TrackBoxes with
 * its media timescale, handler, sample entry type and edit. It then takes the first sound track,
 * requires AAC and an edit list, and converts the edit's duration from movie to media units.
 */
#include "soundscape/loop_info.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>

namespace tovra_app_lib::soundscape::loop_info {

namespace {

using Bytes = std::span<const std::uint8_t>;
using Error = std::unexpected<std::string>;
// Holds a 32-bit timescale times a 64-bit duration plus the rounding term without overflow.
__extension__ using u128 = unsigned __int128;

std::uint32_t be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

std::uint64_t be64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(be32(p)) << 32 | be32(p + 4);
}

bool is(const std::uint8_t* type, std::string_view name) {
    return std::string_view(reinterpret_cast<const char*>(type), 4) == name;
}

Error bad_size(std::uint64_t size) {
    return Error("bad box size " + std::to_string(size));
}

std::string os_error(int err) {
    return std::system_category().message(err);
}

// The timescale of an mvhd or mdhd body.
std::expected<std::uint32_t, std::string> timescale(Bytes body) {
    if (body.empty()) {
        return Error("short box");
    }
    // Version 1 has 64-bit creation and modification times, which moves the timescale from byte 12
    // to byte 20.
    const bool v1 = body[0] == 1;
    if (body.size() < (v1 ? 24u : 16u)) {
        return Error("short box");
    }
    return be32(body.data() + (v1 ? 20 : 12));
}

std::expected<Edit, std::string> edit_entry(Bytes body) {
    if (body.size() < 8) {
        return Error("short box");
    }
    // Bytes 4 to 7 hold the entry count; only exactly one edit passes, so an empty list also fails
    // here.
    if (be32(body.data() + 4) != 1) {
        return Error("edit list with more than one entry");
    }
    // Version 1 entries hold a 64-bit duration and media time at bytes 8 and 16; version 0 entries
    // hold 32-bit ones at 8 and 12.
    if (body[0] == 1) {
        if (body.size() < 24) {
            return Error("short box");
        }
        return Edit{be64(body.data() + 8), static_cast<std::int64_t>(be64(body.data() + 16))};
    }
    if (body.size() < 16) {
        return Error("short box");
    }
    return Edit{be32(body.data() + 8),
                static_cast<std::int32_t>(be32(body.data() + 12))};  // widened with its sign
}

bool is_container(const std::uint8_t* type) {
    // Only these boxes are descended into; every other box is passed over by its size.
    for (auto name : {"moov", "trak", "mdia", "minf", "stbl", "edts"}) {
        if (is(type, name)) {
            return true;
        }
    }
    return false;
}

std::expected<void, std::string> walk_at(Bytes bytes, std::uint32_t& movie_timescale,
                                         std::vector<TrackBoxes>& tracks, int depth) {
    // Containers nest only a few levels in real files; a crafted moov could nest millions.
    if (depth > max_depth) {
        return Error("boxes nested too deeply");
    }
    std::size_t at = 0;
    while (bytes.size() - at >= 8) {
        const std::size_t remaining = bytes.size() - at;
        const std::uint8_t* header = bytes.data() + at;
        std::uint64_t size = be32(header);
        std::size_t header_size = 8;
        // A size of 1 means a 64-bit size follows the type; a size of 0 means the box runs to the
        // end of the bytes.
        if (size == 1) {
            if (remaining < 16) {
                return Error("short box");
            }
            size = be64(header + 8);
            header_size = 16;
        } else if (size == 0) {
            size = remaining;
        }
        // The size must cover its own header and fit in what is left, so the body stays inside the
        // bytes and the offset always moves forward.
        if (size > remaining || size < header_size) {
            return bad_size(size);
        }
        const std::uint8_t* type = header + 4;
        const Bytes body =
            bytes.subspan(at + header_size, static_cast<std::size_t>(size) - header_size);

        if (is(type, "trak")) {
            // The track is opened before its children are walked, so their boxes land in it; track
            // boxes met before any trak are ignored.
            tracks.emplace_back();
        } else if (is(type, "mvhd")) {
            auto ts = timescale(body);
            if (!ts) {
                return std::unexpected(std::move(ts.error()));
            }
            movie_timescale = *ts;
        } else if (!tracks.empty()) {
            TrackBoxes& track = tracks.back();
            if (is(type, "mdhd")) {
                auto ts = timescale(body);
                if (!ts) {
                    return std::unexpected(std::move(ts.error()));
                }
                track.media_timescale = *ts;
            } else if (is(type, "hdlr")) {
                // The handler type follows the version, the flags and a 4-byte predefined field.
                if (body.size() < 12) {
                    return Error("short hdlr");
                }
                std::copy_n(body.data() + 8, 4, track.handler_type.begin());
            } else if (is(type, "stsd")) {
                // The first sample entry's type follows the version, flags, entry count and that
                // entry's own 4-byte size.
                if (body.size() < 16) {
                    return Error("short stsd");
                }
                std::copy_n(body.data() + 12, 4, track.entry_type.begin());
            } else if (is(type, "elst")) {
                auto edit = edit_entry(body);
                if (!edit) {
                    return std::unexpected(std::move(edit.error()));
                }
                track.edit = *edit;
            }
        }

        if (is_container(type)) {
            // The recursion shares the timescale and track list, and an error at any depth ends
            // the whole walk.
            if (auto r = walk_at(body, movie_timescale, tracks, depth + 1); !r) {
                return r;
            }
        }
        at += static_cast<std::size_t>(size);
    }
    return {};  // fewer than 8 bytes left over are ignored
}

// Closes the descriptor on every path.
class File {
  public:
    explicit File(int fd) : fd_(fd) {}
    ~File() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

std::expected<void, std::string> seek(int fd, std::uint64_t offset) {
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        return Error(os_error(errno));
    }
    return {};
}

// Reads exactly out.size() bytes.
std::expected<void, std::string> read_exact(int fd, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Error(os_error(errno));
        }
        if (n == 0) {
            return Error("unexpected end of file");  // the file shrank under us
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

std::expected<void, std::string> walk(Bytes bytes, std::uint32_t& movie_timescale,
                                      std::vector<TrackBoxes>& tracks) {
    // Starts at depth 0, while parse_moov starts at 1 because its bytes are already inside a moov.
    return walk_at(bytes, movie_timescale, tracks, 0);
}

std::expected<LoopInfo, std::string> parse_moov(Bytes body) {
    std::uint32_t movie_timescale = 0;
    std::vector<TrackBoxes> tracks;
    // The moov itself is the first level.
    if (auto r = walk_at(body, movie_timescale, tracks, 1); !r) {
        return std::unexpected(std::move(r.error()));
    }
    const TrackBoxes* sound = nullptr;
    // Only the first track whose handler is "soun" is considered; later sound tracks are never
    // checked.
    for (const auto& t : tracks) {
        if (is(t.handler_type.data(), "soun")) {
            sound = &t;
            break;
        }
    }
    if (!sound) {
        return Error("no audio track");
    }
    if (!is(sound->entry_type.data(), "mp4a")) {
        return Error("no AAC track");
    }
    if (!sound->edit) {
        return Error("no edit list, the loop would not be gapless");
    }
    const Edit edit = *sound->edit;
    // A zero movie timescale would divide by zero below; a negative media time marks an empty edit
    // with no loop start.
    if (movie_timescale == 0 || sound->media_timescale == 0 || edit.media_time < 0) {
        return Error("bad timescale or edit list");
    }
    // The duration in media units, rounded half up; the quotient keeps its low 64 bits.
    const u128 scaled =
        static_cast<u128>(sound->media_timescale) * edit.segment_duration + movie_timescale / 2;
    // Example: media timescale 44100, movie timescale 1000 and a duration of 30000 give (44100 ×
    // 30000 + 500) / 1000 = 1323000 frames.
    const auto frames = static_cast<std::uint64_t>(scaled / movie_timescale);
    // A duration that rounds to zero frames is refused.
    if (frames == 0) {
        return Error("empty loop");
    }
    return LoopInfo{static_cast<std::uint64_t>(edit.media_time), frames, sound->media_timescale};
}

std::expected<LoopInfo, std::string> read(const std::filesystem::path& path) {
    const File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return Error(os_error(errno));
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        return Error(os_error(errno));
    }
    const auto length = static_cast<std::uint64_t>(st.st_size);

    // Top-level boxes are passed over by seeking from one header to the next: the media data
    // before a moov at the end is never read.
    std::uint64_t offset = 0;
    while (offset + 8 <= length) {
        std::uint8_t header[16];
        if (auto r = seek(file.get(), offset); !r) {
            return std::unexpected(std::move(r.error()));
        }
        // Only the 8-byte short header is read first; the 64-bit size is read only when the short
        // size is 1.
        if (auto r = read_exact(file.get(), {header, 8}); !r) {
            return std::unexpected(std::move(r.error()));
        }
        std::uint64_t size = be32(header);
        std::uint64_t header_size = 8;
        const std::uint64_t rest = length - offset;
        if (size == 1) {
            if (auto r = read_exact(file.get(), {header + 8, 8}); !r) {
                return std::unexpected(std::move(r.error()));
            }
            size = be64(header + 8);
            header_size = 16;
            // Every size is checked to fit in what remains, so offset never passes length and the
            // loop's sum cannot wrap.
            if (size < 16 || size > rest) {
                return bad_size(size);
            }
        } else if (size == 0) {
            size = rest;
        } else if (size < 8 || size > rest) {
            return bad_size(size);
        }

        if (is(header + 4, "moov")) {
            // The whole moov is read into memory, so its size is capped before the buffer is
            // allocated.
            if (size > max_moov_size) {
                return Error("moov too large");
            }
            // Already at the body: read it whole.
            std::vector<std::uint8_t> body(static_cast<std::size_t>(size - header_size));
            if (auto r = read_exact(file.get(), body); !r) {
                return std::unexpected(std::move(r.error()));
            }
            // The first moov decides the result; any box after it is never looked at.
            return parse_moov(body);
        }
        offset += size;
    }
    // Also the answer for an empty file or one whose tail is too short for a header.
    return Error("no moov");
}

}  // namespace tovra_app_lib::soundscape::loop_info
