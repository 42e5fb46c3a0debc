# The headset update's bookkeeping and commands, the firmware source against the HTTPS test host
# (its CA, redirects, stalls and RSA-4096 signatures made by the openssl CLI), staging and the
# firmware check (with a live session of the headset simulator), and the update command through the
# application's command table. One executable: one link in CI.
if(NOT TOVRA_TESTS)
  return()
endif()
include(${PROJECT_SOURCE_DIR}/tests/https/https_host.cmake)

tovra_test(firmware_commands_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bookkeeping_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/client_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/commands_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/upgrade_test.cpp
  DEPS tovra_app_firmware tovra_app_main tovra_test_support tovra_https_host tovra_session_rig
       tovra_log
  TIMEOUT 300)

# The update's whole road through the real connect: the stand-in Bluetooth service (tests/bluez)
# hands each link to the simulator program.
if(TOVRA_COMPONENTS STREQUAL "all" OR "tests" IN_LIST TOVRA_COMPONENTS)
  target_sources(firmware_commands_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/upgrade_bluez_test.cpp)
  target_link_libraries(firmware_commands_test PRIVATE tovra_bluez_rig)
  target_compile_definitions(firmware_commands_test PRIVATE
    TOVRA_HEADSET_SIM="$<TARGET_FILE:tovra-headset-sim>")
  add_dependencies(firmware_commands_test tovra-headset-sim)
endif()

# The update of a headset behind a dongle: the connect command through the simulated dongle's
# tunnel, the real session, the tunnel transport and its batched stream, start_upgrade through the
# table.
if(NOT TARGET tovra_headset_sim)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/headset_sim ${CMAKE_BINARY_DIR}/tests/headset_sim)
endif()
tovra_test(firmware_dongle_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/upgrade_dongle_test.cpp
  DEPS tovra_app_firmware tovra_app_main tovra_test_support tovra_dongle_sim tovra_headset_sim
       tovra_log
  TIMEOUT 300)
