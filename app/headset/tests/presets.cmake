# The EQ preset store: validation, the presets file and its quarantine, the two commands.
tovra_test(presets_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/presets_test.cpp
  DEPS tovra_app_headset tovra_test_support)
