# The headset update's bookkeeping and commands, the firmware source against the HTTPS test host
# (its CA, redirects, stalls and RSA-4096 signatures made by the openssl CLI), staging and the
# firmware check (with a live session of the headset simulator). One executable: one link in CI.
if(NOT TOVRA_TESTS)
  return()
endif()
include(${PROJECT_SOURCE_DIR}/tests/https/https_host.cmake)

tovra_test(firmware_commands_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bookkeeping_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/client_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/commands_test.cpp
  DEPS tovra_app_firmware tovra_test_support tovra_https_host tovra_session_rig tovra_log
  TIMEOUT 300)
