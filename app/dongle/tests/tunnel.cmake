# The tunnel link and the tunnel book against the simulator's tunnel collection, through the real
# HID links and the report pump; opening sessions through the tunnel and their transport with a
# headset simulator behind the dongle; and the whole road from the connect command through the
# real headset session. One executable, its files compiled side by side.
if(TOVRA_TESTS AND NOT TARGET tovra_headset_sim)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/headset_sim ${CMAKE_BINARY_DIR}/tests/headset_sim)
endif()
tovra_test(dongle_tunnel_tests NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tunnel_link_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tunnel_book_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tunnel_connect_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tunnel_road_test.cpp
  DEPS tovra_app_dongle tovra_dongle_sim tovra_test_support tovra_headset_sim tovra_session_rig
  TIMEOUT 180)
