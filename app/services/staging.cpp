#include "services/staging.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace tovra_app_lib {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 text into code points; none when it is not valid UTF-8.
std::optional<std::u32string> decode(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = b < 0x80           ? 1
                          : (b >> 5) == 0x6  ? 2
                          : (b >> 4) == 0xE  ? 3
                          : (b >> 3) == 0x1E ? 4
                                             : 0;
        if (len == 0 || i + len > s.size()) return std::nullopt;
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            auto cb = static_cast<unsigned char>(s[i + k]);
            if ((cb & 0xC0) != 0x80) return std::nullopt;
            c = (c << 6) | (cb & 0x3F);
        }
        static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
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
    if (!text) return false;
    std::size_t begin = 0, end = text->size();
    while (begin < end && is_white_space((*text)[begin])) ++begin;
    while (end > begin && is_white_space((*text)[end - 1])) --end;
    constexpr std::u32string_view word = U"staging";
    if (end - begin != word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char32_t c = (*text)[begin + i];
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

}  // namespace tovra_app_lib
