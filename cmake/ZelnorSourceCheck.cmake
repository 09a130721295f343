# Every source under src/ (libraries and tests) compiles on its own. The unity batches
# (cmake/ZelnorTargets.cmake) compile a source after the others of its batch, so a source that leans
# on an include it does not make still builds when an earlier source of its batch has it; this
# check parses each such source alone, with -fsyntax-only (cmake/syntax-only-compile), with the
# include paths, definitions and options of the target that builds it:
#
# - a test source on the tests' precompiled header (the one its target compiles on: the standard
#   and fmt headers, GoogleTest and the core headers);
# - a library source that includes zelnor/database/database.h itself on the precompiled header
#   that holds the core headers, any other library source on the libraries' one (the standard and
#   fmt headers), as the header checks do (cmake/ZelnorHeaderCheck.cmake).
#
# A source the main build already compiles alone is not parsed again: one outside the unity
# batches (its target has none, or the source leaves them: SKIP_UNITY_BUILD_INCLUSION, or options,
# definitions or include paths of its own), and the first source of each batch, which nothing of
# its batch precedes. A library source whose first include is its own header (x.cpp, then x.h) checks
# that header alone as well, on a precompiled header that holds no more than the header's own check
# would use: such headers leave the header checks, which would parse them a second time.
#
# ZELNOR_SOURCE_CHECK_COVERED (a global property) lists the headers so covered, relative to src/;
# zelnor_source_check() creates the check targets and drops those headers from the header checks.

# Off by default: at two cores the check adds about 290 s of wall time to the main build (about 550 s
# of processor time; docs/ci-budget.md, "The source check"), over what the CI budget leaves.
option(ZELNOR_SOURCE_CHECK "Parse every source under src/ alone (with the tests)" OFF)

