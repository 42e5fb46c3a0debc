# The dongle firmware sources: the host over HTTPS and the built-in folder.
find_package(CURL REQUIRED)
target_sources(tovra_app_dongle PRIVATE ${CMAKE_CURRENT_LIST_DIR}/firmware_source.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/firmware_source_http.cpp)
target_link_libraries(tovra_app_dongle PUBLIC tovra_dongle_firmware PRIVATE CURL::libcurl tovra_http)

if(TOVRA_TESTS)
  include(${PROJECT_SOURCE_DIR}/tests/https/https_host.cmake)
  tovra_test(dongle_firmware_source_tests NATIVE
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/firmware_source_test.cpp
    DEPS tovra_app_dongle tovra_dongle_firmware_test_keys tovra_test_support tovra_https_host
    TIMEOUT 120)
endif()
