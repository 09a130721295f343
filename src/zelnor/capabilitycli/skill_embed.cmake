# The guidance skill texts, compiled into zelnor_capabilitycli as a read-only file tree: every
# Markdown file under skill/content, with the folders between them (cmake/ZelnorEmbed.cmake).
include(ZelnorEmbed)
set(ZELNOR_SKILL_ROOT ${CMAKE_CURRENT_SOURCE_DIR}/skill)
file(GLOB_RECURSE ZELNOR_SKILL_TEXTS CONFIGURE_DEPENDS
     RELATIVE ${ZELNOR_SKILL_ROOT} ${ZELNOR_SKILL_ROOT}/content/*.md)
zelnor_embed(TARGET zelnor_capabilitycli ROOT ${ZELNOR_SKILL_ROOT} FILES ${ZELNOR_SKILL_TEXTS}
             OUTPUT skill_embedded.cpp INCLUDE zelnor/capabilitycli/skill.h
             NAMESPACE zelnor::capabilitycli::cliskills FUNCTION EmbeddedTree WITH_FOLDERS)
