// Arbitrary text as a user-dirs file, alone and as the quoted value of the download entry. A
// directory that reads is absolute, one given relative to the home directory stays under it, and
// the entry written back for it (quotes and backslashes escaped) reads as the same directory.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tovra/shell/paths.hpp"

namespace fs = std::filesystem;
using tovra::shell::parse_user_dir;

namespace {

const fs::path home = "/home/u";

void check(bool ok) {
    if (!ok) std::abort();
}

std::string entry(std::string_view value) {
    std::string line = "XDG_DOWNLOAD_DIR=\"";
    for (char c : value) {
        if (c == '"' || c == '\\') line += '\\';
        line += c;
    }
    return line + "\"\n";
}

// "$HOME/rest" stands for the home directory's text followed by "/rest", whatever the rest holds.
bool under_home(const fs::path& dir) {
    return dir.native().starts_with(home.native() + "/");
}

void read_and_check(std::string_view text, bool home_relative) {
    const auto dir = parse_user_dir(text, "DOWNLOAD", home);
    if (!dir) return;
    check(dir->is_absolute());
    if (home_relative) check(under_home(*dir));
    // A line cannot hold a line feed, so such a directory has no entry that reads it back.
    const std::string written = dir->string();
    if (written.find('\n') != std::string::npos) return;
    const auto again = parse_user_dir(entry(written), "DOWNLOAD", home);
    check(again && *again == *dir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    read_and_check(input, false);
    std::string value(input.substr(0, input.find_first_of("\"\n")));
    read_and_check(entry(value), false);
    read_and_check(entry("$HOME/" + value), true);
    return 0;
}
