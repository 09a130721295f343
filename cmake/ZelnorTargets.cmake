# How the tree's libraries and test binaries are built. Every library and test goes through
# zelnor_library / zelnor_test, so what is set here applies to new targets without more lines:
#
# - Unity builds (ZELNOR_UNITY_BUILD, on by default): the sources of a target are compiled
#   ZELNOR_UNITY_BATCH at a time as one translation unit, so the standard, fmt and GoogleTest headers
#   are parsed once per batch instead of once per file. Names at namespace scope in .cpp files
#   (anonymous namespaces and static functions included) must therefore differ between the files of
#   one target. A file that cannot share a translation unit is marked with
#   set_source_files_properties(FILE PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON).
# - Precompiled headers: two for the header-alone checks (the heavy standard headers and fmt; the
#   same and the core headers), one for the tests (the same, GoogleTest and the core headers) and
#   one for the benchmarks (the same and Google Benchmark), each compiled once and reused by every
#   target of its kind. Libraries compile without one (zelnor_use_library_pch says why).
# - Test objects are compiled without optimisation (-O0) in every build: they run once and call
#   into optimised libraries, so their compile time counts (-O0 compiles a test batch faster than
#   -O1). Where the build type carries debug information they get line tables
#   only (-g1: backtraces and sanitizer reports keep file, line and function).

include(ZelnorStaticInit)

option(ZELNOR_UNITY_BUILD "Compile the sources of each library and test binary in batches" ON)
set(ZELNOR_UNITY_BATCH 16 CACHE STRING "Sources per translation unit in unity builds")

# The headers nearly every source of the tree includes and that cost the most to parse.
# <condition_variable> (and with it <stop_token> and <thread>) alone is a large share of the parse
# of a database header checked alone: zelnor/base/context.h includes it.
set(ZELNOR_PCH_HEADERS
  <algorithm> <array> <atomic> <charconv> <chrono> <condition_variable> <cstdint> <cstdio>
  <cstdlib> <cstring> <expected> <functional> <limits> <map> <memory> <mutex> <optional> <set>
  <span> <string> <string_view> <thread> <tuple> <unordered_map> <unordered_set> <utility>
  <variant> <vector> <fmt/format.h>)
# The tree's core headers: the data-access handle and with it the session, the schema, the context
# and the errors. Nearly every test and benchmark includes them, and they are most of the parse of a
# database header checked alone.
set(ZELNOR_CORE_PCH_HEADERS [["zelnor/database/database.h"]])
set(ZELNOR_TEST_PCH_HEADERS ${ZELNOR_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>
    ${ZELNOR_CORE_PCH_HEADERS})
# Benchmarks include the test fixtures (and with them GoogleTest) beside Google Benchmark.
set(ZELNOR_BENCH_PCH_HEADERS ${ZELNOR_TEST_PCH_HEADERS} <benchmark/benchmark.h>)

# Test objects: no optimisation, line tables only where the build type adds debug information.
set(ZELNOR_TEST_OPTIMIZE -O0 $<$<CONFIG:RelWithDebInfo>:-g1>)
# Benchmark objects: optimised as the libraries, with line tables where the build type adds debug
# information (enough for a profiler's report); for a smoke run only, as the tests.
if(ZELNOR_BENCH_SMOKE_ONLY)
  set(ZELNOR_BENCH_OPTIONS ${ZELNOR_TEST_OPTIMIZE})
else()
  set(ZELNOR_BENCH_OPTIONS $<$<CONFIG:RelWithDebInfo>:-g1>)
endif()
# Options every target and its precompiled header share: a precompiled header is only used by a
# compilation that defines the same macros (-pthread, which re2's and cpp-httplib's flags add to
# some targets, defines _REENTRANT).
set(ZELNOR_SHARED_OPTIONS -pthread)

function(_zelnor_unity name)
  if(ZELNOR_UNITY_BUILD)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE
                                             ${ZELNOR_UNITY_BATCH})
  endif()
endfunction()