# _zelnor_source_check_targets(DIR OUT): the build system targets of DIR and its subfolders.
function(_zelnor_source_check_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _zelnor_source_check_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# _zelnor_source_first_include(FILE OUT): the path named by FILE's first #include "...", or "".
function(_zelnor_source_first_include file out)
  file(STRINGS ${file} first REGEX "^#include \"[^\"]+\"" LIMIT_COUNT 1)
  set(path)
  if(first MATCHES "^#include \"([^\"]+)\"")
    set(path ${CMAKE_MATCH_1})
  endif()
  # The first include of all, when it is a system header, is not the source's own header.
  file(STRINGS ${file} any REGEX "^#include [<\"]" LIMIT_COUNT 1)
  if(NOT any MATCHES "^#include \"")
    set(path)
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# zelnor_source_check_target(TARGET ROOT [EXCLUDE_FROM_ALL]): the check targets of TARGET's sources
# under ROOT (TARGET_alone_plain, _core, _test, those it needs). Adds to the caller's
# source_check_parsed and source_check_alone (counts of sources) and source_check_covered (the
# headers checked by their sources, relative to ROOT).
function(zelnor_source_check_target target)
  cmake_parse_arguments(ARG "EXCLUDE_FROM_ALL" "ROOT" "" ${ARGN})
  set(root ${ARG_ROOT}/)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  get_target_property(unity ${target} UNITY_BUILD)
  get_target_property(pch_from ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  set(kind library)
  if(pch_from STREQUAL "zelnor_test_pch")
    set(kind test)
  elseif(pch_from)
    set(kind ${pch_from})
  endif()
  set(batched 0)
  set(parsed ${source_check_parsed})
  set(alone_count ${source_check_alone})
  set(covered ${source_check_covered})
  set(plain)
  set(core)
  set(test)
  foreach(source ${sources})
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${dir})
    # Whether the build compiles the source alone: outside the batches, or first of its batch
    # (CMake fills the batches in the order of the target's sources).
    set(alone OFF)
    if(NOT unity)
      set(alone ON)
    else()
      foreach(prop SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS
                   INCLUDE_DIRECTORIES)
        get_source_file_property(value ${path} TARGET_DIRECTORY ${target} ${prop})
        if(value)
          set(alone ON)
        endif()
      endforeach()
      if(NOT alone)
        math(EXPR in_batch "${batched} % ${ZELNOR_UNITY_BATCH}")
        math(EXPR batched "${batched} + 1")
        if(in_batch EQUAL 0)
          set(alone ON)
        endif()
      endif()
    endif()
    string(FIND "${path}" "${root}" at)
    if(NOT at EQUAL 0)
      continue()
    endif()
    file(RELATIVE_PATH rel ${root} ${path})
    set(includes_handle OFF)
    if(kind STREQUAL "library")
      _zelnor_source_reaches_core(${path} includes_handle)
    endif()
    if(alone)
      math(EXPR alone_count "${alone_count} + 1")
    else()
      math(EXPR parsed "${parsed} + 1")
      # A generated source that includes the source, as a unity batch does (the check's targets
      # then own no source of the tree, which scripts/check-links would count as theirs).
      _zelnor_alone_source(out ${CMAKE_BINARY_DIR}/source_check/${target} ${rel} ${path})
      if(kind STREQUAL "test")
        list(APPEND test ${out})
      elseif(NOT kind STREQUAL "library")
        message(FATAL_ERROR "source check: ${target} compiles on ${kind}, which the check does not know")
      elseif(includes_handle)
        list(APPEND core ${out})
      else()
        list(APPEND plain ${out})
      endif()
    endif()
    # A library source that begins with its own header checks that header alone: compiled by the
    # build without a precompiled header, or here on one that holds nothing the header's own check
    # would not use.
    if(kind STREQUAL "library" AND NOT rel MATCHES "_test\\.cpp$")
      string(REGEX REPLACE "\\.cpp$" ".h" own ${rel})
      _zelnor_source_first_include(${path} first_include)
      if(first_include STREQUAL own AND EXISTS ${root}${own})
        _zelnor_source_reaches_core(${root}${own} header_includes_handle)
        if(alone OR NOT includes_handle OR header_includes_handle)
          list(APPEND covered ${own})
        endif()
      endif()
    endif()
  endforeach()
  set(exclude)
  if(ARG_EXCLUDE_FROM_ALL)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  foreach(group plain core test)
    if(NOT ${group})
      continue()
    endif()
    set(check ${target}_alone_${group})
    add_library(${check} OBJECT ${exclude} ${${group}})
    set_target_properties(${check} PROPERTIES UNITY_BUILD OFF CXX_COMPILER_LAUNCHER
                          "env;${ZELNOR_COMPILER_ENV};${PROJECT_SOURCE_DIR}/cmake/syntax-only-compile")
    # What the target's own compile sees: its include paths, definitions and options with the
    # usage requirements of what it links (the generator expressions follow its links, imported
    # targets of other folders included). Linking the tree's own targets orders the check after
    # what they generate.
    target_include_directories(${check} PRIVATE $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${check} PRIVATE $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
    target_compile_options(${check} PRIVATE $<TARGET_PROPERTY:${target},COMPILE_OPTIONS>)
    get_target_property(links ${target} LINK_LIBRARIES)
    foreach(link ${links})
      if(TARGET ${link})
        target_link_libraries(${check} PRIVATE ${link})
      endif()
    endforeach()
    if(group STREQUAL "test")
      target_precompile_headers(${check} REUSE_FROM zelnor_test_pch)
    elseif(group STREQUAL "core")
      zelnor_use_core_pch(${check})
    else()
      zelnor_use_library_pch(${check})
    endif()
  endforeach()
  set(source_check_parsed ${parsed} PARENT_SCOPE)
  set(source_check_alone ${alone_count} PARENT_SCOPE)
  set(source_check_covered ${covered} PARENT_SCOPE)
endfunction()

# zelnor_source_check(): the check of every target of the tree with sources under src/, and the
# headers so checked (ZELNOR_SOURCE_CHECK_COVERED).
# _zelnor_source_reaches_core(FILE OUT): whether FILE's includes of the tree (under src/), followed
# through the headers they include, reach zelnor/database/database.h. Memoised per header.
function(_zelnor_source_reaches_core file out)
  file(STRINGS ${file} includes REGEX "^#include \"zelnor/[^\"]+\"")
  set(reaches OFF)
  foreach(line ${includes})
    if(NOT line MATCHES "^#include \"([^\"]+)\"")
      continue()
    endif()
    set(header ${CMAKE_MATCH_1})
    if(header STREQUAL "zelnor/database/database.h")
      set(reaches ON)
      break()
    endif()
    string(MAKE_C_IDENTIFIER ${header} stem)
    get_property(known GLOBAL PROPERTY ZELNOR_REACHES_CORE_${stem} SET)
    if(NOT known)
      # Marked first: an include cycle ends here.
      set_property(GLOBAL PROPERTY ZELNOR_REACHES_CORE_${stem} OFF)
      set(header_reaches OFF)
      if(EXISTS ${PROJECT_SOURCE_DIR}/src/${header})
        _zelnor_source_reaches_core(${PROJECT_SOURCE_DIR}/src/${header} header_reaches)
      endif()
      set_property(GLOBAL PROPERTY ZELNOR_REACHES_CORE_${stem} ${header_reaches})
    endif()
    get_property(header_reaches GLOBAL PROPERTY ZELNOR_REACHES_CORE_${stem})
    if(header_reaches)
      set(reaches ON)
      break()
    endif()
  endforeach()
  set(${out} ${reaches} PARENT_SCOPE)
endfunction()

function(zelnor_source_check)
  _zelnor_source_check_targets(${PROJECT_SOURCE_DIR} targets)
  set(source_check_parsed 0)
  set(source_check_alone 0)
  set(source_check_covered)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(launcher ${target} CXX_COMPILER_LAUNCHER)
    get_target_property(excluded ${target} EXCLUDE_FROM_ALL)
    if(launcher MATCHES "syntax-only-compile" OR excluded)
      continue()  # the header checks, and the planted faults of the checks
    endif()
    zelnor_source_check_target(${target} ROOT ${PROJECT_SOURCE_DIR}/src)
  endforeach()
  list(REMOVE_DUPLICATES source_check_covered)
  set_property(GLOBAL PROPERTY ZELNOR_SOURCE_CHECK_COVERED ${source_check_covered})
  list(LENGTH source_check_covered covered)
  message(STATUS "Source check: ${source_check_parsed} sources parsed alone, ${source_check_alone} "
                 "compiled alone by the build; ${covered} headers checked by their sources")
endfunction()
