# Logging start-up in the log directory and the log tail of crash reports.
tovra_test(logging_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/logging_test.cpp
  DEPS tovra_app_diagnostics tovra_test_support)
# The start record's build mark is the revision configured above (zeros outside a git checkout).
if(_tovra_commit MATCHES "^[0-9a-f]+$")
  set(_tovra_expected_commit ${_tovra_commit})
else()
  string(REPEAT 0 40 _tovra_expected_commit)
endif()
if(TARGET logging_test)
  target_compile_definitions(logging_test PRIVATE TOVRA_EXPECTED_COMMIT="${_tovra_expected_commit}")
endif()
