# The headset update's bookkeeping and commands, the firmware source against the HTTPS test host
# (its CA, redirects, stalls and RSA-4096 signatures made by the openssl CLI), staging and the
# firmware check.
if(NOT TOVRA_TESTS)
  return()
endif()
include(${PROJECT_SOURCE_DIR}/tests/https/https_host.cmake)

tovra_test(firmware_bookkeeping_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bookkeeping_test.cpp
  DEPS tovra_app_firmware tovra_test_support
  TIMEOUT 120)
