# The update engine: the GAIA runtime on a raw link, the upgrade driver and its event sink.
target_sources(tovra_app_firmware PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/gaia_runtime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dfu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sink.cpp)
include(${CMAKE_CURRENT_LIST_DIR}/tests/engine_tests.cmake)
