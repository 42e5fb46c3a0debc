# The headset session: its pending table, actor, handshake, reconnection and leases, proven
# against the headset simulator over real sockets.
#
# The session tests build the session sources with the few core files they need, so that they
# do not wait for (or break on) unrelated parts of the application core.
if(NOT TOVRA_TESTS)
  return()
endif()
if(NOT TARGET tovra_headset_sim)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/headset_sim ${CMAKE_BINARY_DIR}/tests/headset_sim)
endif()

file(GLOB session_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/app/src/session/*.cpp)
add_library(tovra_session_testing STATIC
  ${session_sources}
  ${PROJECT_SOURCE_DIR}/app/src/api_error.cpp
  ${PROJECT_SOURCE_DIR}/app/src/transport/transport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_rig.cpp)
target_include_directories(tovra_session_testing PUBLIC ${PROJECT_SOURCE_DIR}/app/src ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tovra_session_testing PUBLIC tovra_runtime tovra_log tovra_protocol tovra_device
  tovra_headset_sim PRIVATE tovra_warnings)

tovra_test(session_pending_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_pending_test.cpp
  DEPS tovra_session_testing)
tovra_test(session_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
  DEPS tovra_session_testing
  TIMEOUT 120)
