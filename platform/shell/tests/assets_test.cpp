/*
 * Checks the generated asset table and serve_asset against the fixture site on disk, whose
 * directory comes from TOVRA_FIXTURE_SITE. Every file must be in the table, Brotli-compressed, and
 * must decompress to the same bytes. The table's script hashes must equal an independent SHA-256
 * reference. Unknown paths fall back to /index.html with a Content-Security-Policy carrying those
 * hashes. Content types come from a file signature or the requested extension. Broken entries
 * count as missing. The pure helpers normalize_request_path and policy_with_hashes are also tested
 * case by case.
 */
#include "tovra/shell/assets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tovra_shell_test {
// The table built from the fixture site, shared by every test here.
const tovra::shell::AssetTable& fixture_assets();
}

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using tovra::shell::AssetTable;
using tovra::shell::serve_asset;

constexpr std::string_view csp =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; object-src 'none'";
constexpr std::string_view origin = "tovra://localhost";

// When the variable is unset, the returned path is that message, so the first filesystem call on
// it fails naming the variable.
fs::path site() {
    const char* dir = std::getenv("TOVRA_FIXTURE_SITE");
    return dir ? dir : "TOVRA_FIXTURE_SITE is not set";
}

// Reads the whole file as raw bytes; a missing file gives an empty string.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Our own reference: "'sha256-" + base64(SHA-256(text with CR LF / CR turned into LF)) + "'".
std::string hash_source(std::string text) {
    // Each CR LF becomes one LF and a lone CR becomes LF, so "a\r\nb\rc" hashes as "a\nb\nc".
    std::string norm;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            norm += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            norm += text[i];
        }
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(norm.data()), norm.size(), digest);
    unsigned char b64[64];
    // The 32-byte digest encodes to 44 characters plus a terminating NUL, which n leaves out and
    // which fits in the 64-byte buffer. With the 8-character prefix and the closing quote, the
    // result is 53 characters, the length the hash test checks.
    const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// Returns the first header whose name matches exactly, or an empty string, which the tests read as
// "no such header".
std::string header(const tovra::shell::AssetReply& reply, std::string_view name) {
    for (const auto& [k, v] : reply.headers)
        if (k == name) return v;
    return {};
}

std::string body(const tovra::shell::AssetReply& reply) {
    return {reply.body.begin(), reply.body.end()};
}

// Requires one entry per regular file and no more, since the table's size must equal the file
// count.
TEST(AssetTable, HoldsEveryFileOfTheBuildCompressedAndRoundTrips) {
    const auto& table = tovra_shell_test::fixture_assets();
    std::size_t files = 0;
    for (const auto& item : fs::recursive_directory_iterator(site())) {
        if (!item.is_regular_file()) continue;
        ++files;
        // The lookup key is "/" plus the path relative to the site with forward slashes, so
        // docs/index.html becomes /docs/index.html.
        const std::string path = "/" + fs::relative(item.path(), site()).generic_string();
        const auto* asset = table.find(path);
        ASSERT_NE(asset, nullptr) << path;
        auto bytes = tovra::shell::brotli_decompress(asset->brotli);
        ASSERT_TRUE(bytes) << path << ": " << bytes.error();
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), read(item.path())) << path;
    }
    EXPECT_EQ(table.assets.size(), files);
    EXPECT_EQ(table.find("/nope"), nullptr);
    EXPECT_EQ(table.find("/index"), nullptr) << "lookups are by exact path";
}

