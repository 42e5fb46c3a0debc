# The soundscape catalogue, its fetch from the catalogue host and the player.

if(NOT TOVRA_TESTS)
  return()
endif()
include(${PROJECT_SOURCE_DIR}/tests/https/https_host.cmake)

tovra_test(soundscape_catalog_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/soundscape_catalog_test.cpp
  DEPS tovra_app_soundscape tovra_test_support)

tovra_test(soundscape_player_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/soundscape_player_test.cpp
  DEPS tovra_app_soundscape tovra_test_support)

tovra_test(soundscape_fetch_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/soundscape_fetch_test.cpp
  DEPS tovra_app_soundscape tovra_test_support tovra_https_host OpenSSL::Crypto
  TIMEOUT 120)
