# The update engine against the headset simulator over real sockets.
if(NOT TOVRA_TESTS)
  return()
endif()
if(NOT TARGET tovra_session_rig)
  return()
endif()

tovra_test(firmware_engine_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gaia_runtime_test.cpp ${CMAKE_CURRENT_LIST_DIR}/dfu_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/sink_test.cpp
  DEPS tovra_app_firmware tovra_session_rig tovra_test_support
  TIMEOUT 300)
# The simulator program: one process per link, its upgrade partition kept in its state file.
target_compile_definitions(firmware_engine_test PRIVATE
  TOVRA_HEADSET_SIM="$<TARGET_FILE:tovra-headset-sim>")
add_dependencies(firmware_engine_test tovra-headset-sim)
