# The whole headset road in the real window: the stand-in Bluetooth service on a private system
# bus hands the link to the headset simulator program, and WebKitWebDriver drives the page from
# the search screen through the lab and the equaliser back to the search. Screenshots of each
# step land in screenshots/road/ of the build tree. The soundscape road adds the catalogue host
# (the HTTPS host) and a private PulseAudio null sink.
if(TOVRA_GUI AND TOVRA_TESTS AND (TOVRA_COMPONENTS STREQUAL "all" OR "tests" IN_LIST TOVRA_COMPONENTS))
  if(NOT TARGET tovra_headset_sim)
    add_subdirectory(${PROJECT_SOURCE_DIR}/tests/headset_sim ${CMAKE_BINARY_DIR}/tests/headset_sim)
  endif()
  include(${PROJECT_SOURCE_DIR}/tests/https/https_host.cmake)
  include(${PROJECT_SOURCE_DIR}/tests/audio/audio_rig.cmake)
  find_package(OpenSSL REQUIRED)
  tovra_test(road_test
    SOURCES ${PROJECT_SOURCE_DIR}/tests/window/road_test.cpp
    DEPS tovra_bluez_rig tovra_test_support tovra_https_host tovra_audio_rig OpenSSL::Crypto
    LABELS window
    ENV TOVRA_WINDOW_PROBE=$<TARGET_FILE:tovra_window_probe>
        TOVRA_APP=$<TARGET_FILE:tovra_app>
        TOVRA_HEADSET_SIM=$<TARGET_FILE:tovra-headset-sim>
        TOVRA_ROAD_SCREENSHOTS=${CMAKE_BINARY_DIR}/screenshots/road
    WRAP xvfb-run -a dbus-run-session --
    TIMEOUT 240)
  add_dependencies(road_test tovra_window_probe tovra_app tovra-headset-sim)
  # The soundscape road serves the build's placeholder media from its HTTPS host.
  target_compile_definitions(road_test
    PRIVATE TOVRA_SOUNDSCAPE_MEDIA_DIR="${TOVRA_SOUNDSCAPE_MEDIA_DIR}")
endif()
