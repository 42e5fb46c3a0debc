/*
 * Supplies the revision id that the build defines as TOVRA_COMMIT_ID, and the marker text built
 * from it.
 */
#include "diagnostics/build_info.hpp"

#ifndef TOVRA_COMMIT_ID
#define TOVRA_COMMIT_ID "0000000000000000000000000000000000000000"
#endif

namespace tovra_app_lib::build_info {

std::string_view commit_id() {
    return TOVRA_COMMIT_ID;
}

std::string build_mark() {
    return std::string("TOVRA-COMMIT:") + std::string(commit_id());
}

}  // namespace tovra_app_lib::build_info
