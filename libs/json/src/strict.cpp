/*
 * Reads outside JSON as exactly one document. A NUL byte anywhere is refused first, with its
 * offset, because the parser would take it for the end of input. read parses the whole text and,
 * when asked, refuses a key repeated within one object by tracking the keys of each open object in
 * a stack. read_sax runs a caller's SAX handler in strict mode, so trailing content fails too.
 */
#include "tovra/json/strict.hpp"

#include <set>
#include <vector>

namespace tovra::json {

using nlohmann::json;

std::optional<std::string> nul_byte(std::string_view text) {
    const auto at = text.find('\0');
    if (at == std::string_view::npos) return std::nullopt;
    return "NUL byte at offset " + std::to_string(at);
}

std::expected<json, std::string> read(std::string_view text, ReadOptions options) {
    if (auto nul = nul_byte(text)) return std::unexpected(std::move(*nul));
    // Nested objects push their own set, so the same key in sibling or nested objects is not a
    // repeat.
    std::vector<std::set<std::string>> keys;  // one set per open object
    std::optional<std::string> repeated;
    json::parser_callback_t check = [&](int, json::parse_event_t event, json& value) {
        switch (event) {
            case json::parse_event_t::object_start:
                keys.emplace_back();
                break;
            case json::parse_event_t::object_end:
                if (!keys.empty()) keys.pop_back();
                break;
            case json::parse_event_t::key:
                // Only the first repeated key is kept. Parsing goes on, and the repeat is reported
                // only if the parse itself succeeds.
                if (!keys.empty() && !keys.back().insert(value.get<std::string>()).second &&
                    !repeated)
                    repeated = value.get<std::string>();
                break;
            default:
                break;
        }
        // Returning true keeps every value, so the callback only watches and never prunes.
        return true;
    };
    json doc;
    try {
        // The callback runs only when repeated keys are refused; the plain parse never fills keys.
        doc = options.refuse_repeated_keys ? json::parse(text.begin(), text.end(), check)
                                           : json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    // A syntax error thrown by the parser is reported ahead of a repeated key.
    if (repeated) return std::unexpected("duplicate field `" + *repeated + "`");
    return doc;
}

std::expected<bool, std::string> read_sax(std::string_view text, nlohmann::json_sax<json>& sax) {
    if (auto nul = nul_byte(text)) return std::unexpected(std::move(*nul));
    try {
        // The final true is strict mode, which fails when anything other than white space follows
        // the value.
        return json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, true);
    } catch (const json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace tovra::json
