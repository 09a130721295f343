# Every header under src/ outside database/ compiles on its own (database/CMakeLists.txt checks its
# own the same way): one generated source per header, parsed with -fsyntax-only on the libraries'
# precompiled header (or, for a header that includes zelnor/database/database.h itself, on the one
# that holds it too), with the include paths and definitions of every library of the tree.

# _zelnor_alone_source(OUT DIR STEM PATH): writes DIR/<STEM as an identifier>.cpp, a source that
# includes PATH and nothing else, and sets OUT to its path (the header and source checks' files).
function(_zelnor_alone_source out dir stem path)
  string(MAKE_C_IDENTIFIER ${stem} id)
  set(file ${dir}/${id}.cpp)
  file(CONFIGURE OUTPUT ${file} CONTENT "#include \"${path}\"  // compiles alone\n")
  set(${out} ${file} PARENT_SCOPE)
endfunction()

# zelnor_header_check(NAME ROOT DIR HEADERS header... [EXCLUDE_FROM_ALL]): the check targets NAME
# (and NAME_core) of the headers, named relative to DIR, which is on the include path.
function(zelnor_header_check name)
  cmake_parse_arguments(ARG "EXCLUDE_FROM_ALL" "ROOT" "HEADERS" ${ARGN})
  get_property(libraries GLOBAL PROPERTY ZELNOR_LIBRARIES)
  set(plain)
  set(core)
  foreach(header ${ARG_HEADERS})
    _zelnor_alone_source(out ${CMAKE_BINARY_DIR}/${name} ${header} ${header})
    file(STRINGS ${ARG_ROOT}/${header} includes_handle REGEX "^#include \"zelnor/database/database.h\"")
    if(includes_handle)
      list(APPEND core ${out})
    else()
      list(APPEND plain ${out})
    endif()
  endforeach()
  set(exclude)
  if(ARG_EXCLUDE_FROM_ALL)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  set(checks)
  if(plain)
    add_library(${name} OBJECT ${exclude} ${plain})
    zelnor_use_library_pch(${name})
    list(APPEND checks ${name})
  endif()
  if(core)
    add_library(${name}_core OBJECT ${exclude} ${core})
    zelnor_use_core_pch(${name}_core)
    list(APPEND checks ${name}_core)
  endif()
  foreach(check ${checks})
    target_include_directories(${check} PRIVATE ${ARG_ROOT})
    target_link_libraries(${check} PRIVATE ${libraries} GTest::gtest GTest::gmock)
    # The test-only flags some headers are written for: cpp-httplib's layout (the fake object
    # store) and the workflow compiler's fixture folder (its test helpers).
    if(TARGET PkgConfig::HTTPLIB)
      target_link_libraries(${check} PRIVATE PkgConfig::HTTPLIB)
    endif()
    target_compile_definitions(${check} PRIVATE
      ZELNOR_WORKFLOW_COMPILE_FIXTURES="${PROJECT_SOURCE_DIR}/tests/workflow_compile")
    target_compile_options(${check} PRIVATE ${ZELNOR_SHARED_OPTIONS})
    set_target_properties(${check} PROPERTIES CXX_COMPILER_LAUNCHER
                          "env;${ZELNOR_COMPILER_ENV};${PROJECT_SOURCE_DIR}/cmake/syntax-only-compile")
  endforeach()
endfunction()

# cpp-httplib's pkg-config flags change the header's layout; the headers that include it need them.
if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
file(GLOB_RECURSE tree_headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/src
     ${PROJECT_SOURCE_DIR}/src/*.h)
list(FILTER tree_headers EXCLUDE REGEX "^zelnor/database/")

# Every source under src/ compiles alone too (cmake/ZelnorSourceCheck.cmake). A header that its own
# source includes first is checked with that source: it leaves the header checks (the tree's here,
# database/'s of src/zelnor/database/CMakeLists.txt, made before this file runs).
include(ZelnorSourceCheck)
if(ZELNOR_SOURCE_CHECK)
  zelnor_source_check()
  get_property(source_covered GLOBAL PROPERTY ZELNOR_SOURCE_CHECK_COVERED)
  if(source_covered)
    list(REMOVE_ITEM tree_headers ${source_covered})
  endif()
  set(covered_stems)
  foreach(header ${source_covered})
    string(MAKE_C_IDENTIFIER ${header} stem)
    list(APPEND covered_stems ${stem})
  endforeach()
  foreach(check database_header_check database_header_check_core)
    get_target_property(check_sources ${check} SOURCES)
    set(kept)
    foreach(check_source ${check_sources})
      get_filename_component(stem ${check_source} NAME_WE)
      if(NOT stem IN_LIST covered_stems)
        list(APPEND kept ${check_source})
      endif()
    endforeach()
    set_property(TARGET ${check} PROPERTY SOURCES ${kept})
  endforeach()

  # The check itself: of two sources of one unity batch, the second uses what only the first
  # includes. The batch builds (source_check_planted_batch_test); the check must refuse the second
  # source with the compiler's error (source_check_planted_test).
  add_library(source_check_planted OBJECT EXCLUDE_FROM_ALL
              ${PROJECT_SOURCE_DIR}/tests/source_check/first.cpp
              ${PROJECT_SOURCE_DIR}/tests/source_check/second.cpp)
  target_link_libraries(source_check_planted PRIVATE zelnor_base)
  target_compile_options(source_check_planted PRIVATE ${ZELNOR_SHARED_OPTIONS})
  set_target_properties(source_check_planted PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE
                                                        ${ZELNOR_UNITY_BATCH})
  set(source_check_parsed 0)
  set(source_check_alone 0)
  zelnor_source_check_target(source_check_planted ROOT ${PROJECT_SOURCE_DIR}/tests/source_check
                             EXCLUDE_FROM_ALL)
  add_test(NAME source_check_planted_batch_test
           COMMAND ${CMAKE_COMMAND} --build ${PROJECT_BINARY_DIR} --target source_check_planted)
  add_test(NAME source_check_planted_test
           COMMAND ${CMAKE_COMMAND} --build ${PROJECT_BINARY_DIR} --target
                   source_check_planted_alone_plain)
  set_tests_properties(source_check_planted_test PROPERTIES PASS_REGULAR_EXPRESSION
                       "second\\.cpp:5:[0-9]+: error: unknown type name 'Status'")
endif()
zelnor_header_check(tree_header_check ROOT ${PROJECT_SOURCE_DIR}/src HEADERS ${tree_headers})

# The check itself: a planted header that uses a type of the tree without its include must fail.
zelnor_header_check(header_check_planted ROOT ${PROJECT_SOURCE_DIR}/tests/header_check
                    HEADERS planted.h EXCLUDE_FROM_ALL)
add_test(NAME header_check_planted_test
         COMMAND ${CMAKE_COMMAND} --build ${PROJECT_BINARY_DIR} --target header_check_planted)
set_tests_properties(header_check_planted_test PROPERTIES WILL_FAIL TRUE)
