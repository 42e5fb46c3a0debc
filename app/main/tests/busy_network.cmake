# Device work while the application's own transfers are held by the HTTPS host: a headset connect
# through the stand-in Bluetooth service and the simulator program, the Bluetooth queries, a
# simulated dongle's attach and firmware update, all with the application's runtime options.
if(TOVRA_TESTS AND TARGET tovra_dongle_sim_update AND TARGET tovra_dongle_firmware_test_keys AND
   (TOVRA_COMPONENTS STREQUAL "all" OR "tests" IN_LIST TOVRA_COMPONENTS))
  if(NOT TARGET tovra_headset_sim)
    add_subdirectory(${PROJECT_SOURCE_DIR}/tests/headset_sim ${CMAKE_BINARY_DIR}/tests/headset_sim)
  endif()
  include(${PROJECT_SOURCE_DIR}/tests/https/https_host.cmake)
  tovra_test(busy_network_test NATIVE
    SOURCES ${PROJECT_SOURCE_DIR}/tests/busy_network/busy_network_test.cpp
    DEPS tovra_app_main tovra_dongle_sim_update tovra_dongle_firmware_test_keys tovra_test_support
         tovra_https_host tovra_bluez_rig tovra_logind_rig
    LABELS bluez
    TIMEOUT 300)
  target_compile_definitions(busy_network_test
    PRIVATE TOVRA_HEADSET_SIM="$<TARGET_FILE:tovra-headset-sim>")
  add_dependencies(busy_network_test tovra-headset-sim)
endif()
