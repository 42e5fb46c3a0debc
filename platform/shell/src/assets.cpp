/*
 * Serves the embedded web assets. serve_asset turns a request URL into a decoded path and tries
 * several candidate paths against a path-sorted AssetTable. It brotli-decompresses the first blob
 * that decodes, picks a content type from magic bytes or the file extension, and for HTML adds a
 * Content-Security-Policy whose script-src carries the table's script hashes. AssetTable::find and
 * inline_hashes_of use std::lower_bound, so both vectors must stay sorted by path. The helpers in
 * the anonymous namespace feed normalize_request_path and policy_with_hashes.
 */
#include "tovra/shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tovra::shell {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Returns -1 for any character that is not a hex digit; callers test both digits for >= 0 before
// combining them.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the valid UTF-8 sequence at `i`, or 0 when it is not one.
std::size_t utf8_sequence(const std::string& s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) return 1;
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        cp = c & 0x07;
    } else
        return 0;
    // A lead byte whose continuation bytes would run past the end of the string is invalid. For
    // example, a lone trailing 0xE2 yields 0.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // The table is indexed by sequence length and gives the smallest code point that length may
    // encode. This rejects overlong forms: C0 80 decodes to 0, below 0x80, so it is refused.
    // Surrogates and values above 0x10FFFF are refused as well.
    static constexpr std::array<std::uint32_t, 5> min_of{0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_of[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// Each byte that does not begin a valid sequence becomes one U+FFFD and the scan moves on a single
// byte. For example, "a\xFFb" becomes "a", EF BF BD, "b"; valid multi-byte sequences are copied
// whole.
std::string repair_utf8(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (std::size_t n = utf8_sequence(s, i)) {
            out.append(s, i, n);
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// Strips only space, tab, CR and LF from both ends. An all-blank string gives an empty result.
std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(first, last - first + 1));
}

}  // namespace

// Binary search over assets by path; an exact match is required, so a prefix or near match returns
// null.
const Asset* AssetTable::find(std::string_view path) const {
    auto it = std::lower_bound(assets.begin(), assets.end(), path,
                               [](const Asset& a, std::string_view p) { return a.path < p; });
    return it != assets.end() && it->path == path ? &*it : nullptr;
}

// Returns the inline script sources recorded for one page path, or an empty span when the page has
// none.
std::span<const std::string_view> AssetTable::inline_hashes_of(std::string_view path) const {
    auto it = std::lower_bound(
        inline_hashes.begin(), inline_hashes.end(), path,
        [](const InlineScriptHashes& h, std::string_view p) { return h.path < p; });
    if (it != inline_hashes.end() && it->path == path) return it->sources;
    return {};
}

std::string normalize_request_path(std::string_view url) {
    if (auto scheme = url.find("://");
        scheme != std::string_view::npos &&
        url.substr(0, scheme).find_first_of("/?#") == std::string_view::npos) {
        url.remove_prefix(scheme + 3);
        const auto path_start = url.find_first_of("/?#");
        url = path_start == std::string_view::npos ? std::string_view{} : url.substr(path_start);
    }
    // The query and fragment are cut before percent-decoding, so an encoded "%3F" stays part of
    // the path instead of starting a query.
    url = url.substr(0, url.find_first_of("?#"));
    if (!url.empty() && url.back() == '/') url.remove_suffix(1);
    std::string decoded;
    decoded.reserve(url.size());
    for (std::size_t i = 0; i < url.size(); ++i) {
        if (url[i] == '%' && i + 2 < url.size()) {
            const int hi = hex_value(url[i + 1]), lo = hex_value(url[i + 2]);
            if (hi >= 0 && lo >= 0) {
                decoded += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        decoded += url[i];
    }
    // Decoded escapes can form arbitrary bytes. Invalid UTF-8 is replaced here so table lookups
    // and error messages only ever see valid text.
    decoded = repair_utf8(decoded);
    if (decoded.empty()) return "/index.html";
    return decoded;
}

// Decodes a whole brotli stream through a 64 KiB scratch buffer. Each pass appends whatever the
// decoder wrote, and the loop repeats only while the decoder reports that its output space ran
// out.
std::expected<std::vector<std::uint8_t>, std::string> brotli_decompress(
    std::span<const std::uint8_t> data) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::unexpected("brotli decoder unavailable");
    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, 64 * 1024> chunk;
    const std::uint8_t* next_in = data.data();
    std::size_t avail_in = data.size();
    BrotliDecoderResult result;
    do {
        std::uint8_t* next_out = chunk.data();
        std::size_t avail_out = chunk.size();
        result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                               nullptr);
        out.insert(out.end(), chunk.data(), next_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // Success needs both a finished stream and every input byte consumed. A stream that stops
    // early (the decoder wants more input) or bytes left after the stream end are both reported as
    // "truncated or trailing data".
    const bool ok = result == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
    std::string error =
        ok ? std::string{}
        : result == BROTLI_DECODER_RESULT_ERROR
            ? std::string(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state)))
            : std::string("truncated or trailing data");
    // The error text is copied into a std::string before the decoder state is destroyed, and the
    // state is destroyed on every path past creation.
    BrotliDecoderDestroyInstance(state);
    if (!ok) return std::unexpected(std::move(error));
    return out;
}

// Magic bytes win over the name: PNG, WebP (RIFF with WEBP at offset 8) and sfnt fonts. Otherwise
// the extension of the last path segment chooses js, css or json, and anything else, including a
// name without a dot, is text/html.
std::string content_type_for(std::string_view path, std::span<const std::uint8_t> bytes) {
    auto starts = [&](std::string_view sig, std::size_t at = 0) {
        return bytes.size() >= at + sig.size() &&
               std::memcmp(bytes.data() + at, sig.data(), sig.size()) == 0;
    };
    if (starts("\x89PNG\r\n\x1A\n")) return "image/png";
    if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
    // The first check is the four-byte version tag 00 01 00 00. It is built with an explicit
    // length because the embedded NUL would otherwise end the literal.
    if (starts(std::string_view("\x00\x01\x00\x00", 4)) || starts("true"))
        return "application/font-sfnt";
    const auto slash = path.rfind('/');
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    const auto ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    if (ext == "js") return "text/javascript";
    if (ext == "css") return "text/css";
    if (ext == "json") return "application/json";
    return "text/html";
}

// Rebuilds a CSP string with the given sources added to script-src. For example, "default-src
// 'none';; script-src 'unsafe-eval'" with hash "'sha256-A'" gives "default-src 'none'; script-src
// 'unsafe-eval' 'self' 'sha256-A'". Empty directives are dropped, and a missing script-src is
// appended as the last directive.
std::string policy_with_hashes(std::string_view csp,
                               std::span<const std::string_view> script_hashes,
                               std::span<const std::string_view> extra) {
    std::vector<std::string> directives;
    // The <= bound makes the text after the last ';' (or a policy with no ';') count as a
    // directive. An empty policy gives no directives and so just "script-src 'self' ...".
    for (std::size_t start = 0; start <= csp.size();) {
        auto end = csp.find(';', start);
        if (end == std::string_view::npos) end = csp.size();
        if (auto d = trim(csp.substr(start, end - start)); !d.empty())
            directives.push_back(std::move(d));
        start = end + 1;
    }
    auto it = std::find_if(directives.begin(), directives.end(), [](const std::string& d) {
        return d == "script-src" || d.starts_with("script-src ");
    });
    if (it == directives.end()) {
        directives.emplace_back("script-src");
        it = std::prev(directives.end());
    }
    std::string& script = *it;
    // Looks for a source as a whole space-delimited token, so 'self' inside a longer token does
    // not count. The directive always begins with "script-src", so no match sits at position 0 and
    // pos - 1 stays in range.
    auto has_source = [&](std::string_view source) {
        std::size_t pos = std::string::npos;
        for (std::size_t from = 0; (pos = script.find(source, from)) != std::string::npos;
             from = pos + 1) {
            const bool left = script[pos - 1] == ' ';
            const std::size_t after = pos + source.size();
            if (left && (after == script.size() || script[after] == ' ')) return true;
        }
        return false;
    };
    if (!has_source("'self'")) script += " 'self'";
    // Table-wide hashes come first, then the page's own inline hashes; neither list is checked for
    // duplicates already in the policy.
    for (auto source : script_hashes) (script += ' ') += source;
    for (auto source : extra) (script += ' ') += source;
    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) out += "; ";
        out += d;
    }
    return out;
}