TEST(AssetTable, ScriptHashesMatchTheModulesAndTheInlineBootScript) {
    const auto& table = tovra_shell_test::fixture_assets();
    std::vector<std::string> expected;
    for (const auto& item : fs::recursive_directory_iterator(site()))
        if (item.path().extension() == ".js") expected.push_back(hash_source(read(item.path())));
    // The table's own list is compared against this sorted list, so it must hold exactly one hash
    // per .js file, already in sorted order.
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> got(table.script_hashes.begin(), table.script_hashes.end());
    EXPECT_EQ(got, expected);
    for (const auto& h : got) EXPECT_EQ(h.size(), 53u);

    const std::string html = read(site() / "index.html");
    // Matches only a bare <script> tag, skipping any tag with attributes such as the module
    // script; 8 is the length of "<script>".
    const auto open = html.find("<script>") + 8;
    const std::string boot = html.substr(open, html.find("</script>", open) - open);
    auto inline_hashes = table.inline_hashes_of("/index.html");
    ASSERT_EQ(inline_hashes.size(), 1u) << "the module script with src is not inline";
    EXPECT_EQ(inline_hashes[0], hash_source(boot));
    EXPECT_TRUE(table.inline_hashes_of("/docs/index.html").empty());
}

// Covers an empty URL, a scheme with no path, trailing slashes, a query with a fragment, a broken
// escape and an escape that is not valid UTF-8. All of them must get the shell.
TEST(ServeAsset, RootAndUnknownPathsServeTheShellWithThePolicy) {
    const auto& table = tovra_shell_test::fixture_assets();
    const std::string index = read(site() / "index.html");
    for (std::string_view url : {"/", "", "tovra://localhost", "tovra://localhost/", "/settings",
                                 "/settings/", "/?x=1#frag", "/%ZZ", "/caf%E9.txt"}) {
        SCOPED_TRACE(std::string(url));
        auto reply = serve_asset(table, url, {csp, origin});
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(reply->served_path, "/index.html");
        EXPECT_EQ(body(*reply), index);
        EXPECT_EQ(reply->content_type, "text/html");
        EXPECT_EQ(header(*reply, "Content-Type"), "text/html");
        EXPECT_EQ(header(*reply, "Access-Control-Allow-Origin"), origin);
        const std::string policy = header(*reply, "Content-Security-Policy");
        // Only the script-src directive, up to the next semicolon, is searched, so a hash found in
        // another directive would not count.
        const auto script_src = policy.substr(policy.find("script-src"));
        const auto directive = script_src.substr(0, script_src.find(';'));
        EXPECT_THAT(directive, HasSubstr("'self'"));
        EXPECT_THAT(directive, HasSubstr("'unsafe-inline'"));
        for (auto h : table.script_hashes) EXPECT_THAT(directive, HasSubstr(std::string(h)));
        EXPECT_THAT(directive, HasSubstr(std::string(table.inline_hashes_of("/index.html")[0])));
        EXPECT_THAT(policy, HasSubstr("object-src 'none'"));
        EXPECT_THAT(policy, HasSubstr("default-src 'self'"));
    }
}

// One entry's type comes from its content, not its name: the .txt file is served as text/html. A
// fallback takes its type from the requested path, so /missing.js gets index.html's body labelled
// text/javascript.
TEST(ServeAsset, ContentTypesBySignatureThenRequestedExtension) {
    const auto& table = tovra_shell_test::fixture_assets();
    struct Case {
        std::string_view url, served, type;
    } cases[] = {
        {"/favicon.png", "/favicon.png", "image/png"},
        {"/_app/immutable/assets/font.ttf", "/_app/immutable/assets/font.ttf",
         "application/font-sfnt"},
        {"/_app/immutable/assets/pic.webp", "/_app/immutable/assets/pic.webp", "image/webp"},
        {"/_app/version.json", "/_app/version.json", "application/json"},
        {"/_app/immutable/assets/0.css", "/_app/immutable/assets/0.css", "text/css"},
        {"/_app/immutable/entry/start.js?v=2#top", "/_app/immutable/entry/start.js",
         "text/javascript"},
        {"/about", "/about.html", "text/html"},
        {"/docs/", "/docs/index.html", "text/html"},
        {"/caf%C3%A9.txt", "/caf\u00e9.txt", "text/html"},
        {"/missing.js", "/index.html", "text/javascript"},  // by the requested path, not the entry
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url));
        auto reply = serve_asset(table, c.url, {csp, origin});
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(reply->served_path, c.served);
        EXPECT_EQ(reply->content_type, c.type);
        EXPECT_EQ(header(*reply, "Content-Type"), c.type);
        const bool html = reply->served_path.ends_with(".html");
        // The policy header is present exactly when the served entry is an HTML file.
        EXPECT_EQ(!header(*reply, "Content-Security-Policy").empty(), html);
    }
    // The docs page gets a policy, but not the boot hash of the root index.html.
    auto docs = serve_asset(table, "/docs", {csp, origin});
    ASSERT_TRUE(docs);
    EXPECT_THAT(header(*docs, "Content-Security-Policy"),
                Not(HasSubstr(std::string(table.inline_hashes_of("/index.html")[0]))))
        << "the boot hash belongs to the entry that carries the boot script";
}

