#pragma once
// Reads the head of each response as libcurl's header callback hands it over, one line per call.
// A transfer may see interim answers (1xx, such as 103 Early Hints) before the real one, and
// redirects; only the head of a non-interim response counts as the answer's.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovra::http {

class ResponseHead {
  public:
    enum class Line {
        header,       // a status line or a header of a head still being read
        interim_end,  // the blank line ending a 1xx head: the real answer is still to come
        end,          // the blank line ending a response's head: its status is the answer's
    };

    // Takes one line as given, line ending included.
    Line take(std::string_view line);

    // The status of the latest response whose head ended (0 before any). Read this instead of
    // CURLINFO_RESPONSE_CODE, which also reports an interim status.
    long status() const { return status_; }
    // The Content-Length the latest ended head declared (UINT64_MAX beyond 64 bits).
    std::optional<std::uint64_t> declared_length() const { return declared_; }

  private:
    bool in_head_ = false;
    long reading_ = 0;  // the status of the head being read
    std::optional<std::uint64_t> reading_length_;
    long status_ = 0;
    std::optional<std::uint64_t> declared_;
};

// The status code of a status line ("HTTP/1.1 103 Early Hints", "HTTP/2 200"), or nothing.
std::optional<long> status_of(std::string_view line);

}  // namespace tovra::http