# The targets that own the two precompiled headers; created on first use (compile flags must match
# those of the targets that reuse them: the global options, fmt's and GoogleTest's).
function(_zelnor_pch_owner owner)
  if(TARGET ${owner})
    return()
  endif()
  set(stub ${PROJECT_BINARY_DIR}/zelnor_pch_stub.cpp)
  if(NOT EXISTS ${stub})
    file(WRITE ${stub} "// Compiles the precompiled headers of the tree's targets.\n")
  endif()
  add_library(${owner} OBJECT ${stub})
  target_include_directories(${owner} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${owner} PRIVATE ${ZELNOR_SHARED_OPTIONS})
  if(owner STREQUAL "zelnor_test_pch")
    target_link_libraries(${owner} PRIVATE fmt::fmt Threads::Threads GTest::gmock GTest::gtest)
    target_compile_options(${owner} PRIVATE ${ZELNOR_TEST_OPTIMIZE})
    target_precompile_headers(${owner} PRIVATE ${ZELNOR_TEST_PCH_HEADERS})
  elseif(owner STREQUAL "zelnor_bench_pch")
    target_link_libraries(${owner} PRIVATE fmt::fmt Threads::Threads GTest::gmock GTest::gtest
                                           benchmark::benchmark)
    target_compile_options(${owner} PRIVATE ${ZELNOR_BENCH_OPTIONS})
    target_precompile_headers(${owner} PRIVATE ${ZELNOR_BENCH_PCH_HEADERS})
  elseif(owner STREQUAL "zelnor_core_pch")
    target_link_libraries(${owner} PRIVATE fmt::fmt Threads::Threads)
    target_precompile_headers(${owner} PRIVATE ${ZELNOR_PCH_HEADERS} ${ZELNOR_CORE_PCH_HEADERS})
  else()
    target_link_libraries(${owner} PRIVATE fmt::fmt Threads::Threads)
    target_precompile_headers(${owner} PRIVATE ${ZELNOR_PCH_HEADERS})
  endif()
endfunction()

