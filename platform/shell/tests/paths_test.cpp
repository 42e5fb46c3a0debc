/*
 * Checks XdgPathResolver and parse_user_dir with an environment lookup injected through env_of, so
 * the process environment plays no part. Directories are named after the identifier, under
 * absolute XDG_DATA_HOME or XDG_CACHE_HOME values or the HOME defaults. Relative values are
 * ignored, and with neither HOME nor an XDG value there is no directory. The download directory
 * comes from user-dirs.dirs under XDG_CONFIG_HOME and is read again on each call.
 */
#include "tovra/shell/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "tovra/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tovra::shell::XdgPathResolver;

// Returns a lookup over its own copy of the map; any name not in the map reads as unset.
XdgPathResolver::Env env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

using tovra::test_support::TempDir;

TEST(XdgPathResolver, NamesDirectoriesAfterTheIdentifier) {
    // The log directory is "logs" under the data directory, and the resource directory is the path
    // given to the constructor.
    XdgPathResolver defaults("com.tovra.desktop", "/opt/tovra", env_of({{"HOME", "/home/u"}}));
    EXPECT_EQ(defaults.app_data_dir().value(), "/home/u/.local/share/com.tovra.desktop");
    EXPECT_EQ(defaults.app_cache_dir().value(), "/home/u/.cache/com.tovra.desktop");
    EXPECT_EQ(defaults.app_log_dir().value(), "/home/u/.local/share/com.tovra.desktop/logs");
    EXPECT_EQ(defaults.resource_dir().value(), "/opt/tovra");

    XdgPathResolver custom(
        "com.tovra.desktop", "",
        env_of({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "relative"}}));
    EXPECT_EQ(custom.app_data_dir().value(), "/d/com.tovra.desktop");
    EXPECT_EQ(custom.app_cache_dir().value(), "/home/u/.cache/com.tovra.desktop")
        << "relative values are ignored";
    // An empty resource path gives no resource directory.
    EXPECT_FALSE(custom.resource_dir());

    XdgPathResolver homeless("com.tovra.desktop", "", env_of({}));
    EXPECT_FALSE(homeless.app_data_dir());
    EXPECT_FALSE(homeless.download_dir());
    // XDG_DATA_HOME alone is enough for the data directory even without HOME.
    EXPECT_EQ(XdgPathResolver("x", "", env_of({{"XDG_DATA_HOME", "/d"}})).app_data_dir().value(),
              "/d/x");
}

// Only the exact XDG_DOWNLOAD_DIR key counts, with spaces allowed around '='. The value must be
// quoted and either absolute or starting with $HOME. Commented lines are skipped, and when the key
// appears twice the last line wins.
TEST(ParseUserDir, ReadsTheDownloadEntry) {
    const fs::path home = "/home/u";
    struct Case {
        std::string_view text;
        std::optional<fs::path> dir;
    } cases[] = {
        {"XDG_DOWNLOAD_DIR=\"$HOME/Lataukset\"\n", fs::path("/home/u/Lataukset")},
        {"# XDG_DOWNLOAD_DIR=\"$HOME/no\"\nXDG_DOWNLOAD_DIR=\"/mnt/dl\"", fs::path("/mnt/dl")},
        {"XDG_DOWNLOAD_DIR = \"$HOME/Sp ace\"", fs::path("/home/u/Sp ace")},
        {"XDG_DOWNLOAD_DIR=\"$HOME\"", fs::path("/home/u")},
        {"XDG_DOWNLOAD_DIR=\"relative/dir\"", std::nullopt},
        {"XDG_DOWNLOAD_DIR=$HOME/unquoted", std::nullopt},
        {"XDG_DOWNLOADS_DIR=\"$HOME/x\"\nXDG_MUSIC_DIR=\"$HOME/m\"", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"", fs::path("/home/u/b")},
        // An escaped quote belongs to the value; a value whose last quote is escaped never ends.
        {R"(XDG_DOWNLOAD_DIR="$HOME/My \"Files\" \\ here")",
         fs::path(R"(/home/u/My "Files" \ here)")},
        {R"(XDG_DOWNLOAD_DIR="/mnt/dl\")", std::nullopt},
        // "$HOME//srv" is the home directory's text and "//srv": still under the home directory.
        {R"(XDG_DOWNLOAD_DIR="$HOME//srv")", fs::path("/home/u//srv")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tovra::shell::parse_user_dir(c.text, "DOWNLOAD", home), c.dir) << c.text;
}

TEST(XdgPathResolver, DownloadDirComesFromUserDirsFile) {
    TempDir tmp;
    const auto config = tmp.path / "config";
    fs::create_directories(config);
    XdgPathResolver paths(
        "x", "", env_of({{"HOME", tmp.path.string()}, {"XDG_CONFIG_HOME", config.string()}}));
    // Without a user-dirs.dirs file, the default is HOME/Downloads.
    EXPECT_EQ(paths.download_dir().value(), tmp.path / "Downloads")
        << "no file: the conventional default";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the same resolver reads it again below.
    std::ofstream(config / "user-dirs.dirs")
        << "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Lataukset\"\n";
    EXPECT_EQ(paths.download_dir().value(), tmp.path / "Lataukset");
}

}  // namespace
