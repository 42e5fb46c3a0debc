# Command errors, numeric arguments, the command table and its dispatcher.
tovra_test(api_error_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/api_error_test.cpp
  DEPS tovra_app_core)

# The source revision that app_build_info and the start-up record report.
execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} rev-parse HEAD
  OUTPUT_VARIABLE _tovra_commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(_tovra_commit MATCHES "^[0-9a-f]+$")
  set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/build_info.cpp APPEND PROPERTY
    COMPILE_DEFINITIONS TOVRA_COMMIT_ID="${_tovra_commit}")
endif()

tovra_test(commands_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_test.cpp
  DEPS tovra_app_core)
