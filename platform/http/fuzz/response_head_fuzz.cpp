// Feeds arbitrary bytes to the response head reader as header lines. An ended head's status is
// never an interim one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovra/http/response_head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    tovra::http::ResponseHead head;
    while (!rest.empty()) {
        const auto cut = rest.find('\n');
        const auto line = rest.substr(0, cut == std::string_view::npos ? rest.size() : cut + 1);
        rest.remove_prefix(line.size());
        if (head.take(line) == tovra::http::ResponseHead::Line::end && head.status() >= 100 &&
            head.status() <= 199)
            std::abort();
    }
    return 0;
}
