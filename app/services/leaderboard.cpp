/*
 * Fetches the leaderboard file over HTTPS with libcurl, reads it with a streaming JSON reader, and
 * turns the rows into a filtered, ordered board. fetch_board builds one easy handle whose header
 * and body callbacks share a Transfer. The header callback judges the final status before any body
 * arrives, and the body callback caps the body size. After the transfer, the flags those callbacks
 * set decide the outcome ahead of curl's own result code. parse_board runs BoardReader over the
 * text and passes its rows to clean.
 */
#include "services/leaderboard.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "commands/args.hpp"
#include "commands/http_status.hpp"
#include "tovra/http/response_head.hpp"
#include "tovra/json/strict.hpp"

#ifndef TOVRA_LEADERBOARD_URL
#error "TOVRA_LEADERBOARD_URL is set by the build"
#endif

namespace tovra_app_lib::leaderboard {

namespace {

using Json = nlohmann::json;

// Reads the board file as it streams past: the top object with "entries", each entry with
// "name", "ms" and optional "at"; other keys are skipped whatever they hold. The first fault
// stops the reader with its text.
class BoardReader final : public nlohmann::json_sax<Json> {
  public:
    // Rows in file order, including ones clean later drops (a time of 0 or below, a blank name).
    std::vector<Entry> rows;
    // fail keeps only the first text, so a later parse_error cannot replace the fault that stopped
    // the read.
    std::optional<std::string> error;

    bool null() override { return scalar(Json(nullptr)); }
    bool boolean(bool v) override { return scalar(Json(v)); }
    // A signed integer under "ms" is taken as it is; a negative value reads here and is dropped by
    // clean.
    bool number_integer(number_integer_t v) override {
        if (field_ == Field::ms) return take_ms(v);
        return scalar(Json(v));
    }
    bool number_unsigned(number_unsigned_t v) override {
        if (field_ == Field::ms) {
            // For example, 9223372036854775808 is one above the int64 maximum and fails with that
            // number in the text.
            if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return fail(fmt::format("invalid value: integer `{}`, expected i64", v));
            return take_ms(static_cast<std::int64_t>(v));
        }
        return scalar(Json(v));
    }
    // A float is never a time: under "ms" it reaches wrong through scalar and reports "expected
    // i64", e.g. for 1.5.
    bool number_float(number_float_t v, const string_t&) override { return scalar(Json(v)); }
    bool string(string_t& v) override {
        if (skip_ == 0 && (field_ == Field::name || field_ == Field::at)) {
            (field_ == Field::name ? entry_.name : entry_.at) = std::move(v);
            seen_value();
            return true;
        }
        return scalar(Json(std::move(v)));
    }
    bool binary(binary_t&) override { return fail("invalid type: byte array"); }

    bool start_object(std::size_t) override {
        // Any container under an unknown key, or inside a skipped one, only deepens skip_ until
        // its matching end.
        if (skip_ > 0 || field_ == Field::other) return nest();
        switch (where_) {
            case Where::top:
                where_ = Where::board;
                return true;
            case Where::entries:
                where_ = Where::entry;
                // Resets the entry and its per-entry flags, so duplicate and missing-field checks
                // start over for each entry.
                entry_ = {};
                has_name_ = has_ms_ = has_at_ = false;
                return true;
            default:
                // An object where a string, i64 or sequence is due lands here; e.g. "entries": {}
                // reports "expected a sequence".
                return wrong("map");
        }
    }
    bool end_object() override {
        if (skip_ > 0) return unnest();
        if (where_ == Where::entry) {
            // Missing "at" is accepted and leaves it empty.
            if (!has_name_) return fail("missing field `name`");
            if (!has_ms_) return fail("missing field `ms`");
            rows.push_back(std::move(entry_));
            where_ = Where::entries;
            return true;
        }
        where_ = Where::done;
        return true;
    }
    bool start_array(std::size_t) override {
        if (skip_ > 0 || field_ == Field::other) return nest();
        if (where_ == Where::board && field_ == Field::entries) {
            where_ = Where::entries;
            // Clearing the field lets a bare scalar in the list report "expected struct Entry"
            // through wrong.
            field_ = Field::none;
            return true;
        }
        return wrong("sequence");
    }
    bool end_array() override {
        if (skip_ > 0) return unnest();
        // Unskipped, only the entries list can be open here, so closing it returns to the board's
        // own keys.
        where_ = Where::board;
        return true;
    }
    bool key(string_t& k) override {
        // Keys inside a skipped value leave field_ as other, so nothing inside it is read.
        if (skip_ > 0) return true;
        auto once = [&](bool& seen, Field f) {
            // For example, {"name":"A","name":"B"} stops with "duplicate field `name`". A second
            // "entries" at board level fails the same way.
            if (seen) return fail(fmt::format("duplicate field `{}`", k));
            seen = true;
            field_ = f;
            return true;
        };
        if (where_ == Where::board) {
            if (k == "entries") return once(has_entries_, Field::entries);
        } else {
            if (k == "name") return once(has_name_, Field::name);
            if (k == "ms") return once(has_ms_, Field::ms);
            if (k == "at") return once(has_at_, Field::at);
        }
        // Marks the coming value for skipping: a scalar is consumed by scalar, and a container by
        // nest.
        field_ = Field::other;
        return true;
    }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        // Syntax errors from the parser go through fail, so the parser's text becomes the reader's
        // error.
        return fail(e.what());
    }