// For a request "/guide" the candidates are "/guide", "/guide.html", "/guide/index.html" and
// finally "/index.html". A candidate that is missing or whose blob fails to decompress is skipped,
// and the next one is tried.
std::expected<AssetReply, std::string> serve_asset(const AssetTable& table, std::string_view url,
                                                   const ServeOptions& options) {
    const std::string path = normalize_request_path(url);
    const std::string candidates[] = {path, path + ".html", path + "/index.html", "/index.html"};
    for (const auto& candidate : candidates) {
        const Asset* asset = table.find(candidate);
        if (!asset) continue;
        auto bytes = brotli_decompress(asset->brotli);
        if (!bytes) continue;
        AssetReply reply;
        reply.served_path = candidate;
        // The type comes from the requested path, not the candidate. So "/guide" served from
        // "/guide.html" is typed text/html by the fallback rather than by its extension.
        reply.content_type = content_type_for(path, *bytes);
        reply.body = std::move(*bytes);
        reply.headers.emplace_back("Content-Type", reply.content_type);
        reply.headers.emplace_back("Access-Control-Allow-Origin", std::string(options.origin));
        // Only HTML replies get a policy, and the inline hashes are looked up under the path
        // actually served.
        if (ends_with(candidate, ".html")) {
            reply.headers.emplace_back("Content-Security-Policy",
                                       policy_with_hashes(options.csp, table.script_hashes,
                                                          table.inline_hashes_of(candidate)));
        }
        return reply;
    }
    // Reached only when all four candidates, including "/index.html", are missing or undecodable.
    return std::unexpected("asset not found: " + path);
}

}  // namespace tovra::shell
