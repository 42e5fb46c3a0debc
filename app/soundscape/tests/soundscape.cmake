# The soundscape catalogue, its fetch from the catalogue host, the player and the audio chain.

if(NOT TOVRA_TESTS)
  return()
endif()
include(${PROJECT_SOURCE_DIR}/tests/https/https_host.cmake)
include(${PROJECT_SOURCE_DIR}/tests/media/media_fixtures.cmake)
include(${PROJECT_SOURCE_DIR}/tests/audio/audio_rig.cmake)

tovra_test(soundscape_catalog_test NATIVE SINGLE_THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/soundscape_catalog_test.cpp
  DEPS tovra_app_soundscape tovra_test_support)

# The player, the audio output and the commands over real ALSA devices: the file plug-in for the
# exact samples, a private PulseAudio for real time (tests/audio).
tovra_test(soundscape_player_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/soundscape_player_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/soundscape_output_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/soundscape_playback_test.cpp
  DEPS tovra_app_soundscape tovra_test_support tovra_audio_rig tovra_media_fixtures
  TIMEOUT 300)
# The real-time cases measure the clock and listen for gaps: they run alone, not beside the
# other suites' load.
set(_soundscape_serial ${CMAKE_CURRENT_BINARY_DIR}/soundscape_player_test_serial.cmake)
file(GENERATE OUTPUT ${_soundscape_serial} CONTENT
  "foreach(t IN LISTS soundscape_player_test_TESTS)\n  if(t MATCHES \"RealTime\")\n    set_tests_properties(\${t} PROPERTIES RUN_SERIAL TRUE)\n  endif()\nendforeach()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_soundscape_serial})

# The catalogue fetch and the library commands against the HTTPS host, which serves the build's
# placeholder media too.
tovra_test(soundscape_fetch_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/soundscape_fetch_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/soundscape_library_test.cpp
  DEPS tovra_app_soundscape tovra_test_support tovra_https_host tovra_media_fixtures
       OpenSSL::Crypto
  TIMEOUT 120)
target_compile_definitions(soundscape_fetch_test
  PRIVATE TOVRA_SOUNDSCAPE_MEDIA_DIR="${TOVRA_SOUNDSCAPE_MEDIA_DIR}")

# Loop points, loop source and pipeline: files made by the ffmpeg CLI (tests/media), the loop
# source checked against a plain decode of the same file through FFmpeg.
tovra_test(soundscape_loop_info_test NATIVE SINGLE_THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/soundscape_loop_info_test.cpp
  DEPS tovra_app_soundscape tovra_media_fixtures tovra_test_support
  TIMEOUT 120)

tovra_test(soundscape_loop_source_test NATIVE SINGLE_THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/soundscape_loop_source_test.cpp
  DEPS tovra_app_soundscape tovra_media_fixtures tovra_test_support PkgConfig::TOVRA_FFMPEG
  TIMEOUT 120)

tovra_test(soundscape_pipeline_test NATIVE SINGLE_THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/soundscape_pipeline_test.cpp
  DEPS tovra_app_soundscape PkgConfig::TOVRA_SOXR)
