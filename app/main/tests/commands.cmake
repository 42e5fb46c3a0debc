# The application's command table and its dispatcher, through every subsystem's rows.
tovra_test(commands_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_test.cpp
  DEPS tovra_app_main tovra_test_support)
