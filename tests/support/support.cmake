# Shared test helpers (header-only): waiting on a condition, a temporary folder, and a fake
# application handle with its paths. Included by every folder whose tests use them, so that a
# build of a few components still has it.
include_guard(GLOBAL)
add_library(tovra_test_support INTERFACE)
target_include_directories(tovra_test_support INTERFACE ${CMAKE_CURRENT_LIST_DIR}/include)
