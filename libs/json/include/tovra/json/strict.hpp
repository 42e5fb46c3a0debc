#pragma once
// The one reader for JSON that comes from outside (hosts' answers, files on disk): the text must
// be exactly one document. The underlying parser takes a NUL byte for the end of its input, so
// "{}\0anything" would read as "{}"; a valid document has no NUL outside escapes, so one anywhere
// is refused, and anything but white space after the value is refused too.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tovra::json {

struct ReadOptions {
    // A key given twice in one object fails the read with "duplicate field `<key>`".
    bool refuse_repeated_keys = false;
};

// The document, or the reason it was refused (the parser's text, the NUL's offset, or the
// repeated key).
std::expected<nlohmann::json, std::string> read(std::string_view text, ReadOptions options = {});

// Runs `sax` over the text under the same rules (a SAX reader sees keys itself). The refusal
// text when the text holds a NUL byte; otherwise whether the parse and `sax` accepted it.
std::expected<bool, std::string> read_sax(std::string_view text,
                                          nlohmann::json_sax<nlohmann::json>& sax);

// "NUL byte at offset <n>" for the first NUL in the text, or nothing.
std::optional<std::string> nul_byte(std::string_view text);

}  // namespace tovra::json
