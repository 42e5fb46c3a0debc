# The exit guard, the upgrade probe and the least dongle service.
tovra_test(exit_guard_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/exit_guard_test.cpp
  DEPS tovra_app_main tovra_test_support)
