// The compiled page as the window gets it, over the test asset server (same table, same lookup
// and headers), checked against the page's build output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>

#include "webdriver.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovra_window_test;
using ::testing::HasSubstr;

// Reads the whole file in binary mode, so CR bytes survive for hash_source to normalise; a file
// that cannot be opened yields an empty string.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Both "\r\n" and a lone "\r" become "\n" before hashing, so a file with either line ending hashes
// like its LF form.
std::string hash_source(const std::string& text) {
    const std::string norm = std::regex_replace(text, std::regex("\\r\\n?"), "\n");
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(norm.data()), norm.size(), digest);
    // The 32-byte digest encodes to 44 base64 characters (11 groups of 4, ending in one '=');
    // EVP_EncodeBlock adds a terminating NUL and returns 44 without counting it, so 64 bytes leave
    // room.
    unsigned char b64[64];
    const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// Starts one asset server per suite and reads its port from the first line the server prints;
// every test then sends requests to that port.
class AssetServer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        int out[2];
        // The child's stdout is the pipe's write end, and the child does not keep the read end.
        ASSERT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const char* server = std::getenv("TOVRA_ASSET_SERVER");
        ASSERT_NE(server, nullptr) << "TOVRA_ASSET_SERVER names the server";
        const std::string exe = server;
        char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("0"), nullptr};
        ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // Reads one byte at a time until a newline or end of stream. The parent has closed its
        // copy of the write end, so a server that exits without printing ends the loop instead of
        // blocking it.
        std::string line;
        char c;
        while (line.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) line += c;
        ::close(out[0]);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+))"))) << line;
        port_ = std::stoi(m[1]);
    }
    // Sends SIGTERM, then waits up to five seconds for the child.
    static void TearDownTestSuite() {
        ::kill(pid_, SIGTERM);
        wait_child(pid_, 5s);
    }

    static fs::path build() { return TOVRA_UI_BUILD_DIR; }
    HttpReply get(const std::string& path) { return http(port_, "GET", path); }

    // The script hashes the policy must hold: every module of the build and the boot script.
    static std::vector<std::string> expected_hashes() {
        std::vector<std::string> out;
        // Collects every .js file at any depth of the build, not only those the shell names.
        for (const auto& item : fs::recursive_directory_iterator(build()))
            if (item.path().extension() == ".js") out.push_back(hash_source(read(item.path())));
        const std::string html = read(build() / "index.html");
        std::smatch m;
        // The non-greedy match takes only the first attribute-less script element of the shell.
        const std::regex inline_script(R"(<script>([\s\S]*?)</script>)");
        EXPECT_TRUE(std::regex_search(html, m, inline_script))
            << "the page shell has its boot script";
        out.push_back(hash_source(m[1]));
        return out;
    }

    // Shared by all tests of the suite. They stay -1 and 0 until SetUpTestSuite succeeds.
    static inline pid_t pid_ = -1;
    static inline int port_ = 0;
};

TEST_F(AssetServer, ShellAndUnknownPathsCarryThePolicyWithEveryScriptHash) {
    const std::string index = read(build() / "index.html");
    const auto hashes = expected_hashes();
    // More than one hash means at least one module besides the boot script.
    ASSERT_GT(hashes.size(), 1u);
    // "/settings" is not a file in the build, yet it must get the same shell and policy.
    for (const std::string path : {"/", "/settings", "/index.html"}) {
        SCOPED_TRACE(path);
        auto r = get(path);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "text/html");
        EXPECT_EQ(r.body, index);
        const std::string policy = r.header("content-security-policy");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(policy, m, std::regex("script-src ([^;]*)")));
        // Padding with blanks makes each HasSubstr check match a whole token, never part of a
        // longer one.
        const std::string script_src = " " + std::string(m[1]) + " ";
        EXPECT_THAT(script_src, HasSubstr(" 'self' "));
        EXPECT_THAT(script_src, HasSubstr(" 'unsafe-inline' "));
        for (const auto& h : hashes) EXPECT_THAT(script_src, HasSubstr(" " + h + " "));
        // Each quoted token adds two quotes; 'self' and 'unsafe-inline' are subtracted. For
        // example, 3 hashes give 10 quotes, 10 / 2 - 2 = 3.
        const auto listed = std::count(script_src.begin(), script_src.end(), '\'') / 2 - 2;
        EXPECT_EQ(static_cast<std::size_t>(listed), hashes.size())
            << "no hash beyond the build's scripts";
        EXPECT_THAT(policy, HasSubstr("object-src 'none'"));
        EXPECT_THAT(policy, HasSubstr("connect-src 'self' ipc:"));
    }
}

TEST_F(AssetServer, ContentTypesAndRequestRules) {
    fs::path module, font;
    for (const auto& item : fs::recursive_directory_iterator(build())) {
        // Takes the first module in iteration order but the last font seen; either one serves.
        if (item.path().extension() == ".js" && module.empty()) module = item.path();
        if (item.path().extension() == ".ttf") font = item.path();
    }
    ASSERT_FALSE(module.empty());
    const std::string module_path = "/" + fs::relative(module, build()).generic_string();
    auto js = get(module_path);
    EXPECT_EQ(js.status, 200);
    EXPECT_EQ(js.header("content-type"), "text/javascript");
    // Only HTML answers carry the policy header; modules carry none.
    EXPECT_EQ(js.header("content-security-policy"), "");
    EXPECT_EQ(js.body, read(module));

    // A percent-encoded dot, a query with a fragment, and a trailing slash must all resolve to the
    // same file and type.
    struct Case {
        std::string path, type;
        fs::path file;
    } cases[] = {
        {"/favicon.png", "image/png", build() / "favicon.png"},
        {"/favicon%2Epng", "image/png", build() / "favicon.png"},
        {"/favicon.png?v=2#x", "image/png", build() / "favicon.png"},
        {"/_app/version.json", "application/json", build() / "_app/version.json"},
        {"/_app/version.json/", "application/json", build() / "_app/version.json"},
    };
    for (const auto& c : cases) {
        auto r = get(c.path);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(r.header("content-type"), c.type) << c.path;
        EXPECT_EQ(r.body, read(c.file)) << c.path;
    }
    // The font's content type is checked only when the build has one, and a build without a font
    // fails the test.
    if (!font.empty()) {
        auto r = get("/" + fs::relative(font, build()).generic_string());
        EXPECT_EQ(r.header("content-type"), "application/font-sfnt");
    } else {
        ADD_FAILURE() << "the page build carries no font";
    }
}

}  // namespace