  private:
    enum class Where { top, board, entries, entry, done };
    enum class Field { none, entries, name, ms, at, other };

    bool fail(std::string text) {
        if (!error) error = std::move(text);
        // Returning false stops the parse at the first fault.
        return false;
    }
    // A value where the reader expects another kind: "sequence", "map" or a scalar's description.
    bool wrong(std::string_view what) {
        // The expected kind comes from the position first; a pending field then overrides it.
        std::string_view expected = "struct BoardFile";
        if (where_ == Where::entries) expected = "struct Entry";
        switch (field_) {
            case Field::entries:
                expected = "a sequence";
                break;
            case Field::name:
            case Field::at:
                expected = "a string";
                break;
            case Field::ms:
                expected = "i64";
                break;
            default:
                break;
        }
        return fail(fmt::format("invalid type: {}, expected {}", what, expected));
    }
    bool scalar(const Json& v) {
        if (skip_ > 0) return true;
        if (field_ == Field::other) {
            // A scalar under an unknown key is consumed and clears the field, so the next value
            // needs its own key.
            seen_value();
            return true;
        }
        return wrong(commands::describe(v));
    }
    bool take_ms(std::int64_t v) {
        if (skip_ > 0) return true;
        entry_.ms = v;
        seen_value();
        return true;
    }
    void seen_value() { field_ = Field::none; }
    bool nest() {
        ++skip_;
        return true;
    }
    bool unnest() {
        // Back at depth 0, the skipped value is complete.
        if (--skip_ == 0) seen_value();
        return true;
    }

    Where where_ = Where::top;
    Field field_ = Field::none;
    int skip_ = 0;  // depth inside a skipped value
    Entry entry_;
    bool has_entries_ = false, has_name_ = false, has_ms_ = false, has_at_ = false;
};

bool blank(std::string_view s) {
    // ASCII white space only. An empty name counts as blank too, since all_of over nothing is
    // true.
    return std::all_of(s.begin(), s.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    });
}

// One transfer's bookkeeping for the header and body callbacks.
struct Transfer {
    // Replaced by BoardSource::max_body when fetch_board builds the Transfer.
    std::uint64_t limit = max_board_bytes;
    tovra::http::ResponseHead head;
    std::string body;
    bool not_found = false;
    bool too_large = false;
    std::optional<long> refused;  // a status outside 2xx other than 404
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Called once per header line, also for redirect heads; only the blank line that ends a head
    // gets past this.
    if (t->head.take(std::string_view(data, n)) != tovra::http::ResponseHead::Line::end) return n;
    // The end of a final response's head: a redirect goes on, anything else is judged before its
    // body is read.
    const long status = t->head.status();
    if (status >= 300 && status <= 399) return n;
    if (status >= 200 && status <= 299) {
        const auto declared = t->head.declared_length();
        // With no declared length the body is read, and on_body enforces the limit; e.g. a
        // declared 2000000 with a limit of 1048576 is refused unread.
        if (!declared || *declared <= t->limit) return n;
        t->too_large = true;
    } else if (status == 404) {
        t->not_found = true;
    } else {
        t->refused = status;
    }
    // Returning fewer bytes than given makes curl abort the transfer, so fetch_board checks these
    // flags before curl's result.
    return 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Compares against the room left instead of adding to the size; e.g. limit 1048576, 1048000
    // held, a 1000-byte chunk exceeds the 576 left.
    if (n > t->limit - t->body.size()) {
        t->too_large = true;
        return 0;
    }
    t->body.append(data, n);
    return n;
}

