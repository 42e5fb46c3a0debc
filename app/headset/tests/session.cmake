# The headset session: its pending table, actor, handshake, reconnection and leases, proven
# against the headset simulator over real sockets.
if(NOT TOVRA_TESTS)
  return()
endif()
if(NOT TARGET tovra_headset_sim)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/headset_sim ${CMAKE_BINARY_DIR}/tests/headset_sim)
endif()

# The simulator behind a session's link, shared by the session, connect and feature command tests.
add_library(tovra_session_rig STATIC ${CMAKE_CURRENT_LIST_DIR}/session_rig.cpp)
target_compile_options(tovra_session_rig PRIVATE ${TOVRA_TEST_COMPILE_OPTIONS})
target_include_directories(tovra_session_rig PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tovra_session_rig PUBLIC tovra_app_headset tovra_headset_sim tovra_test_support
  PRIVATE tovra_warnings)

tovra_test(session_pending_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_pending_test.cpp
  DEPS tovra_app_headset)
tovra_test(session_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
  DEPS tovra_session_rig
  TIMEOUT 120)
# Sessions ended by the runtime's shutdown.
tovra_test(session_shutdown_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_shutdown_test.cpp
  DEPS tovra_session_rig
  TIMEOUT 120)