# zelnor_library(NAME SOURCES ... DEPS ...): a static library of the tree, linking only what it names.
function(zelnor_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY ZELNOR_LIBRARIES ${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  target_compile_options(${name} PRIVATE ${ZELNOR_SHARED_OPTIONS})
  zelnor_static_init_check(${name})
  _zelnor_unity(${name})
endfunction()

# zelnor_folder_sources(PREFIX [DIRS dir...] [RECURSE]): the sources of a folder's library, for a
# CMakeLists that builds one library of its folder. Sets PREFIX_SOURCES (the .cpp files of DIRS,
# relative to the current source folder, default the folder itself; with RECURSE, of their subfolders
# too) that are not tests, PREFIX_TESTS (the *_test.cpp files) and PREFIX_CONCURRENCY_TESTS (the
# *_concurrency_test.cpp files, left out of PREFIX_TESTS: a binary of their own, which the
# ThreadSanitizer build runs).
function(zelnor_folder_sources prefix)
  cmake_parse_arguments(ARG "RECURSE" "" "DIRS" ${ARGN})
  if(NOT ARG_DIRS)
    set(ARG_DIRS .)
  endif()
  set(globs)
  foreach(dir ${ARG_DIRS})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  endforeach()
  if(ARG_RECURSE)
    file(GLOB_RECURSE all CONFIGURE_DEPENDS ${globs})
  else()
    file(GLOB all CONFIGURE_DEPENDS ${globs})
  endif()
  set(sources)
  set(tests)
  set(concurrency_tests)
  foreach(file ${all})
    if(file MATCHES "_concurrency_test\\.cpp$")
      list(APPEND concurrency_tests ${file})
    elseif(file MATCHES "_test\\.cpp$")
      list(APPEND tests ${file})
    else()
      list(APPEND sources ${file})
    endif()
  endforeach()
  set(${prefix}_SOURCES ${sources} PARENT_SCOPE)
  set(${prefix}_TESTS ${tests} PARENT_SCOPE)
  set(${prefix}_CONCURRENCY_TESTS ${concurrency_tests} PARENT_SCOPE)
endfunction()

# zelnor_folder_library(NAME [DIRS dir...] [RECURSE] [DEPS ...] [PRIVATE_DEPS ...] [TEST name]
#                       [TEST_DEPS ...] [CONCURRENCY_TEST name]): the library NAME of a folder's
# sources (zelnor_folder_sources); its *_test.cpp files make the test binary TEST (linking NAME and
# TEST_DEPS), its *_concurrency_test.cpp files the binary CONCURRENCY_TEST (the same links).
function(zelnor_folder_library name)
  cmake_parse_arguments(ARG "RECURSE" "TEST;CONCURRENCY_TEST" "DIRS;DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  set(recurse)
  if(ARG_RECURSE)
    set(recurse RECURSE)
  endif()
  zelnor_folder_sources(FOLDER DIRS ${ARG_DIRS} ${recurse})
  zelnor_library(${name} SOURCES ${FOLDER_SOURCES} DEPS ${ARG_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  if(ARG_TEST AND FOLDER_TESTS)
    zelnor_test(${ARG_TEST} SOURCES ${FOLDER_TESTS} DEPS ${name} ${ARG_TEST_DEPS})
  endif()
  if(ARG_CONCURRENCY_TEST AND FOLDER_CONCURRENCY_TESTS)
    zelnor_test(${ARG_CONCURRENCY_TEST} SOURCES ${FOLDER_CONCURRENCY_TESTS} DEPS ${name} ${ARG_TEST_DEPS})
  endif()
endfunction()

# zelnor_use_library_pch(TARGET): the target compiles on the libraries' precompiled header (the
# header-alone checks do). The libraries themselves compile without it: a library batch took as long
# with it as without, and a compile on a precompiled header names the header's path in the build
# folder, so the release build and the source build (other folders) would miss every library object
# the main build left in ccache.
function(zelnor_use_library_pch name)
  _zelnor_pch_owner(zelnor_library_pch)
  target_precompile_headers(${name} REUSE_FROM zelnor_library_pch)
endfunction()

# zelnor_use_core_pch(TARGET): the target compiles on the libraries' precompiled header with the
# core headers (ZELNOR_CORE_PCH_HEADERS) in it: the header-alone checks of the headers that include
# zelnor/database/database.h themselves, which see nothing through it that their own include
# would not show them.
function(zelnor_use_core_pch name)
  _zelnor_pch_owner(zelnor_core_pch)
  target_precompile_headers(${name} REUSE_FROM zelnor_core_pch)
endfunction()

# _zelnor_depend_cache(TARGET): the target's objects go through ccache's depend mode (see the top
# CMakeLists.txt).
function(_zelnor_depend_cache name)
  if(ZELNOR_CCACHE_DEPEND_LAUNCHER)
    set_target_properties(${name} PROPERTIES C_COMPILER_LAUNCHER "${ZELNOR_CCACHE_DEPEND_LAUNCHER}"
                                             CXX_COMPILER_LAUNCHER "${ZELNOR_CCACHE_DEPEND_LAUNCHER}")
  endif()
endfunction()

# zelnor_benchmark(NAME SOURCE): one Google Benchmark program, optimised as the libraries it
# measures, on the benchmarks' precompiled header (with it a benchmark compiles faster). Every
# benchmark links GoogleTest's interface, so that each compiles
# with the macros the precompiled header was made with (only what a program uses of the library is
# linked).
function(zelnor_benchmark name source)
  add_executable(${name} ${source})
  _zelnor_depend_cache(${name})
  target_link_libraries(${name} PRIVATE zelnor_base zelnor_obs benchmark::benchmark GTest::gtest)
  target_compile_options(${name} PRIVATE ${ZELNOR_SHARED_OPTIONS} ${ZELNOR_BENCH_OPTIONS})
  _zelnor_pch_owner(zelnor_bench_pch)
  target_precompile_headers(${name} REUSE_FROM zelnor_bench_pch)
  if(ZELNOR_BENCH_SMOKE_ONLY)
    target_link_libraries(${name} PRIVATE zelnor_bench_smoke_only)
  endif()
endfunction()

# zelnor_test(NAME SOURCES ... DEPS ...): one GoogleTest binary, registered with CTest (in the fuzz
# configuration only the sanitizer tests are built).
function(zelnor_test name)
  if(NOT ZELNOR_BUILD_TESTS OR (ZELNOR_FUZZ AND NOT name IN_LIST ZELNOR_SANITIZER_TESTS))
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  _zelnor_depend_cache(${name})
  # Every test may say why a Status or Result failed (tests/support/status_matchers.h, a header of
  # zelnor_testsupport_postgres); a static library adds only the objects a binary uses.
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zelnor_testsupport_postgres GTest::gmock
                                        GTest::gtest GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${ZELNOR_SHARED_OPTIONS} ${ZELNOR_TEST_OPTIMIZE})
  _zelnor_unity(${name})
  _zelnor_pch_owner(zelnor_test_pch)
  target_precompile_headers(${name} REUSE_FROM zelnor_test_pch)
  # In the fuzz configuration the sanitizer tests carry the label `sanitizer` (ctest -L sanitizer
  # there runs them and none of the program tests registered beside them).
  set(labels)
  if(ZELNOR_FUZZ)
    set(labels LABELS sanitizer)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${labels})
endfunction()