struct Easy {
    // May be null; fetch_board checks this before any use, and the destructor cleans up only a
    // real handle.
    CURL* handle = curl_easy_init();
    ~Easy() {
        if (handle) curl_easy_cleanup(handle);
    }
};

}  // namespace

nlohmann::ordered_json to_json(const Entry& entry) {
    nlohmann::ordered_json out;
    out["name"] = entry.name;
    out["ms"] = entry.ms;
    out["at"] = entry.at;
    return out;
}

std::string_view default_board_url() {
    return TOVRA_LEADERBOARD_URL;
}

std::vector<Entry> clean(std::vector<Entry> rows) {
    // For example, rows (A,900,"b"), (B,900,"a"), (C,0,"") become B then A; C is dropped for its
    // time.
    std::erase_if(rows, [](const Entry& e) { return e.ms <= 0 || blank(e.name); });
    // std::string compares bytewise as unsigned chars, a prefix first.
    std::stable_sort(rows.begin(), rows.end(), [](const Entry& a, const Entry& b) {
        if (a.ms != b.ms) return a.ms < b.ms;
        return a.at < b.at;
    });
    if (rows.size() > max_rows) rows.resize(max_rows);
    return rows;
}

std::expected<std::vector<Entry>, std::string> parse_board(std::string_view text) {
    BoardReader reader;
    auto read = tovra::json::read_sax(text, reader);
    // A failure from read_sax is returned first, with its text.
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read || reader.error) {
        // A read that stops without the reader's own text gets the generic text.
        return std::unexpected(reader.error.value_or(std::string("invalid board file")));
    }
    return clean(std::move(reader.rows));
}

std::uint64_t epoch_ms(std::chrono::system_clock::time_point now) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // A clock before the epoch gives a negative count, which clamps to 0.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::expected<std::vector<Entry>, std::string> fetch_board(const BoardSource& source,
                                                           std::uint64_t t) {
    static std::once_flag global;
    static CURLcode global_result = CURLE_OK;
    // curl_global_init must run once before any handle. Keeping its result makes every later call
    // report the same failure.
    std::call_once(global, [] { global_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global_result != CURLE_OK)
        return std::unexpected(std::string(curl_easy_strerror(global_result)));

    Easy easy;
    if (!easy.handle) return std::unexpected(std::string("could not create an HTTP client"));
    CURL* c = easy.handle;
    char error[CURL_ERROR_SIZE] = {};
    CURLcode r = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        // After the first failing option no other is set, so the single check below reports that
        // failure.
        if (r == CURLE_OK) r = curl_easy_setopt(c, option, value);
    };
    // For example, a url ending "top100.json" with t 42 requests "top100.json?t=42".
    const std::string url = fmt::format("{}?t={}", source.url, t);
    Transfer transfer{source.max_body};
    set(CURLOPT_ERRORBUFFER, error);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(source.connect_timeout.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(source.total_timeout.count()));
    set(CURLOPT_USERAGENT, std::string(user_agent).c_str());
    // The path's c_str stays valid only as long as source does, which outlives the transfer.
    if (source.ca_file) set(CURLOPT_CAINFO, source.ca_file->c_str());
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, &transfer);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, &transfer);
    if (r != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(r)));

    r = curl_easy_perform(c);
    // These flags come first because they mean a callback aborted the transfer, which curl reports
    // only as a write error.
    if (transfer.not_found) return std::vector<Entry>{};
    if (transfer.refused) return std::unexpected(commands::status_line(*transfer.refused));
    if (transfer.too_large)
        return std::unexpected(fmt::format("response body larger than {} bytes", source.max_body));
    if (r != CURLE_OK) {
        // curl's error buffer carries the more specific text when it was filled.
        std::string detail = error[0] ? std::string(error) : std::string(curl_easy_strerror(r));
        return std::unexpected(fmt::format("request for {} failed: {}", url, detail));
    }
    // A redirect without a Location ends here with its own status.
    const long status = transfer.head.status();
    if (status == 404) return std::vector<Entry>{};
    if (status < 200 || status > 299) return std::unexpected(commands::status_line(status));
    // A 2xx whose body stayed within the limit is read strictly.
    return parse_board(transfer.body);
}

}  // namespace tovra_app_lib::leaderboard
