/*
 * Drives ResponseHead with scripted response lines and checks the events it reports and the status
 * and declared length it ends with. A second test checks status_of on single lines, both accepted
 * and refused.
 */
#include "tovra/http/response_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tovra::http::ResponseHead;
using Line = ResponseHead::Line;

// One scenario: the lines fed in order, the non-header events expected, and the status and
// declared length expected afterwards.
struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<Line> ends;  // the non-header events, in order
    long status;
    std::optional<std::uint64_t> declared;
};

// In the interim-length case the 103 head's length 99 is cleared when the 200 status line opens
// the next head, so the expected length is none.
const Case cases[] = {
    {"plain", {"HTTP/1.1 200 OK\r\n", "Content-Length: 12\r\n", "\r\n"}, {Line::end}, 200, 12},
    {"early hints before the answer",
     {"HTTP/1.1 103 Early Hints\r\n", "Link: </a.css>; rel=preload\r\n", "\r\n",
      "HTTP/1.1 200 OK\r\n", "content-length: 5\r\n", "\r\n"},
     {Line::interim_end, Line::end},
     200,
     5},
    {"continue then refusal",
     {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 404 Not Found\r\n", "\r\n"},
     {Line::interim_end, Line::end},
     404,
     std::nullopt},
    {"a length in the interim head is not the answer's",
     {"HTTP/2 103 \r\n", "Content-Length: 99\r\n", "\r\n", "HTTP/2 200 \r\n", "\r\n"},
     {Line::interim_end, Line::end},
     200,
     std::nullopt},
    {"redirect then answer",
     {"HTTP/1.1 302 Found\r\n", "Location: /b\r\n", "Content-Length: 3\r\n", "\r\n",
      "HTTP/1.1 200 OK\r\n", "Content-Length:\t7 \r\n", "\n"},
     {Line::end, Line::end},
     200,
     7},
    {"trailers after the body end no head",
     {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n", "\r\n", "X-Sum: 1\r\n", "\r\n"},
     {Line::end},
     200,
     std::nullopt},
    {"lengths that do not read",
     {"HTTP/1.1 200 OK\r\n", "Content-Length: 12abc\r\n", "\r\n"},
     {Line::end},
     200,
     std::nullopt},
    {"a length beyond 64 bits",
     {"HTTP/1.1 200 OK\r\n", "Content-Length: 99999999999999999999999\r\n", "\r\n"},
     {Line::end},
     200,
     UINT64_MAX},
    {"no head yet", {"\r\n"}, {}, 0, std::nullopt},
};

TEST(ResponseHead, InterimHeadsAreSkipped) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResponseHead head;
        std::vector<Line> ends;
        for (const auto& line : c.lines)
            if (auto event = head.take(line); event != Line::header) ends.push_back(event);
        EXPECT_EQ(ends, c.ends);
        // The cases expect status 0 while no head has ended.
        EXPECT_EQ(head.status(), c.status);
        EXPECT_EQ(head.declared_length(), c.declared);
    }
}

TEST(ResponseHead, StatusLines) {
    const std::pair<std::string, std::optional<long>> lines[] = {
        {"HTTP/1.1 103 Early Hints\r\n", 103},
        {"HTTP/2 200 \r\n", 200},
        {"HTTP/1.0 404\r\n", 404},
        {"HTTP/1.1 2000 OK\r\n", std::nullopt},
        {"HTTP/1.1 20 OK\r\n", std::nullopt},
        {"HTTP/1.1 2x0 OK\r\n", std::nullopt},
        {"HTTP/1.1\r\n", std::nullopt},
        {"Location: HTTP/1.1 200\r\n", std::nullopt},
    };
    // Streaming the line into the failure message shows which input went wrong.
    for (const auto& [line, want] : lines) EXPECT_EQ(tovra::http::status_of(line), want) << line;
}

}  // namespace
