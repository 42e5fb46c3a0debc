# Media fixtures made by the ffmpeg CLI at test time, cached in the build folder, and a builder of
# hand-made MP4 box sequences (include/tovra/media_fixtures/). Included by every folder whose
# tests or benches use them, so a build of a few components still has them.
include_guard(GLOBAL)
add_library(tovra_media_fixtures STATIC ${CMAKE_CURRENT_LIST_DIR}/src/fixtures.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/src/boxes.cpp)
target_include_directories(tovra_media_fixtures PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_compile_definitions(tovra_media_fixtures
  PRIVATE TOVRA_MEDIA_CACHE="${CMAKE_BINARY_DIR}/media-fixtures")
target_link_libraries(tovra_media_fixtures PRIVATE tovra_warnings)
