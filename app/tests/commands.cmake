# Command errors, numeric arguments, the command table and its dispatcher.
tovra_test(api_error_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/api_error_test.cpp
  DEPS tovra_app_core)
