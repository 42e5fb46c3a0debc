# The services' commands; the leaderboard and the feedback relay against the HTTPS test host.
if(NOT TOVRA_TESTS)
  return()
endif()
include(${PROJECT_SOURCE_DIR}/tests/https/https_host.cmake)

tovra_test(services_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/leaderboard_test.cpp ${CMAKE_CURRENT_LIST_DIR}/feedback_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/feedback_relay_test.cpp
  DEPS tovra_app_services tovra_test_support tovra_https_host
  TIMEOUT 120)
