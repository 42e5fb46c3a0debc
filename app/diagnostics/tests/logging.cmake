# Logging start-up in the log directory and the log tail of crash reports.
tovra_test(logging_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/logging_test.cpp
  DEPS tovra_app_diagnostics tovra_test_support)
