/*
 * Builds, caches and inspects AAC-in-MP4 test files by running ffmpeg and ffprobe and by patching
 * bytes directly. make turns a Recipe into a cache file name and, only when that file is absent,
 * runs ffmpeg through run into a private .part name and renames it into place; patched does the
 * same for edited copies of an existing file. The probe functions parse the text run returns,
 * while child and find_path walk box headers in memory to locate the fields the with_ functions
 * overwrite.
 */
#include "tovra/media_fixtures/fixtures.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace tovra::media_fixtures {

namespace fs = std::filesystem;

namespace {

// Part of every cached file's name: change it when the way files are made changes, so a build
// folder's older files are not taken for new ones.
constexpr std::string_view recipe_tag = "r1";

// A missing or unreadable file yields an empty string, which patched treats as a failure.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A name no other process of this machine uses at the same time.
fs::path private_name(const fs::path& target) {
    // The process id plus a per-process counter: for x.m4a in process 1234 the first two calls
    // give x.m4a.1234.0.part and x.m4a.1234.1.part, in the target's own folder so the later rename
    // stays in one file system.
    static unsigned counter = 0;
    return target.parent_path() / (target.filename().string() + "." + std::to_string(::getpid()) +
                                   "." + std::to_string(counter++) + ".part");
}

// Default stream formatting: 441 gives "441" and 0.5 gives "0.5"; file names and ffmpeg
// expressions both use it, so a name matches the values actually given to ffmpeg.
std::string format_number(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

std::string layout_name(unsigned channels) {
    switch (channels) {
        case 1:
            return "mono";
        case 2:
            return "stereo";
        case 6:
            return "5.1";
        default:
            return std::to_string(channels) + "c";
    }
}

std::uint32_t get32(const std::string& b, std::size_t at) {
    // Each byte goes through unsigned char first, so bytes at 0x80 and above are not sign-extended
    // before the shift.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

void put32(std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
    }
}

// body is where the box's content starts, past an 8- or 16-byte header; end is one past its last
// byte.
struct Found {
    std::size_t body = 0;  // offset of the body
    std::size_t end = 0;
};

// The first box of `type` among the boxes of [begin, end).
std::optional<Found> child(const std::string& b, std::size_t begin, std::size_t end,
                           std::string_view type) {
    // Walks sibling headers: a box of size 24 at offset 100 gives body 108 and end 124, and the
    // next sibling starts at 124. Size 1 reads the 64-bit size after the type, size 0 runs to end,
    // and a size smaller than its header or past end stops the walk with nullopt.
    std::size_t at = begin;
    while (at + 8 <= end) {
        std::uint64_t size = get32(b, at);
        std::size_t header = 8;
        if (size == 1) {
            size = static_cast<std::uint64_t>(get32(b, at + 8)) << 32 | get32(b, at + 12);
            header = 16;
        } else if (size == 0) {
            size = end - at;
        }
        if (size < header || size > end - at) {
            return std::nullopt;
        }
        if (std::string_view(b).substr(at + 4, 4) == type) {
            return Found{at + header, at + static_cast<std::size_t>(size)};
        }
        at += static_cast<std::size_t>(size);
    }
    return std::nullopt;
}

// The body of the box at the end of a path such as moov/trak/edts/elst (first match at each step).
Found find_path(const std::string& b, std::initializer_list<std::string_view> path,
                const fs::path& file) {
    // Starts from the whole file and searches for each type inside the body found for the one
    // before, so only the first trak is ever reached.
    Found at{0, b.size()};
    for (auto type : path) {
        auto next = child(b, at.body, at.end, type);
        if (!next) {
            throw std::runtime_error(file.string() + ": no " + std::string(type) + " box");
        }
        at = *next;
    }
    return at;
}

// Writes a patched copy of `src` under `name` beside it, unless it is already there.
fs::path patched(const fs::path& src, const std::string& suffix,
                 const std::function<void(std::string&)>& patch) {
    // The copy is named from the source's stem and the suffix, so tone.m4a with suffix edit500
    // gives tone-edit500.m4a; an existing file of that name is returned unchanged, so the name
    // alone marks the patch as done.
    const fs::path target = src.parent_path() / (src.stem().string() + "-" + suffix + ".m4a");
    if (fs::exists(target)) {
        return target;
    }
    std::string bytes = slurp(src);
    if (bytes.empty()) {
        throw std::runtime_error("cannot read " + src.string());
    }
    patch(bytes);
    const fs::path part = private_name(target);
    // Writing under a private name and renaming within one folder means other processes see either
    // no file or the whole patched one.
    std::ofstream(part, std::ios::binary) << bytes;
    fs::rename(part, target);
    return target;
}

}  // namespace

std::string run(const std::vector<std::string>& argv) {
    // Output goes through files in the cache folder rather than pipes, and private names keep
    // concurrent calls apart.
    const fs::path out = private_name(cache_dir() / "run-stdout");
    const fs::path err = private_name(cache_dir() / "run-stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input reads /dev/null, so a tool that asks for input gets end of file at once.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp looks the program up on PATH and returns an error number rather than setting
    // errno, hence strerror(rc).
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error(argv[0] + ": " + std::strerror(rc));
    }
    int status = 0;
    // Retries the wait only while a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string stdout_text = slurp(out);
    const std::string stderr_text = slurp(err);
    std::error_code ec;
    fs::remove(out, ec);
    fs::remove(err, ec);
    // Death by a signal counts as failure just as a non-zero exit does.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(argv[0] + " failed: " + stderr_text);
    }
    // stdout followed by stderr: probe_edit relies on this, since ffprobe writes its trace log to
    // stderr.
    return stdout_text + stderr_text;
}

