# The tunnel link and the tunnel book against the simulator's tunnel collection, through the real
# HID links and the report pump. Two units so that they compile side by side.
tovra_test(dongle_tunnel_tests NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tunnel_link_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tunnel_book_test.cpp
  DEPS tovra_app_dongle tovra_dongle_sim tovra_test_support
  TIMEOUT 120)
