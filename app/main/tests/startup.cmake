# The exit guard, the upgrade probe and the least dongle service.
tovra_test(exit_guard_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/exit_guard_test.cpp
  DEPS tovra_app_main tovra_test_support)

# The media functions that stand in for FFmpeg in the executable (no FFmpeg library linked).
if(TOVRA_TESTS)
  include(${PROJECT_SOURCE_DIR}/tests/media/media_fixtures.cmake)
  tovra_test(media_on_demand_test NATIVE
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_on_demand_test.cpp
    DEPS tovra_app_media_on_demand tovra_media_fixtures)
  target_include_directories(media_on_demand_test PRIVATE ${TOVRA_MEDIA_HEADERS_INCLUDE_DIRS})
endif()
