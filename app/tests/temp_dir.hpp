#pragma once
// A fresh directory under /tmp for one test, removed afterwards; and whole-file helpers.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace tovra_test {

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char tmpl[] = "/tmp/tovra-app-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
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

// '#' stands for one digit, '*' for one or more; everything else must be equal.
inline bool has_shape(std::string_view text, std::string_view shape) {
    std::size_t i = 0;
    for (char c : shape) {
        if (c == '#' || c == '*') {
            if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
            ++i;
            while (c == '*' && i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        } else {
            if (i >= text.size() || text[i] != c) return false;
            ++i;
        }
    }
    return i == text.size();
}

}  // namespace tovra_test
