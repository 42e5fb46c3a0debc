# The batched stream of an LE tunnel session against the simulator's STREAM_V2, through the real
# HID link, pump, tunnel link and transport, with a headset simulator behind the dongle.
if(NOT TOVRA_TESTS)
  return()
endif()
tovra_test(dongle_tunnel_stream_tests NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tunnel_stream_test.cpp
  DEPS tovra_app_dongle tovra_dongle_sim tovra_test_support tovra_headset_sim
  TIMEOUT 180)
