/*
 * Follows an HTTP response head fed line by line so that only the final head's status and
 * Content-Length are kept. status_of spots a status line, which makes take open a head and clear
 * the pending length. Header lines may set that length, and a blank line ends the head, publishing
 * status and length unless the status is 1xx. Lines outside a head read as headers.
 */
#include "tovra/http/response_head.hpp"

#include <charconv>

namespace tovra::http {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<long> status_of(std::string_view line) {
    if (!line.starts_with("HTTP/")) return std::nullopt;
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto code = line.substr(space + 1, 3);
    if (code.size() != 3) return std::nullopt;
    for (char c : code)
        if (c < '0' || c > '9') return std::nullopt;
    const auto after = line.substr(space + 4);
    if (!after.empty() && after.front() != ' ' && after.front() != '\r' && after.front() != '\n')
        return std::nullopt;
    return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

ResponseHead::Line ResponseHead::take(std::string_view line) {
    if (auto status = status_of(line)) {
        in_head_ = true;
        reading_ = *status;
        reading_length_.reset();
        return Line::header;
    }
    if (!in_head_) return Line::header;  // trailers after a body
    if (trim(line).empty()) {
        in_head_ = false;
        // A 1xx head leaves status_ and declared_ untouched, so a 103 head followed by a 200 head
        // with length 5 ends as 200 and 5.
        if (reading_ >= 100 && reading_ <= 199) return Line::interim_end;
        status_ = reading_;
        declared_ = reading_length_;
        return Line::end;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !same_name(line.substr(0, colon), "content-length"))
        return Line::header;
    const auto value = trim(line.substr(colon + 1));
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // Only a fully numeric value is kept: "12abc" leaves the pending length as it was, and
    // overflow pins it at UINT64_MAX.
    if (ec == std::errc() && end == value.data() + value.size())
        reading_length_ = n;
    else if (ec == std::errc::result_out_of_range)
        reading_length_ = UINT64_MAX;
    return Line::header;
}

}  // namespace tovra::http
