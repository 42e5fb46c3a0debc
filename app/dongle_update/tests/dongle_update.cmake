# The check and the update through the dispatcher: simulated dongles behind the real HID seam, the
# real watcher, the HTTPS host with signed manifests and images, and logind's stand-in for the
# sleep inhibitor.
if(TOVRA_TESTS AND TARGET tovra_dongle_sim_update AND TARGET tovra_dongle_firmware_test_keys AND
   (TOVRA_COMPONENTS STREQUAL "all" OR "tests" IN_LIST TOVRA_COMPONENTS))
  include(${PROJECT_SOURCE_DIR}/tests/https/https_host.cmake)
  tovra_test(dongle_update_tests NATIVE
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_test.cpp
    DEPS tovra_app_dongle_update tovra_dongle_sim_update tovra_dongle_firmware_test_keys
         tovra_test_support tovra_https_host tovra_logind_rig
    LABELS bluez
    TIMEOUT 300)
endif()
