# The backend and the pumps run the dongle simulator under the HID seam (and the backend once the
# system's hidapi); the sleep inhibitor runs the real systemd-inhibit against logind's stand-in.
tovra_test(dongle_backend_tests NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/backend_test.cpp
  DEPS tovra_app_dongle tovra_dongle_sim
  TIMEOUT 60)
tovra_test(dongle_pump_tests NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pump_test.cpp
  DEPS tovra_app_dongle tovra_dongle_sim tovra_test_support
  TIMEOUT 60)

if(TOVRA_COMPONENTS STREQUAL "all" OR "tests" IN_LIST TOVRA_COMPONENTS)
  tovra_test(dongle_power_tests NATIVE
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/power_test.cpp
    DEPS tovra_app_dongle tovra_logind_rig tovra_test_support
    LABELS bluez
    TIMEOUT 120)
endif()

tovra_test(dongle_tunnel_session_tests NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tunnel_session_test.cpp
  DEPS tovra_app_dongle tovra_test_support
  TIMEOUT 60)
