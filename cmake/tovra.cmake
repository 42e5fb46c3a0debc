# Shared build rules: warnings, sanitizers and the helpers every folder uses.
include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

add_library(tovra_warnings INTERFACE)
target_compile_options(tovra_warnings INTERFACE
  -Wall -Wextra -Wpedantic $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> -Wnon-virtual-dtor -Wcast-align -Wimplicit-fallthrough
  $<$<CXX_COMPILER_ID:GNU>:-Wno-interference-size>
  # Asio's coroutine frames pair their own new/delete; g++ 12 misreads that as a mismatch.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>
  # Designated and partial aggregate initialisation leaves the rest value-initialised on purpose.
  -Wno-missing-field-initializers
  $<$<BOOL:${TOVRA_WERROR}>:-Werror>)

# Debug information: line tables only (-g1). Stack traces, sanitizer reports and crash reports keep
# file and line; full variable information cost compile and link time for nothing CI reads.
set(_tovra_g -g1)
if(TOVRA_SANITIZER STREQUAL "")
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 ${_tovra_g} -DNDEBUG" CACHE STRING "" FORCE)
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 ${_tovra_g} -DNDEBUG" CACHE STRING "" FORCE)
else()
  # Sanitizer builds exist to run the tests, not to be fast: optimisation multiplies the compile
  # time of the coroutine-heavy units (ASan+UBSan: -O2 about 3x -O0) while the suites are bound by
  # waits, not CPU. TSan keeps -O1, below which its run time grows several-fold.
  if(TOVRA_SANITIZER STREQUAL "address")
    set(_tovra_opt -O0)
  else()
    set(_tovra_opt -O1)
  endif()
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "${_tovra_opt} ${_tovra_g} -DNDEBUG" CACHE STRING "" FORCE)
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "${_tovra_opt} ${_tovra_g} -DNDEBUG" CACHE STRING "" FORCE)
endif()

# Test code itself is built without optimisation in every build: the code under test keeps its
# build's level, while the coroutine-heavy test units (a third of the release compile at -O2) cost
# about half as much. In the TSan build (-O1) it makes the whole build about a tenth cheaper, and
# the suites run about as long (107 s against 103): their time is in the code under test.
set(TOVRA_TEST_COMPILE_OPTIONS -O0)

# Unity builds: each library's files compile as one merged unit, so the headers every file
# includes (Asio, the runtime, json, fmt: a third to a half of a unit's time) are parsed, and the
# runtime's and Asio's templates instantiated and optimised, once per library instead of once per
# file or batch. Whole libraries rather than batches of eight save about 200 CPU-s over the three
# builds (release 745 -> 628 CPU-s of library units, TSan 509 -> 450, ASan+UBSan 391 -> 363); the
# largest unit (the headset library) then takes about 80 s and 2 GB, within the job memory
# scripts/test allows a compiler.
# Files with their own compile definitions stay separate (CMake leaves them out by itself).
# Not in the fuzz build: its targets compile some codec sources themselves and also link their
# library, whose merged objects would then bring the same definitions a second time.
option(TOVRA_UNITY "Compile each library's files as one merged unit" ON)
if(TOVRA_UNITY AND NOT TOVRA_FUZZ)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 0)
  # g++ takes the anonymous-namespace types of the merged files for a header's and warns.
  add_compile_options($<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)
  # g++ 12 at -O2 sees more of std::expected's move paths in a merged unit and reports their
  # storage as maybe uninitialised (a known false positive of that release); the definite
  # -Wuninitialized stays, and clang's own analysis runs in the ASan and fuzz builds.
  add_compile_options($<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-maybe-uninitialized>)
endif()

