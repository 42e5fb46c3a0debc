#pragma once
// A fresh folder for one test, removed with everything in it at the end; and whole-file helpers.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace tovra::test_support {

class TempDir {
  public:
    // A new folder "<prefix>-XXXXXX" in the system's temporary folder.
    explicit TempDir(std::string_view prefix = "tovra-test") {
        auto pattern =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) {
            throw std::runtime_error("no temporary folder: " + pattern);
        }
        path = pattern;
    }
    ~TempDir() {
        if (keep_) {
            return;
        }
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Leaves the folder in place at the end (the logs of a failed test, for a person to read).
    void keep() { keep_ = true; }

    std::filesystem::path path;

  private:
    bool keep_ = false;
};

inline std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace tovra::test_support
