/*
 * Parses a command's JSON argument body into an nlohmann::json while bounding nesting depth and
 * recording repeated object keys. parse_arguments rejects bodies containing NUL, runs nlohmann's
 * SAX parser with Builder, and returns the tree with the JSON Pointer of every repeated key.
 * Builder keeps a stack of Frames, one per open container, each holding the node, the keys seen so
 * far, the current key and the array index. Each value is written into the slot the innermost
 * frame designates.
 */
#include "tovra/shell/request_body.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace tovra::shell {
namespace {

using json = nlohmann::json;

// A DOM builder over the SAX events: nlohmann's own builder neither bounds the depth nor sees a
// repeated key.
class Builder final : public nlohmann::json_sax<json> {
  public:
    json root;
    // JSON Pointers of repeated keys, each listed once. For example, {"a":{"b":1,"b":2,"b":3}}
    // gives ["/a/b"].
    std::vector<std::string> duplicates;
    bool too_deep = false;

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool v) override { return put(json(v)); }
    bool number_integer(number_integer_t v) override { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
    bool string(string_t& v) override { return put(json(std::move(v))); }
    // Returning false aborts the parse, so any binary value makes the body invalid.
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override { return open(json::object()); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    // A repeated key is recorded but still accepted. Its value goes to the same slot, so the last
    // occurrence wins.
    bool key(string_t& k) override {
        Frame& f = frames_.back();
        if (!f.seen.insert(k).second) {
            // pointer() covers every frame except the innermost, and the innermost is the object
            // that owns this key. So the path is the parent's pointer plus the escaped key.
            std::string path = pointer() + "/" + escape(k);
            if (std::find(duplicates.begin(), duplicates.end(), path) == duplicates.end())
                duplicates.push_back(std::move(path));
        }
        f.key = std::move(k);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    struct Frame {
        json* node;
        std::set<std::string> seen;
        std::string key;
        std::size_t index = 0;
    };

    // Where the next value goes: the root, the end of the open array, or the open object's key.
    json* slot() {
        // With no container open the value is the whole document.
        if (frames_.empty()) return &root;
        Frame& f = frames_.back();
        if (f.node->is_array()) {
            // The element is added as null and filled in by the caller. The node pointers kept in
            // frames_ stay valid because a parent array is never pushed to while one of its
            // children is still an open frame.
            f.node->push_back(nullptr);
            return &f.node->back();
        }
        return &(*f.node)[f.key];
    }
    void advance() {
        // The index counts finished elements, so while a child is being filled it equals that
        // child's position, which pointer() reports.
        if (!frames_.empty() && frames_.back().node->is_array()) ++frames_.back().index;
    }
    bool put(json v) {
        *slot() = std::move(v);
        advance();
        return true;
    }
    bool open(json empty) {
        // At most max_argument_depth containers can be open at once. Opening one more sets
        // too_deep and stops the parse.
        if (frames_.size() >= max_argument_depth) {
            too_deep = true;
            return false;
        }
        json* node = slot();
        *node = std::move(empty);
        frames_.push_back(Frame{node, {}, {}, 0});
        return true;
    }
    bool close() {
        frames_.pop_back();
        advance();
        return true;
    }

    // Escapes keys as JSON Pointer tokens: "a/b~c" becomes "a~1b~0c".
    static std::string escape(std::string_view k) {
        std::string out;
        for (char c : k) {
            if (c == '~')
                out += "~0";
            else if (c == '/')
                out += "~1";
            else
                out += c;
        }
        return out;
    }
    std::string pointer() const {
        std::string out;
        for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
            const Frame& f = frames_[i];
            out += '/';
            out += f.node->is_array() ? std::to_string(f.index) : escape(f.key);
        }
        return out;
    }

    std::vector<Frame> frames_;
};

}  // namespace

std::expected<ParsedArguments, std::string> parse_arguments(std::span<const std::uint8_t> body,
                                                            std::string_view command) {
    // A raw NUL is never JSON, but the reader would take it for the end of the body and accept
    // whatever came before.
    if (std::find(body.begin(), body.end(), std::uint8_t{0}) != body.end())
        return std::unexpected("invalid JSON argument for command " + std::string(command));
    Builder builder;
    // The parse is strict, so trailing text after the value fails, and comments are not accepted.
    // An empty body is a parse error as well.
    const bool ok = json::sax_parse(body.begin(), body.end(), &builder, json::input_format_t::json,
                                    true, false);
    // Depth is checked before ok, because a depth abort also makes ok false and would otherwise
    // get the generic message.
    if (builder.too_deep) {
        return std::unexpected("invalid_argument: the JSON argument for command " +
                               std::string(command) + " nests deeper than " +
                               std::to_string(max_argument_depth) + " levels");
    }
    if (!ok) return std::unexpected("invalid JSON argument for command " + std::string(command));
    return ParsedArguments{std::move(builder.root), std::move(builder.duplicates)};
}

}  // namespace tovra::shell