# mold links the large test executables several times faster than ld.bfd (g++ >= 12, clang).
find_program(TOVRA_MOLD mold)
if(TOVRA_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

if(TOVRA_SANITIZER STREQUAL "address")
  # UBSan without its null and alignment checks: together they emit a check around nearly every
  # pointer use and cost about a third of this build's compile time. A null dereference still stops
  # with ASan's SEGV report and stack; misaligned reads are a concern of the byte codecs, which the
  # fuzz stage runs under the whole of UBSan.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=null,alignment -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TOVRA_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
elseif(NOT TOVRA_SANITIZER STREQUAL "")
  message(FATAL_ERROR "TOVRA_SANITIZER must be empty, 'address' or 'thread'")
endif()

if(TOVRA_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "TOVRA_FUZZ needs clang (configure with CXX=clang++-16)")
endif()
if(TOVRA_FUZZ)
  # Every unit of the fuzz build carries coverage and sanitizer instrumentation, so each library a
  # fuzz target links guides the search and is checked (fuzz.instrumented_libraries proves it).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # clang does not see libstdc++ 12's std::expected without this; clang warns that it redefines
  # its own macro, which -Werror would turn into an error.
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
endif()

if(TOVRA_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# tovra_library(<name> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
# Makes target tovra_<name> (alias tovra::<name>) with include/ as its public face.
function(tovra_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(tovra_${name} STATIC ${A_SOURCES})
    target_include_directories(tovra_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                             PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(tovra_${name} PUBLIC ${A_DEPS} PRIVATE tovra_warnings ${A_PRIVATE_DEPS})
  else()
    add_library(tovra_${name} INTERFACE)
    target_include_directories(tovra_${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(tovra_${name} INTERFACE ${A_DEPS})
  endif()
  add_library(tovra::${name} ALIAS tovra_${name})
endfunction()

# tovra_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [NATIVE] [SINGLE_THREADED] [ENV k=v ...]
#            [WRAP cmd ...])
# A GoogleTest executable; each test case becomes one CTest test. NATIVE marks tests that the
# sanitizer builds run too. SINGLE_THREADED marks a suite whose code never runs on more than one
# thread (pure codecs and models): the TSan build leaves it out, having nothing to find there.
# WRAP runs the executable under a command (for example xvfb-run).
function(tovra_test name)
  if(NOT TOVRA_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "NATIVE;SINGLE_THREADED" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV;WRAP" ${ARGN})
  if(A_SINGLE_THREADED AND TOVRA_SANITIZER STREQUAL "thread")
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${TOVRA_TEST_COMPILE_OPTIONS})
  # A suite's files compile as one unit: the runtime's and GoogleTest's templates are instantiated
  # and optimised once per suite instead of once per file. g++ takes the anonymous-namespace types
  # of the included files for a header's and warns (-Wsubobject-linkage) on what is one unit.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main tovra_warnings)
  set(labels ${A_LABELS})
  if(A_NATIVE)
    list(APPEND labels native)
    set_property(GLOBAL APPEND PROPERTY TOVRA_NATIVE_TESTS ${name})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(A_WRAP)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${A_WRAP})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    TEST_PREFIX "${name}." TEST_LIST ${name}_TESTS)
  # Labels and environment are lists; passed through gtest_discover_tests' PROPERTIES they are
  # split into separate arguments, so only their first element would arrive. A script that CTest
  # reads after the discovered tests sets them whole, each as one bracket argument.
  set(props "LABELS [==[${labels}]==] TIMEOUT ${A_TIMEOUT}")
  if(A_ENV)
    string(APPEND props " ENVIRONMENT [==[${A_ENV}]==]")
  endif()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(GENERATE OUTPUT ${script} CONTENT
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ${props})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# tovra_fuzzer(<name> SOURCES ... DEPS ... [INCLUDES dir ...] [SECONDS n])
# A libFuzzer target, run by CTest for a short time under ASan+UBSan (label "fuzz"). INCLUDES are
# header folders for sources compiled into the target rather than linked from their library.
function(tovra_fuzzer name)
  if(NOT TOVRA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "SECONDS" "SOURCES;DEPS;INCLUDES" ${ARGN})
  if(NOT A_SECONDS)
    set(A_SECONDS 20)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_include_directories(${name} PRIVATE ${A_INCLUDES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY TOVRA_FUZZERS ${name})
  set_property(GLOBAL APPEND PROPERTY TOVRA_FUZZ_DEPS ${A_DEPS})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
  endif()
  # A seed corpus, where the folder has one (fuzz/corpus/<target>/), is read but never written:
  # new inputs go to a scratch folder in the build.
  set(scratch ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
  file(MAKE_DIRECTORY ${scratch})
  add_test(NAME fuzz.${name}
    COMMAND ${name} -max_total_time=${A_SECONDS} -rss_limit_mb=2048 -print_final_stats=1
            ${scratch} ${corpus})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

# tovra_bench(<name> SOURCES ... DEPS ...): a Google Benchmark executable, never run as a test.
function(tovra_bench name)
  if(NOT TOVRA_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark tovra_warnings)
  set_property(GLOBAL APPEND PROPERTY TOVRA_BENCHES ${name})
endfunction()

# Aggregate targets: native_tests (what the sanitizer builds compile) and benches.
function(tovra_finish)
  get_property(native GLOBAL PROPERTY TOVRA_NATIVE_TESTS)
  add_custom_target(native_tests)
  if(native)
    add_dependencies(native_tests ${native})
  endif()
  get_property(fuzzers GLOBAL PROPERTY TOVRA_FUZZERS)
  add_custom_target(fuzzers)
  if(fuzzers)
    add_dependencies(fuzzers ${fuzzers})
  endif()
  # Every project library a fuzz target links, directly or through another library.
  get_property(pending GLOBAL PROPERTY TOVRA_FUZZ_DEPS)
  set(seen)
  set(fuzz_libs)
  while(pending)
    list(POP_FRONT pending dep)
    # A static library's private dependencies are listed as $<LINK_ONLY:...>.
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.+)>$" "\\1" dep "${dep}")
    if(NOT TARGET "${dep}")
      continue()
    endif()
    get_target_property(aliased ${dep} ALIASED_TARGET)
    if(aliased)
      set(dep ${aliased})
    endif()
    get_target_property(imported ${dep} IMPORTED)
    if(dep IN_LIST seen OR imported)
      continue()
    endif()
    list(APPEND seen ${dep})
    get_target_property(type ${dep} TYPE)
    get_target_property(links ${dep} INTERFACE_LINK_LIBRARIES)
    if(links)
      list(APPEND pending ${links})
    endif()
    if(type STREQUAL "STATIC_LIBRARY")
      get_target_property(links ${dep} LINK_LIBRARIES)
      if(links)
        list(APPEND pending ${links})
      endif()
      if(dep MATCHES "^tovra_")
        list(APPEND fuzz_libs $<TARGET_FILE:${dep}>)
      endif()
    endif()
  endwhile()
  if(fuzz_libs)
    list(REMOVE_DUPLICATES fuzz_libs)
    add_test(NAME fuzz.instrumented_libraries
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-fuzz-instrumented ${fuzz_libs})
    set_tests_properties(fuzz.instrumented_libraries PROPERTIES LABELS fuzz TIMEOUT 120)
  endif()
  get_property(benches GLOBAL PROPERTY TOVRA_BENCHES)
  add_custom_target(benches)
  if(benches)
    add_dependencies(benches ${benches})
  endif()
endfunction()