// The hand-built table pairs an entry that will not decompress with the real shell. The broken
// entry falls back to the shell, and with no shell the error names the path with its query and
// fragment removed.
TEST(ServeAsset, BrokenEntryCountsAsAbsentAndNoShellIsAnError) {
    static const std::uint8_t garbage[] = {0xFF, 0x00, 0x13, 0x37};
    const auto& fixture = tovra_shell_test::fixture_assets();
    const auto* index = fixture.find("/index.html");
    const tovra::shell::Asset with_shell[] = {{"/app.js", garbage}, {"/index.html", index->brotli}};
    const AssetTable table{with_shell, {}, {}};
    auto reply = serve_asset(table, "/app.js", {csp, origin});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->served_path, "/index.html");

    const tovra::shell::Asset without_shell[] = {{"/app.js", garbage}};
    const AssetTable bare{without_shell, {}, {}};
    auto missing = serve_asset(bare, "/settings?x#y", {csp, origin});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "asset not found: /settings");
    EXPECT_EQ(serve_asset(bare, "/app.js", {csp, origin}).error(), "asset not found: /app.js");
}

// Only one trailing slash is removed. %2F decodes to a slash. Broken escapes stay literal. A byte
// that is not UTF-8 becomes U+FFFD. The fragment is cut first, so a '?' after '#' does not start a
// query.
TEST(NormalizeRequestPath, FollowsTheRequestRules) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"tovra://localhost", "/index.html"},
        {"http://127.0.0.1:8080/a/b/?q=1", "/a/b"},
        {"/a//", "/a/"},  // only one trailing slash goes
        {"/a%20b", "/a b"},
        {"/a%2Fb", "/a/b"},
        {"/%", "/%"},
        {"/%4", "/%4"},
        {"/caf%E9", "/caf\uFFFD"},
        {"/x#frag?not-a-query", "/x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tovra::shell::normalize_request_path(c.in), c.out) << c.in;
}

// Hashes go after the existing sources of script-src, with 'self' added before them, and other
// directives stay in place. With no script-src, one is appended. A policy that already has 'self',
// given no hashes, comes back unchanged.
TEST(PolicyWithHashes, AddsSelfAndHashesToScriptSrcOnly) {
    const std::string_view hashes[] = {"'sha256-A'", "'sha256-B'"};
    const std::string_view boot[] = {"'sha256-C'"};
    EXPECT_EQ(
        tovra::shell::policy_with_hashes(
            "default-src 'self'; script-src 'unsafe-inline'; img-src data:", hashes, boot),
        "default-src 'self'; script-src 'unsafe-inline' 'self' 'sha256-A' 'sha256-B' 'sha256-C'; "
        "img-src data:");
    EXPECT_EQ(tovra::shell::policy_with_hashes("default-src 'none'", hashes, {}),
              "default-src 'none'; script-src 'self' 'sha256-A' 'sha256-B'");
    EXPECT_EQ(tovra::shell::policy_with_hashes("script-src 'self'", {}, {}), "script-src 'self'");
}

}  // namespace
