# The connection commands, the session forwarder and the headset feature commands, driven
# through the command dispatcher against the headset simulator over real sockets.
if(NOT TOVRA_TESTS)
  return()
endif()
if(NOT TARGET tovra_headset_sim)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/headset_sim ${CMAKE_BINARY_DIR}/tests/headset_sim)
endif()

tovra_test(headset_commands_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/headset_commands_test.cpp
  DEPS tovra_session_rig
  TIMEOUT 120)

tovra_test(connect_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/connect_test.cpp
  DEPS tovra_session_rig
  TIMEOUT 120)

# connect and disconnect through the real RFCOMM link: the stand-in Bluetooth service hands the
# accepted link to the simulator program.
if(TOVRA_COMPONENTS STREQUAL "all" OR "tests" IN_LIST TOVRA_COMPONENTS)
  tovra_test(connect_bluez_test NATIVE
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/connect_bluez_test.cpp
    DEPS tovra_app_headset tovra_test_support tovra_bluez_rig
    LABELS bluez
    TIMEOUT 180)
  if(TARGET connect_bluez_test)
    target_compile_definitions(connect_bluez_test PRIVATE TOVRA_HEADSET_SIM="$<TARGET_FILE:tovra-headset-sim>")
    add_dependencies(connect_bluez_test tovra-headset-sim)
  endif()
endif()