fs::path cache_dir() {
    // An empty variable counts as unset, falling back to TOVRA_MEDIA_CACHE.
    const char* env = std::getenv("TOVRA_MEDIA_DIR");
    fs::path dir = env && *env ? fs::path(env) : fs::path(TOVRA_MEDIA_CACHE);
    fs::create_directories(dir);
    return dir;
}

fs::path make(const Recipe& recipe) {
    // With the default rate, 44100 / 100.0 gives 441 Hz.
    const double tone = recipe.tone_hz > 0 ? recipe.tone_hz : recipe.rate / 100.0;
    // Every recipe field that changes the output is in the name: the default recipe gives
    // r1-tone-44100-2ch-44100-441hz-a0.5-moovlast.m4a, and the bitrate part is added only when
    // set.
    std::string name = std::string(recipe_tag) + "-tone-" + std::to_string(recipe.rate) + "-" +
                       std::to_string(recipe.channels) + "ch-" + std::to_string(recipe.samples) +
                       "-" + format_number(tone) + "hz-a" + format_number(recipe.amplitude) +
                       (recipe.layout == Layout::faststart ? "-faststart" : "-moovlast") +
                       (recipe.edit_list ? "" : "-noelst");
    if (recipe.bitrate_kbps) {
        name += "-" + std::to_string(recipe.bitrate_kbps) + "k";
    }
    const fs::path target = cache_dir() / (name + ".m4a");
    // A file already there, made by this or another process, is reused without running ffmpeg.
    if (fs::exists(target)) {
        return target;
    }

    std::string exprs;
    // One expression per channel joined by |: two channels at 441 Hz give
    // 0.5*sin(2*PI*441*t)|0.5*sin(2*PI*882*t).
    for (unsigned c = 0; c < recipe.channels; ++c) {
        exprs += (c ? "|" : "") + format_number(recipe.amplitude) + "*sin(2*PI*" +
                 format_number(tone * (c + 1)) + "*t)";
    }
    // One second more than needed, cut to the exact frame count.
    const std::string source = "aevalsrc=exprs=" + exprs + ":s=" + std::to_string(recipe.rate) +
                               ":c=" + layout_name(recipe.channels) +
                               ":d=" + std::to_string(recipe.samples / recipe.rate + 1);
    const fs::path part = private_name(target);
    // atrim keeps exactly recipe.samples frames of the source, whose whole-second length comes
    // from integer division: 44100 frames at 44100 Hz ask for 44100 / 44100 + 1 = 2 seconds.
    std::vector<std::string> argv{"ffmpeg",
                                  "-nostdin",
                                  "-hide_banner",
                                  "-loglevel",
                                  "error",
                                  "-y",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  source,
                                  "-af",
                                  "atrim=end_sample=" + std::to_string(recipe.samples),
                                  "-c:a",
                                  "aac",
                                  "-movie_timescale",
                                  std::to_string(recipe.rate)};
    if (recipe.bitrate_kbps) {
        argv.insert(argv.end(), {"-b:a", std::to_string(recipe.bitrate_kbps) + "k"});
    }
    if (recipe.layout == Layout::faststart) {
        argv.insert(argv.end(), {"-movflags", "+faststart"});
    }
    if (!recipe.edit_list) {
        argv.insert(argv.end(), {"-use_editlist", "0"});
    }
    // The format is named outright because the .part name gives ffmpeg no extension to infer it
    // from.
    argv.insert(argv.end(), {"-f", "mp4", part.string()});
    run(argv);
    // Concurrent callers may each run ffmpeg for the same recipe; each renames only its own part
    // onto the same target.
    fs::rename(part, target);
    return target;
}

