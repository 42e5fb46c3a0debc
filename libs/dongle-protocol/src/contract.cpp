/*
 * Writes the broken promise to stderr, flushes it, then aborts.
 */
#include <cstdio>
#include <cstdlib>

#include "bytes.hpp"

namespace tovra::dongle_protocol::detail {

void contract_failure(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace tovra::dongle_protocol::detail
