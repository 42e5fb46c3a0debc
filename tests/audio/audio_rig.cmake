# Audio rigs on ALSA's own plug-ins (include/tovra/audio_rig/): a configuration written by the
# test, a private PulseAudio with a null sink, parec on its monitor. Included by every folder
# whose tests use them, so a build of a few components still has them.
include_guard(GLOBAL)
pkg_check_modules(TOVRA_RIG_ALSA REQUIRED IMPORTED_TARGET alsa)
add_library(tovra_audio_rig STATIC ${CMAKE_CURRENT_LIST_DIR}/src/rig.cpp)
target_include_directories(tovra_audio_rig PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(tovra_audio_rig PUBLIC PkgConfig::TOVRA_RIG_ALSA PRIVATE tovra_warnings)