std::optional<Edit> probe_edit(const fs::path& file) {
    // The mov reader's trace line for an edit: "duration=<n> time=<n> rate=<x>".
    const std::string log = run({"ffprobe", "-hide_banner", "-v", "trace", file.string()});
    // Tries each occurrence of "duration=" in turn; one counts only when a number follows it and
    // the next two tokens start with time= and rate=, and the first that does is returned.
    for (std::size_t at = log.find("duration="); at != std::string::npos;
         at = log.find("duration=", at + 1)) {
        // Takes the text from just after "duration=" to the end of its line, or to the end of the
        // log when no newline follows.
        std::istringstream line(log.substr(at + 9, log.find('\n', at) - at - 9));
        Edit edit;
        std::string time, rate;
        if (line >> edit.duration >> time >> rate && time.starts_with("time=") &&
            rate.starts_with("rate=")) {
            edit.media_time = std::stoll(time.substr(5));
            return edit;
        }
    }
    return std::nullopt;
}

std::vector<Packet> probe_packets(const fs::path& file) {
    // Asks for one line per packet of the first audio stream, keys kept and no section name in
    // front, such as pts=0|pos=1234|size=371.
    const std::string text =
        run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
             "packet=pts,pos,size", "-of", "compact=p=0:nk=0", file.string()});
    std::vector<Packet> packets;
    std::istringstream lines(text);
    std::string l;
    while (std::getline(lines, l)) {
        Packet p;
        std::istringstream fields(l);
        std::string field;
        bool any = false;
        while (std::getline(fields, field, '|')) {
            const auto eq = field.find('=');
            // Fields without '=' or with an empty value are skipped, and a line with none of the
            // three keys adds no packet.
            if (eq == std::string::npos || eq + 1 == field.size()) {
                continue;
            }
            const std::string key = field.substr(0, eq);
            const std::string value = field.substr(eq + 1);
            if (key == "pts") {
                p.pts = std::stoll(value);
            } else if (key == "pos") {
                p.pos = std::stoull(value);
            } else if (key == "size") {
                p.size = std::stoull(value);
            } else {
                continue;
            }
            any = true;
        }
        if (any) {
            packets.push_back(p);
        }
    }
    return packets;
}

std::vector<Box> top_level_boxes(const fs::path& file) {
    const std::string b = slurp(file);
    std::vector<Box> boxes;
    std::size_t at = 0;
    // Same header rules as child, but a bad size throws instead of ending the list; size 1 with
    // fewer than 16 bytes left stays 1 and so fails the check. Trailing bytes shorter than a
    // header are ignored.
    while (at + 8 <= b.size()) {
        std::uint64_t size = get32(b, at);
        if (size == 1 && at + 16 <= b.size()) {
            size = static_cast<std::uint64_t>(get32(b, at + 8)) << 32 | get32(b, at + 12);
        } else if (size == 0) {
            size = b.size() - at;
        }
        if (size < 8 || size > b.size() - at) {
            throw std::runtime_error(file.string() + ": bad top-level box");
        }
        boxes.push_back({b.substr(at + 4, 4), at, size});
        at += static_cast<std::size_t>(size);
    }
    return boxes;
}

fs::path with_corrupt_packet(const fs::path& src, std::size_t index) {
    // The packet's file offset comes from ffprobe, so the patch hits the packet's first byte in
    // either layout.
    const auto packets = probe_packets(src);
    if (index >= packets.size()) {
        throw std::runtime_error(src.string() + ": no packet " + std::to_string(index));
    }
    const Packet p = packets[index];
    return patched(src, "corrupt" + std::to_string(index), [&](std::string& b) {
        // First element: a coupling channel element (id 2) with tag 15, which no stream of ours
        // has, so the decoder stops with "not allocated" (invalid data) at once.
        b[static_cast<std::size_t>(p.pos)] = static_cast<char>(0x5E);
    });
}

// In the elst body, four bytes of version and flags and four of entry count come first, so the
// first entry's segment duration starts at offset 8: 64 bits in version 1, otherwise 32 bits
// holding only duration's low half. The media time after it is left as it is.
fs::path with_edit_duration(const fs::path& src, std::uint64_t duration) {
    return patched(src, "edit" + std::to_string(duration), [&](std::string& b) {
        const Found elst = find_path(b, {"moov", "trak", "edts", "elst"}, src);
        if (b[elst.body] == 1) {
            put32(b, elst.body + 8, static_cast<std::uint32_t>(duration >> 32));
            put32(b, elst.body + 12, static_cast<std::uint32_t>(duration));
        } else {
            put32(b, elst.body + 8, static_cast<std::uint32_t>(duration));
        }
    });
}

// The mdhd version byte decides the timescale's offset: 4 bytes of version and flags plus two
// 32-bit times give 12, two 64-bit times give 20.
fs::path with_media_timescale(const fs::path& src, std::uint32_t timescale) {
    return patched(src, "timescale" + std::to_string(timescale), [&](std::string& b) {
        const Found mdhd = find_path(b, {"moov", "trak", "mdia", "mdhd"}, src);
        put32(b, mdhd.body + (b[mdhd.body] == 1 ? 20 : 12), timescale);
    });
}

}  // namespace tovra::media_fixtures
