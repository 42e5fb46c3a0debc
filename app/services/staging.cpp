/*
 * Decides whether the update channel variable names "staging", derives staging manifest URLs from
 * the updater settings, and turns download byte counts into percentages. is_staging hands the
 * environment value to is_staging_value. That function decodes strictly as UTF-8, trims Unicode
 * white space and compares with ASCII case folding. staging_endpoints rewrites each endpoint and
 * normalises it through curl's URL parser. DownloadProgress keeps two atomic counters, so chunks
 * may report from several threads.
 */
#include "services/staging.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace tovra_app_lib {
namespace {

bool is_white_space(char32_t c) {
    // The code points of the Unicode White_Space property, including U+0085 and U+00A0.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 text into code points; none when it is not valid UTF-8.
std::optional<std::u32string> decode(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        // Continuation bytes (0x80–0xBF) and 0xF8 and above give length 0, which ends the decode
        // as invalid.
        std::size_t len = b < 0x80           ? 1
                          : (b >> 5) == 0x6  ? 2
                          : (b >> 4) == 0xE  ? 3
                          : (b >> 3) == 0x1E ? 4
                                             : 0;
        // A lead byte whose sequence runs past the end is invalid.
        if (len == 0 || i + len > s.size()) return std::nullopt;
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            auto cb = static_cast<unsigned char>(s[i + k]);
            if ((cb & 0xC0) != 0x80) return std::nullopt;
            c = (c << 6) | (cb & 0x3F);
        }
        static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        // Rejects overlong forms (C0 AF decodes to 0x2F, below 0x80), surrogates, and values above
        // U+10FFFF (F4 90 80 80 gives 0x110000).
        if (c < min_for_len[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return std::nullopt;
        out.push_back(c);
        i += len;
    }
    return out;
}

}  // namespace

bool is_staging_value(std::optional<std::string_view> value) {
    if (!value) return false;
    auto text = decode(*value);
    // Invalid UTF-8 never matches, whatever bytes it holds.
    if (!text) return false;
    std::size_t begin = 0, end = text->size();
    while (begin < end && is_white_space((*text)[begin])) ++begin;
    while (end > begin && is_white_space((*text)[end - 1])) --end;
    constexpr std::u32string_view word = U"staging";
    if (end - begin != word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char32_t c = (*text)[begin + i];
        // Only ASCII letters are folded. For example, " Staging" followed by U+00A0 trims to
        // "Staging" and matches.
        if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
        if (c != word[i]) return false;
    }
    return true;
}

bool is_staging() {
    const char* v = std::getenv("TOVRA_APP_UPDATE_CHANNEL");
    if (!v) return is_staging_value(std::nullopt);
    return is_staging_value(std::string_view(v));
}

std::expected<std::vector<std::string>, std::string> staging_endpoints(
    const nlohmann::json& plugins) {
    // find is only called on an object; any other JSON value gets the missing-config error.
    const auto entry = plugins.is_object() ? plugins.find("updater") : plugins.end();
    if (!plugins.is_object() || entry == plugins.end())
        return std::unexpected(std::string("no updater config"));
    const auto list = entry->is_object() ? entry->find("endpoints") : entry->end();
    if (!entry->is_object() || list == entry->end() || !list->is_array())
        return std::unexpected(std::string("no updater endpoints configured"));
    std::vector<std::string> urls;
    for (const auto& element : *list) {
        if (!element.is_string()) return std::unexpected(std::string("endpoint is not a string"));
        const auto& text = element.get_ref<const std::string&>();
        const auto slash = text.rfind('/');
        if (slash == std::string::npos)
            return std::unexpected("unexpected endpoint shape: " + text);
        const std::string formed = text.substr(0, slash) + "/staging/" + text.substr(slash + 1);
        std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
        if (!url) return std::unexpected("bad staging url " + formed + ": out of memory");
        // No scheme guessing: only an absolute address passes.
        if (auto rc = curl_url_set(url.get(), CURLUPART_URL, formed.c_str(), 0); rc != CURLUE_OK)
            return std::unexpected("bad staging url " + formed + ": " + curl_url_strerror(rc));
        char* parsed = nullptr;
        // Reading the URL back yields curl's normalised form, which is what is returned.
        if (auto rc = curl_url_get(url.get(), CURLUPART_URL, &parsed, 0); rc != CURLUE_OK)
            return std::unexpected("bad staging url " + formed + ": " + curl_url_strerror(rc));
        urls.emplace_back(parsed);
        // Strings from curl_url_get must be released with curl_free.
        curl_free(parsed);
    }
    return urls;
}

std::optional<std::uint64_t> download_percent(std::uint64_t received,
                                              std::optional<std::uint64_t> total) {
    // A zero total would divide by zero, so it counts as unknown.
    if (!total || *total == 0) return std::nullopt;
    // Unsigned 64-bit, as the event is defined; the updater caps packages far below overflow.
    return std::min(received, *total) * 100 / *total;
}

std::optional<std::uint64_t> DownloadProgress::chunk(std::size_t length,
                                                     std::optional<std::uint64_t> total) {
    // fetch_add returns the count before this chunk, so adding length gives the running total;
    // with total 200 and 50-byte chunks: 25, 50, 75, 100.
    const auto received = received_.fetch_add(length) + length;
    const auto percent = download_percent(received, total);
    // exchange stores the new percentage and returns the previous one, which starts at the
    // maximum, so the first percentage always differs; with total 1000, chunks of 3 and 4 both
    // give 0 and only the first is sent.
    if (!percent || last_.exchange(*percent) == *percent) return std::nullopt;
    return percent;
}

}  // namespace tovra_app_lib
