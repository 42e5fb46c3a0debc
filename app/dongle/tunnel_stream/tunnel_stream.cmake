# The batched upload of a tunnel session (STREAM_V2): part of the dongle library, as the tunnel
# transport that drives it and the link reader that feeds it are.
target_sources(tovra_app_dongle PRIVATE ${CMAKE_CURRENT_LIST_DIR}/stream.cpp)
target_link_libraries(tovra_app_dongle PUBLIC tovra_protocol)
include(${CMAKE_CURRENT_LIST_DIR}/../tests/tunnel_stream.cmake)
