#pragma once
// The page's assets as compiled into the executable: every file of the page's build, stored
// Brotli-compressed under its URL path, and the policy hash sources of its scripts. Requests are
// answered from the table by exact path, decompressing the entry each time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovra::shell {

struct Asset {
    std::string_view path;  // URL path, beginning with "/"
    std::span<const std::uint8_t> brotli;
};

// The hash sources of the inline scripts of one HTML entry.
struct InlineScriptHashes {
    std::string_view path;
    std::span<const std::string_view> sources;
};

struct AssetTable {
    std::span<const Asset> assets;                    // sorted by path (byte order)
    std::span<const std::string_view> script_hashes;  // one "'sha256-…'" per script module, sorted
    std::span<const InlineScriptHashes> inline_hashes;  // sorted by path

    const Asset* find(std::string_view path) const;
    std::span<const std::string_view> inline_hashes_of(std::string_view path) const;
};

struct ServeOptions {
    std::string_view csp;     // the configured policy; applied to HTML entries
    std::string_view origin;  // the window's origin, for Access-Control-Allow-Origin
};

struct AssetReply {
    std::string served_path;  // the entry that was found
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Type included
    std::vector<std::uint8_t> body;
};

// The request path as the table is keyed: query and fragment dropped, one trailing "/" dropped,
// percent-escapes decoded (invalid UTF-8 becomes U+FFFD); empty means "/index.html". Accepts a
// full URL ("scheme://host/path?q") or a path.
std::string normalize_request_path(std::string_view url);

// Whole-buffer Brotli decompression; an error text when the data is not a complete stream.
std::expected<std::vector<std::uint8_t>, std::string> brotli_decompress(
    std::span<const std::uint8_t> data);

// The content type of a reply: by the bytes' signature, else by the extension of `path`.
std::string content_type_for(std::string_view path, std::span<const std::uint8_t> bytes);

// The configured policy with `script-src` holding "'self'", every script hash and `extra`.
std::string policy_with_hashes(std::string_view csp,
                               std::span<const std::string_view> script_hashes,
                               std::span<const std::string_view> extra);

// Answers one request from the table: the entry at the path, else the path with ".html", with
// "/index.html", else "/index.html" itself; "asset not found: {path}" when even that is absent.
std::expected<AssetReply, std::string> serve_asset(const AssetTable& table, std::string_view url,
                                                   const ServeOptions& options);

}  // namespace tovra::shell
