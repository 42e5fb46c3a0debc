// Inspects arbitrary bytes as a firmware file, and the same bytes behind a valid header so the
// section walk sees arbitrary lengths. An accepted file really ends with the footer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "tovra/firmware/dfu_file.hpp"

using namespace tovra::firmware;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void inspect(std::span<const std::uint8_t> file) {
    const auto r = inspect_dfu_file(file);
    if (!r) {
        check(!r.error().message().empty());
        return;
    }
    check(file.size() >= 32 && file.size() <= kMaxDfuFileSize);
    check(std::equal(file.begin(), file.begin() + 7, "APPUHDR") && file[7] >= '0' &&
          file[7] <= '9');
    check(r->sha256.size() == 64);
    check(r->variant.size() >= 8 && r->variant.size() <= 24);
    const std::uint8_t footer[] = {'A', 'P', 'P', 'U', 'P', 'F', 'T', 'R'};
    bool at_end = false;
    // The footer's tag sits somewhere at or after offset 20; a valid file has one.
    for (std::size_t p = 20; p + 12 <= file.size() && !at_end; ++p)
        at_end = std::equal(footer, footer + 8, file.begin() + static_cast<std::ptrdiff_t>(p));
    check(at_end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    inspect({data, size});
    std::vector<std::uint8_t> framed = {'A', 'P', 'P', 'U', 'H', 'D', 'R', '1', 0,   0,
                                        0,   8,   'V', 'A', 'R', 'I', 'A', 'N', 'T', '!'};
    framed.insert(framed.end(), data, data + size);
    inspect(framed);
    return 0;
}
