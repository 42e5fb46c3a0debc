# Quitting the real window with a headset connected through the stand-in Bluetooth service and the
# simulator program logs no error and no GLib critical.
if(TOVRA_GUI AND TOVRA_TESTS AND (TOVRA_COMPONENTS STREQUAL "all" OR "tests" IN_LIST TOVRA_COMPONENTS))
  if(NOT TARGET tovra_headset_sim)
    add_subdirectory(${PROJECT_SOURCE_DIR}/tests/headset_sim ${CMAKE_BINARY_DIR}/tests/headset_sim)
  endif()
  tovra_test(quiet_quit_test
    SOURCES ${PROJECT_SOURCE_DIR}/tests/window/quiet_quit_test.cpp
    DEPS tovra_bluez_rig tovra_test_support tovra_shell_api
    LABELS window
    ENV TOVRA_WINDOW_PROBE=$<TARGET_FILE:tovra_window_probe>
        TOVRA_HEADSET_SIM=$<TARGET_FILE:tovra-headset-sim>
    WRAP xvfb-run -a dbus-run-session --
    TIMEOUT 180)
  add_dependencies(quiet_quit_test tovra_window_probe tovra-headset-sim)
endif()
