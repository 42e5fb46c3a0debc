#pragma once
// Test rig: a temporary folder, files in and out of it, and the openssl command line tool.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tovra::firmware::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

class TempDir {
  public:
    TempDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "tovra-fw-XXXXXX").string();
        if (!mkdtemp(templ.data())) ADD_FAILURE() << "mkdtemp failed";
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

inline Bytes read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Runs an openssl command quietly; the test fails when it does.
inline void openssl(const std::string& args) {
    const std::string cmd = "openssl " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace tovra::firmware::testing

namespace tovra::firmware::testing {

// What an openssl command prints on standard output.
inline std::string openssl_output(const std::string& args) {
    const std::string cmd = "openssl " + args + " 2>/dev/null";
    std::string out;
    if (FILE* f = popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n = 0;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        EXPECT_EQ(pclose(f), 0) << cmd;
    } else {
        ADD_FAILURE() << "cannot run " << cmd;
    }
    return out;
}

}  // namespace tovra::firmware::testing
