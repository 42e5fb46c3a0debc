# Crash reports, the opt-in setting and the interface context; real crashes run in a helper.
if(TOVRA_TESTS)
  add_executable(crash_helper ${CMAKE_CURRENT_LIST_DIR}/crash_helper.cpp)
  target_link_libraries(crash_helper PRIVATE tovra_app_diagnostics tovra_warnings)
  tovra_test(crash_test NATIVE
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/crash_test.cpp ${CMAKE_CURRENT_LIST_DIR}/ui_context_test.cpp
    DEPS tovra_app_diagnostics tovra_shell_core tovra_test_support)
  target_compile_definitions(crash_test PRIVATE CRASH_HELPER="$<TARGET_FILE:crash_helper>")
  add_dependencies(crash_test crash_helper)
endif()
