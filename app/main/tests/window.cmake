# Start-up, exit guard and window tests, and the test-only asset server.
set(_window_tests ${PROJECT_SOURCE_DIR}/tests/window)

if(TOVRA_GUI)
  # Serves the compiled asset table over HTTP on 127.0.0.1 (used by the interface's browser tests).
  add_executable(tovra_asset_server ${_window_tests}/asset_server.cpp)
  target_link_libraries(tovra_asset_server PRIVATE tovra_app_lib tovra_warnings)
endif()

if(TOVRA_GUI AND TOVRA_TESTS)
  find_package(OpenSSL REQUIRED)
  if(NOT TARGET tovra_headset_sim)
    add_subdirectory(${PROJECT_SOURCE_DIR}/tests/headset_sim ${CMAKE_BINARY_DIR}/tests/headset_sim)
  endif()
  # The application with test commands around its command handler, driven by the window tests;
  # simulated dongles under its HID seam carry a simulated headset behind their tunnel.
  add_executable(tovra_window_probe ${_window_tests}/probe_main.cpp)
  target_link_libraries(tovra_window_probe PRIVATE tovra_app_lib tovra_app_media_on_demand tovra_dongle_sim
    tovra_dongle_sim_update tovra_headset_sim OpenSSL::Crypto tovra_warnings)

  tovra_test(window_test
    SOURCES ${_window_tests}/window_test.cpp
    DEPS OpenSSL::Crypto tovra_shell_api tovra_test_support
    LABELS window
    ENV TOVRA_WINDOW_PROBE=$<TARGET_FILE:tovra_window_probe>
    WRAP xvfb-run -a dbus-run-session --
    TIMEOUT 180)
  add_dependencies(window_test tovra_window_probe)
endif()

if(TOVRA_GUI AND TOVRA_TESTS)
  tovra_test(asset_server_test
    SOURCES ${_window_tests}/asset_server_test.cpp
    DEPS OpenSSL::Crypto tovra_shell_api tovra_test_support
    LABELS window
    ENV TOVRA_ASSET_SERVER=$<TARGET_FILE:tovra_asset_server>
    TIMEOUT 120)
  add_dependencies(asset_server_test tovra_asset_server)
  target_compile_definitions(asset_server_test PRIVATE TOVRA_UI_BUILD_DIR="${TOVRA_UI_BUILD_DIR}")
endif()

if(TOVRA_GUI AND TOVRA_TESTS AND TARGET tovra_dbus_testing AND
   (TOVRA_COMPONENTS STREQUAL "all" OR "tests" IN_LIST TOVRA_COMPONENTS))
  # Commands of the real table through the real page, with the stand-in Bluetooth service.
  tovra_test(commands_window_test
    SOURCES ${_window_tests}/commands_window_test.cpp
    DEPS tovra_bluez_rig tovra_shell_api tovra_test_support
    LABELS window
    ENV TOVRA_WINDOW_PROBE=$<TARGET_FILE:tovra_window_probe>
    WRAP xvfb-run -a dbus-run-session --
    TIMEOUT 180)
  add_dependencies(commands_window_test tovra_window_probe)
endif()

if(TOVRA_GUI AND TOVRA_TESTS AND
   (TOVRA_COMPONENTS STREQUAL "all" OR "tests" IN_LIST TOVRA_COMPONENTS))
  # Roads through the real window: settings, legal texts, notices and feedback (the relay is the
  # HTTPS host), the dongle tab against the dongle simulator with a headset behind its tunnel and
  # its firmware update from the firmware host (logind's stand-in takes the sleep inhibitor), and
  # the headset firmware update (the stand-in Bluetooth service, the headset simulator program and
  # the firmware host). Screenshots of each step land in screenshots/road/<road> of the build tree.
  include(${PROJECT_SOURCE_DIR}/tests/https/https_host.cmake)
  tovra_test(roads_window_test
    SOURCES ${_window_tests}/roads_window_test.cpp
    DEPS tovra_bluez_rig tovra_logind_rig tovra_test_support tovra_https_host OpenSSL::Crypto
    LABELS window
    ENV TOVRA_WINDOW_PROBE=$<TARGET_FILE:tovra_window_probe>
        TOVRA_HEADSET_SIM=$<TARGET_FILE:tovra-headset-sim>
        TOVRA_ROAD_SCREENSHOTS=${CMAKE_BINARY_DIR}/screenshots/road
    WRAP xvfb-run -a dbus-run-session --
    TIMEOUT 300)
  add_dependencies(roads_window_test tovra_window_probe tovra-headset-sim)
  target_compile_definitions(roads_window_test
    PRIVATE TOVRA_LEGAL_DIR="${PROJECT_SOURCE_DIR}/ui/src/lib/i18n/legal")
endif()

if(TOVRA_GUI AND TOVRA_TESTS)
  # The update check from the settings card against update endpoints that publish nothing or
  # cannot be reached (the HTTPS host, a closed port, a host the application does not trust).
  include(${PROJECT_SOURCE_DIR}/tests/https/https_host.cmake)
  tovra_test(update_check_window_test
    SOURCES ${_window_tests}/update_check_window_test.cpp
    DEPS tovra_shell_api tovra_test_support tovra_https_host OpenSSL::Crypto
    LABELS window
    ENV TOVRA_WINDOW_PROBE=$<TARGET_FILE:tovra_window_probe>
    WRAP xvfb-run -a dbus-run-session --
    TIMEOUT 180)
  add_dependencies(update_check_window_test tovra_window_probe)
endif()
