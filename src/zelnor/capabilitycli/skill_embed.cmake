# The guidance skill texts, compiled into zelnor_capabilitycli as a read-only file tree.
#
# Included from CMakeLists.txt, this file declares a build step that turns every Markdown file under
# skill/content into a generated C++ source (one byte array per file, plus the folders between
# them) and adds that source to the library. Editing a text, adding one, or editing this file
# regenerates the source.
#
# Run as a script (cmake -P) it is that build step: -DSKILL_ROOT=<folder holding content/>
# -DSKILL_OUTPUT=<generated .cpp> -DSKILL_FILES=<content paths separated by "|">.

if(CMAKE_SCRIPT_MODE_FILE)
  string(REPLACE "|" ";" files "${SKILL_FILES}")
  list(SORT files)
  set(folders "")
  foreach(path IN LISTS files)
    get_filename_component(parent "${path}" DIRECTORY)
    while(NOT parent STREQUAL "")
      list(APPEND folders "${parent}")
      get_filename_component(parent "${parent}" DIRECTORY)
    endwhile()
  endforeach()
  list(REMOVE_DUPLICATES folders)
  list(SORT folders)

  set(arrays "")
  set(entries "")
  foreach(path IN LISTS folders)
    string(APPEND entries "    {\"${path}\", true, {}},\n")
  endforeach()
  set(index 0)
  foreach(path IN LISTS files)
    file(READ "${SKILL_ROOT}/${path}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    # Break the initialiser into lines of 16 bytes so the generated file stays readable.
    string(REGEX REPLACE "(('[^']+',){16})" "\\1\n    " bytes "${bytes}")
    string(APPEND arrays "// ${path}\nconst char kData${index}[] = {\n    ${bytes}'\\0'};\n\n")
    string(APPEND entries
           "    {\"${path}\", false, std::string_view(kData${index}, ${size})},\n")
    math(EXPR index "${index} + 1")
  endforeach()

  set(text "// Generated from skill/content by skill_embed.cmake; do not edit.\n")
  string(APPEND text "#include <span>\n#include <string_view>\n\n")
  string(APPEND text "#include \"zelnor/capabilitycli/skill.h\"\n\n")
  string(APPEND text "namespace zelnor::capabilitycli::cliskills {\nnamespace {\n\n${arrays}")
  string(APPEND text "const TreeEntry kEntries[] = {\n${entries}};\n\n}  // namespace\n\n")
  string(APPEND text "std::span<const TreeEntry> EmbeddedTree() { return kEntries; }\n\n")
  string(APPEND text "}  // namespace zelnor::capabilitycli::cliskills\n")
  file(WRITE "${SKILL_OUTPUT}" "${text}")
  return()
endif()

set(ZELNOR_SKILL_ROOT ${CMAKE_CURRENT_SOURCE_DIR}/skill)
file(GLOB_RECURSE ZELNOR_SKILL_TEXTS CONFIGURE_DEPENDS
     RELATIVE ${ZELNOR_SKILL_ROOT} ${ZELNOR_SKILL_ROOT}/content/*.md)
list(SORT ZELNOR_SKILL_TEXTS)
set(ZELNOR_SKILL_DEPENDS "")
foreach(path IN LISTS ZELNOR_SKILL_TEXTS)
  list(APPEND ZELNOR_SKILL_DEPENDS ${ZELNOR_SKILL_ROOT}/${path})
endforeach()
string(REPLACE ";" "|" ZELNOR_SKILL_FILES "${ZELNOR_SKILL_TEXTS}")
set(ZELNOR_SKILL_OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/skill_embedded.cpp)

add_custom_command(
  OUTPUT ${ZELNOR_SKILL_OUTPUT}
  COMMAND ${CMAKE_COMMAND} -DSKILL_ROOT=${ZELNOR_SKILL_ROOT} -DSKILL_OUTPUT=${ZELNOR_SKILL_OUTPUT}
          "-DSKILL_FILES=${ZELNOR_SKILL_FILES}" -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${ZELNOR_SKILL_DEPENDS} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding the guidance skill texts"
  VERBATIM)
target_sources(zelnor_capabilitycli PRIVATE ${ZELNOR_SKILL_OUTPUT})
