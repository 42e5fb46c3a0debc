# Start-up, exit guard and window tests, and the test-only asset server.
set(_window_tests ${PROJECT_SOURCE_DIR}/tests/window)

if(TOVRA_GUI)
  # Serves the compiled asset table over HTTP on 127.0.0.1 (used by the interface's browser tests).
  add_executable(tovra_asset_server ${_window_tests}/asset_server.cpp)
  target_link_libraries(tovra_asset_server PRIVATE tovra_app_lib tovra_warnings)
endif()
