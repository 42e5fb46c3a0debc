# The service and its watcher against simulated dongles behind the real HID seam, with real
# control sessions; the firmware decision and the dongle commands through the dispatcher.
if(TARGET tovra_dongle_sim_update AND TARGET tovra_dongle_firmware_test_keys)
  tovra_test(dongle_service_tests NATIVE
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/watcher_test.cpp
    DEPS tovra_app_dongle tovra_dongle_sim_update tovra_dongle_firmware_test_keys
         tovra_test_support
    TIMEOUT 180)
endif()
