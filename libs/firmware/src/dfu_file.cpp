/*
 * Checks the frame of a DFU upgrade file without reading section contents: a size cap, then an
 * "APPUHDR" header with a digit and a big-endian body length. After that comes a chain of
 * sections, each with a 12-byte head whose last four bytes give its body length. The chain is
 * walked until one section ends exactly at the file's end, and that section must be tagged
 * "APPUPFTR". An accepted file yields the header body's first 8 bytes as lossy UTF-8 and the
 * SHA-256 of the whole file; a rejection names the first rule broken.
 */
#include "tovra/firmware/dfu_file.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <string_view>

namespace tovra::firmware {

// NoFooter breaks out to the shared return, which also answers any kind value outside the enum.
std::string DfuFileError::message() const {
    switch (kind) {
        case Kind::TooLarge:
            return fmt::format("file is {} bytes, more than any firmware image", value);
        case Kind::NoHeader:
            return "no APPUHDR header: not a Qualcomm DFU upgrade file";
        case Kind::SectionOverrun:
            return fmt::format("section at byte {} runs past the end of the file", value);
        case Kind::NoFooter:
            break;
    }
    return "the file does not end with the APPUPFTR footer";
}

namespace {

// Lengths are read into 64 bits and every offset is computed there: a length near 2^32 must
// land past the end of the file, not wrap back inside it.
std::uint64_t be32(std::span<const std::uint8_t> b, std::uint64_t at) {
    return static_cast<std::uint64_t>(b[at]) << 24 | static_cast<std::uint64_t>(b[at + 1]) << 16 |
           static_cast<std::uint64_t>(b[at + 2]) << 8 | static_cast<std::uint64_t>(b[at + 3]);
}

// The caller must already know that at + tag.size() fits in b, because span indexing here is
// unchecked.
bool starts_with(std::span<const std::uint8_t> b, std::uint64_t at, std::string_view tag) {
    for (std::size_t i = 0; i < tag.size(); ++i)
        if (b[at + i] != static_cast<std::uint8_t>(tag[i])) return false;
    return true;
}

// Each ill-formed sequence (its longest start of a valid one, or one byte) becomes one U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> b) {
    std::string out;
    std::size_t i = 0;
    while (i < b.size()) {
        const std::uint8_t c = b[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // need counts the continuation bytes. lo and hi bound only the first of them, which keeps
        // out overlong forms, surrogates and values past U+10FFFF. A lead byte outside the three
        // ranges leaves need at 0 and becomes one U+FFFD.
        std::size_t need = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        std::size_t j = i + 1;
        for (std::size_t k = 0; k < need && j < b.size(); ++k, ++j) {
            const std::uint8_t lo_k = k == 0 ? lo : 0x80, hi_k = k == 0 ? hi : 0xBF;
            if (b[j] < lo_k || b[j] > hi_k) break;
        }
        // Example: E2 82 at the end of the span consumes both bytes (j - i is 2, not 3) into one
        // U+FFFD. E0 80 stops at the 80, so E0 alone becomes U+FFFD and 80 then becomes another.
        if (need > 0 && j - i == need + 1)
            out.append(reinterpret_cast<const char*>(b.data() + i), j - i);
        else
            out += "\xEF\xBF\xBD";
        i = j;
    }
    return out;
}

std::string sha256_hex(std::span<const std::uint8_t> b) {
    std::array<unsigned char, 32> d{};
    unsigned int len = 0;
    if (EVP_Digest(b.data(), b.size(), d.data(), &len, EVP_sha256(), nullptr) != 1 ||
        len != d.size())
        std::abort();  // the crypto library has no SHA-256: nothing here can go on
    static constexpr char hex[] = "0123456789abcdef";
    std::string s;
    s.reserve(64);
    for (const unsigned char x : d) {
        s += hex[x >> 4];
        s += hex[x & 0xF];
    }
    return s;
}

}  // namespace

std::expected<DfuFileInfo, DfuFileError> inspect_dfu_file(std::span<const std::uint8_t> file) {
    const std::uint64_t size = file.size();
    if (size > kMaxDfuFileSize) return std::unexpected(DfuFileError::too_large(size));
    // Twelve bytes are needed before be32 can read the header length at offset 8.
    if (size < 12) return std::unexpected(DfuFileError::no_header());
    const std::uint64_t header_len = be32(file, 8);
    const std::uint64_t end = header_len + 12;
    if (end > size) return std::unexpected(DfuFileError::no_header());
    // The header_len >= 8 test guarantees that bytes 12 to 19 lie inside the file, because end <=
    // size was already checked.
    if (!starts_with(file, 0, "APPUHDR") || file[7] < '0' || file[7] > '9' || header_len < 8)
        return std::unexpected(DfuFileError::no_header());
    std::string variant = utf8_lossy(file.subspan(12, 8));

    std::uint64_t p = end;
    // Example: header_len 8 gives end 20, and a footer section there with length 0 ends at 32, so
    // 32 bytes is the smallest accepted file.
    if (p == size) return std::unexpected(DfuFileError::no_footer());
    while (true) {
        if (p + 12 > size) return std::unexpected(DfuFileError::section_overrun(p));
        const std::uint64_t next = p + 12 + be32(file, p + 8);
        if (next > size) return std::unexpected(DfuFileError::section_overrun(p));
        if (next == size) {
            if (!starts_with(file, p, "APPUPFTR"))
                return std::unexpected(DfuFileError::no_footer());
            break;
        }
        p = next;
    }
    return DfuFileInfo{.variant = std::move(variant), .sha256 = sha256_hex(file)};
}

}  // namespace tovra::firmware
