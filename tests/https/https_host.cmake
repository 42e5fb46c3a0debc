# An HTTPS host on 127.0.0.1 with a test CA made by the openssl CLI when it starts
# (https_host.py), and its C++ front tovra::https_host::Host (include/tovra/https_host/host.hpp).
include_guard(GLOBAL)
add_library(tovra_https_host INTERFACE)
target_include_directories(tovra_https_host INTERFACE ${CMAKE_CURRENT_LIST_DIR}/include)
target_compile_definitions(tovra_https_host INTERFACE
  TOVRA_HTTPS_HOST_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/https_host.py")
