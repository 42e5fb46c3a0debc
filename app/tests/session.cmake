# The headset session: its pending table, actor, handshake, reconnection and leases, proven
# against the headset simulator over real sockets.
tovra_test(session_pending_test NATIVE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_pending_test.cpp
  DEPS tovra_app_core)
