# The services' commands; the leaderboard, the feedback relay and the staging self-update against
# the HTTPS test host (the staging install behind the application's own exit guard).
if(NOT TOVRA_TESTS)
  return()
endif()
include(${PROJECT_SOURCE_DIR}/tests/https/https_host.cmake)

tovra_test(services_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/leaderboard_test.cpp ${CMAKE_CURRENT_LIST_DIR}/feedback_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/feedback_relay_test.cpp ${CMAKE_CURRENT_LIST_DIR}/staging_test.cpp
  DEPS tovra_app_services tovra_app_main tovra_test_support tovra_https_host tovra_minisign_cli
  TIMEOUT 120)

# The page's restart through the shell's process plug-in and the application's exit guard (GTK
# linked, no window shown).
if(TOVRA_GUI)
  tovra_test(services_restart_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/restart_guard_test.cpp
    DEPS tovra_shell tovra_app_main)
endif()
