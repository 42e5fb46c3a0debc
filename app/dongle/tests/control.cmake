# The records are pure and tested without the runtime; the control session runs against the
# simulator's control collection through the real links and pump.
tovra_test(dongle_records_tests NATIVE SINGLE_THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/records_test.cpp
  DEPS tovra_app_dongle tovra_test_support
  TIMEOUT 60)
tovra_test(dongle_control_tests NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_test.cpp
  DEPS tovra_app_dongle tovra_dongle_sim tovra_test_support
  TIMEOUT 120)
