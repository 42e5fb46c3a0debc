/*
 * Builds the texts of firmware errors and the quoting that puts text from outside into them. quote
 * walks the input one UTF-8 sequence at a time through decode_utf8, copying printable characters
 * unchanged and escaping the rest. FirmwareError::message picks a fixed English text by kind and
 * fills in only the fields that kind uses; of the texts it inserts, only a WrongModel error's
 * model is quoted here.
 */
#include "tovra/dongle_firmware/error.hpp"

#include <optional>

namespace tovra::dongle_firmware {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

struct CodePoint {
    char32_t value;
    std::size_t length;
};

// The well-formed UTF-8 sequence at text[i], or none (overlong forms and surrogates included).
std::optional<CodePoint> decode_utf8(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return CodePoint{lead, 1};
    std::size_t length;
    char32_t value;
    char32_t min;
    // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 and above only
    // values past 0x10FFFF, so they are refused here. Each accepted lead keeps its payload bits
    // and the smallest value its length may encode.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    // A sequence cut off by the end of the text is refused before any continuation byte is read,
    // so its bytes come out one by one as \x escapes.
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char c = byte(i + k);
        if ((c & 0xC0) != 0x80) return std::nullopt;
        value = (value << 6) | (c & 0x3F);
    }
    // Example: E2 82 AC gives 0x2, then 0x82, then 0x20AC, which is at least 0x800, so it is kept;
    // E0 80 80 gives 0, below 0x800, and is refused as overlong.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return std::nullopt;
    }
    return CodePoint{value, length};
}

void append_decimal(std::string& out, std::uint64_t v) {
    out += std::to_string(v);
}

}  // namespace

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const auto cp = decode_utf8(text, i);
        // Only the one byte that does not decode is escaped, and the scan resumes at the next
        // byte, so a valid sequence right after a stray byte is still read whole; 0xFF becomes
        // \xff.
        if (!cp) {
            const auto b = static_cast<unsigned char>(text[i]);
            out += "\\x";
            out += hex_digits[b >> 4];
            out += hex_digits[b & 0xF];
            ++i;
            continue;
        }
        const char32_t c = cp->value;
        switch (c) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
                    out += "\\u{";
                    if (c >= 0x10) out += hex_digits[c >> 4];
                    out += hex_digits[c & 0xF];
                    out += '}';
                } else {
                    // Copies the original bytes of the sequence rather than encoding the code
                    // point again.
                    out.append(text.substr(i, cp->length));
                }
        }
        i += cp->length;
    }
    out += '"';
    return out;
}

std::string FirmwareError::message() const {
    std::string s;
    switch (kind) {
        case Kind::Json:
            // Json and InvalidManifest texts are appended unchanged; the manifest checks quote the
            // parts they take from the document when they build those texts.
            return "failed to parse JSON: " + text;
        case Kind::UnsupportedSchema:
            s = "unsupported manifest schema: ";
            append_decimal(s, schema);
            return s;
        case Kind::WrongModel:
            return "manifest is for another model: " + quote(text);
        case Kind::InvalidManifest:
            return "invalid manifest: " + text;
        case Kind::InvalidPublicKey:
            return "invalid public key: " + text;
        case Kind::KeyNotConfigured:
            return "firmware public key is not configured";
        case Kind::InvalidSignatureEncoding:
            return "invalid signature encoding: " + text;
        case Kind::SignatureInvalid:
            return "signature verification failed";
        case Kind::SizeMismatch:
            s = "size mismatch: manifest says ";
            append_decimal(s, expected);
            s += " bytes, got ";
            append_decimal(s, actual);
            return s;
        case Kind::Sha256Mismatch:
            return "sha256 mismatch";
    }
    // Reached only when kind holds a value that none of the cases names; the result is then the
    // empty string.
    return s;
}

}  // namespace tovra::dongle_firmware
