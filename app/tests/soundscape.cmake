# The soundscape catalogue, its fetch from the catalogue host and the player.

# The catalogue fetch and the downloads use libcurl (HTTPS only) and OpenSSL's SHA-256.
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
get_target_property(_soundscape_core_type tovra_app_core TYPE)
if(_soundscape_core_type STREQUAL "INTERFACE_LIBRARY")
  target_link_libraries(tovra_app_core INTERFACE CURL::libcurl OpenSSL::Crypto)
else()
  target_link_libraries(tovra_app_core PUBLIC CURL::libcurl OpenSSL::Crypto)
endif()

if(NOT TOVRA_TESTS)
  return()
endif()
include(${PROJECT_SOURCE_DIR}/tests/https/https_host.cmake)

tovra_test(soundscape_catalog_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/soundscape_catalog_test.cpp
  DEPS tovra_app_core)

tovra_test(soundscape_player_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/soundscape_player_test.cpp
  DEPS tovra_app_core)

tovra_test(soundscape_fetch_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/soundscape_fetch_test.cpp
  DEPS tovra_app_core tovra_https_host
  TIMEOUT 120)
