# The Bluetooth link, discovery and default output. The rig tests need tests/bluez (the stand-in
# Bluetooth service on a private system bus).
tovra_test(bluetooth_unit_tests NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bluetooth/transport_error_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/bluetooth/device_lists_test.cpp
  DEPS tovra_app_headset)

if(TOVRA_COMPONENTS STREQUAL "all" OR "tests" IN_LIST TOVRA_COMPONENTS)
  tovra_test(bluetooth_rig_tests NATIVE
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bluetooth/rfcomm_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/bluetooth/discovery_test.cpp
    DEPS tovra_app_headset tovra_test_support tovra_bluez_rig
    LABELS bluez
    TIMEOUT 120)
endif()
