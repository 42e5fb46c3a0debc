# Command errors, numeric arguments, and the table and dispatcher with rows of the tests' own.
tovra_test(api_error_test NATIVE SINGLE_THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/api_error_test.cpp
  DEPS tovra_app_commands)

tovra_test(command_table_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/table_test.cpp
  DEPS tovra_app_commands tovra_shell_core tovra_test_support)
