/*
 * Merges the built-in tracks with the loaded or shipped catalogue, starts the player once, and
 * lays out the soundscape cache and marks paths. It also writes files atomically, reads whole
 * files, and loads or seeds the marks of seen and announced tracks. manifest copies the loaded
 * catalogue under the mutex and does all parsing and merging after releasing it. read_marks goes
 * through load_marks, which sets aside a marks file that does not parse. seed_marks writes through
 * write_atomic, and only when nothing at all is at the marks path.
 */
#include "soundscape/soundscapes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "tovra/log/log.hpp"
#include "tovra/shell/app_handle.hpp"
#include "user_files/set_aside.hpp"

namespace tovra_app_lib {

namespace {

constexpr std::string_view soundscapes_log = "tovra_app_lib::soundscape";

}  // namespace

Soundscapes::Soundscapes() : Soundscapes(soundscape::catalog::host_base(), {}) {}

Soundscapes::Soundscapes(std::string catalog_base, soundscape::HttpSettings http,
                         soundscape::DeleteRetry retry)
    : catalog_base_(std::move(catalog_base)), http_(std::move(http)), retry_(retry) {}

// The optional is copied under the lock so that parsing the shipped text and merging run unlocked.
// If the shipped text fails to parse, a default Manifest stands in, leaving only the built-in
// tracks.
soundscape::catalog::Manifest Soundscapes::manifest() const {
    std::optional<soundscape::catalog::Manifest> loaded;
    {
        std::lock_guard lock(mutex_);
        loaded = inner_.manifest;
    }
    if (!loaded) {
        auto shipped = soundscape::catalog::parse(soundscape::catalog::shipped_catalog());
        loaded = shipped ? std::move(*shipped) : soundscape::catalog::Manifest{};
    }
    // The result keeps the loaded catalogue's version, while the built-in tracks always come
    // first.
    soundscape::catalog::Manifest out{loaded->version, soundscape::catalog::app_tracks()};
    for (auto& t : loaded->tracks) out.tracks.push_back(std::move(t));
    return out;
}

// std::call_once makes concurrent first callers wait until start returns; if the callable throws,
// the flag stays unset and the next call tries again. Every player event is forwarded to the page
// through emit, whose result is dropped.
soundscape::Player& Soundscapes::player(tovra::shell::AppHandle& app) {
    std::call_once(player_once_, [&] {
        auto* handle = &app;  // the application outlives its managed state
        player_ = soundscape::Player::start(
            [handle](std::string_view event, const nlohmann::ordered_json& payload) {
                (void)handle->emit(event, payload);
            },
            soundscape::open_output);
    });
    return *player_;
}

namespace soundscape {

std::expected<std::filesystem::path, std::string> cache_root(tovra::shell::AppHandle& app) {
    auto dir = app.paths().app_cache_dir();
    if (!dir) return std::unexpected(dir.error());
    return *dir / "soundscapes";
}

std::expected<std::filesystem::path, std::string> marks_path(tovra::shell::AppHandle& app) {
    auto dir = app.paths().app_data_dir();
    if (!dir) return std::unexpected(dir.error());
    return *dir / marks_file_name;
}

namespace {

// Builds "{id}-{first 16 characters of the digest}{extension}". For example, id "rethymno" with a
// digest starting "0123456789abcdef" gives "rethymno-0123456789abcdef.m4a". A new digest therefore
// gives a new file name.
std::filesystem::path cache_name(const std::filesystem::path& dir, std::string_view id,
                                 const catalog::Asset& asset, std::string_view extension) {
    std::string name(id);
    name += '-';
    name += std::string_view(asset.sha256).substr(0, 16);
    name += extension;
    return dir / name;
}

// Reads errno at once, so callers take it before close, which may change errno.
std::error_code last_error() {
    return std::error_code(errno, std::generic_category());
}

}  // namespace

std::filesystem::path audio_path(const std::filesystem::path& root, std::string_view id,
                                 const catalog::Asset& audio) {
    return cache_name(root, id, audio, ".m4a");
}

std::filesystem::path artwork_path(const std::filesystem::path& root, std::string_view id,
                                   const catalog::Asset& artwork) {
    return cache_name(root / "artwork", id, artwork, ".jpg");
}

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path,
                                                  std::string_view bytes) {
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(ec);
    }
    // The temporary file replaces the target's extension, so "soundscape-marks.json" is written as
    // "soundscape-marks.tmp" beside it.
    std::filesystem::path tmp = path;
    tmp.replace_extension("tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(last_error());
    std::size_t done = 0;
    // Loops because write may accept fewer bytes than asked; a call interrupted by a signal
    // (EINTR) is retried.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto err = last_error();
            ::close(fd);
            return std::unexpected(err);
        }
        done += static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename so the renamed file never points at unwritten content.
    if (::fsync(fd) != 0) {
        auto err = last_error();
        ::close(fd);
        return std::unexpected(err);
    }
    if (::close(fd) != 0) return std::unexpected(last_error());
    // The rename replaces the target in one step, so readers see either the old or the new file.
    std::filesystem::rename(tmp, path, ec);
    if (ec) return std::unexpected(ec);
    return {};
}

void emit_catalog(tovra::shell::AppHandle& app) {
    (void)app.emit(catalog_event, nlohmann::json(nullptr));
}

// Reads in 16 KiB chunks until read returns 0, retrying on EINTR; an empty file gives an empty
// string.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

std::expected<Marks, std::error_code> load_marks(const std::filesystem::path& path) {
    // A folder at the path opens but cannot be read: unreadable, like a missing file.
    auto text = read_file(path);
    // A missing or unreadable file gives empty marks without being set aside.
    if (!text) return Marks{};
    if (auto marks = parse_marks(*text)) return std::move(*marks);
    // Only text that fails parse_marks is moved aside; after a successful move the caller starts
    // over with empty lists.
    auto moved = user_files::set_aside(path, soundscapes_log, "soundscape marks malformed");
    if (!moved) return std::unexpected(moved.error());
    return Marks{};
}

Marks read_marks(tovra::shell::AppHandle& app) {
    auto path = marks_path(app);
    if (!path) return {};
    // Any error, from resolving the path or from setting the file aside, ends as empty marks.
    return load_marks(*path).value_or(Marks{});
}

void seed_marks(tovra::shell::AppHandle& app, const catalog::Manifest& catalogue) {
    auto path = marks_path(app);
    if (!path) return;
    struct stat meta;
    // lstat does not follow links, so a dangling link or a folder at the path also counts as
    // present, and existing marks are never overwritten.
    if (::lstat(path->c_str(), &meta) == 0) return;  // something exists there already
    Marks m;
    for (const auto& t : catalog::app_tracks()) m.announced.push_back(t.id);
    for (const auto& t : catalogue.tracks) m.announced.push_back(t.id);
    // Marking every current id as seen means no track shows as new on the first run.
    m.seen = m.announced;
    // A failed seed is only logged, so the next run tries again because nothing exists at the path
    // yet.
    if (auto written = write_atomic(*path, marks_text(m)); !written)
        tovra::log::warn(soundscapes_log, "soundscape marks could not be seeded",
                         {{"error", written.error().message()}});
}

}  // namespace soundscape

}  // namespace tovra_app_lib
