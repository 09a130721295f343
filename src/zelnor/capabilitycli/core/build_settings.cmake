# Build-time settings of the zelnor executable. Each is a cache variable; a release build sets them
# on the configure line, for example
#   cmake -DZELNOR_BUILD_VERSION=1.4.0 -DZELNOR_BUILD_REVISION=<40 hex digits> \
#         -DZELNOR_RELEASE_ENVIRONMENT=<base64 of the release tuple JSON> ...
# They are written into one generated header (every byte as a hex escape, so any value is a valid
# C++ string literal) that only build_settings.cpp includes: changing a setting recompiles that one
# file and relinks.
set(ZELNOR_VERSION "0.1.0" CACHE STRING "Fallback version when ZELNOR_BUILD_VERSION is empty")
set(ZELNOR_BUILD_VERSION "" CACHE STRING "Release version sent to the service and printed by version")
set(ZELNOR_BUILD_REVISION "" CACHE STRING "Source revision printed by version")
set(ZELNOR_DEFAULT_ENVIRONMENT "dev" CACHE STRING
    "Environment used when neither ZELNOR_ENVIRONMENT nor a compiled release tuple selects one")
set(ZELNOR_RELEASE_ENVIRONMENT "" CACHE STRING
    "Compiled release tuple: standard base64 of its JSON object; release builds only")
set(ZELNOR_ENVIRONMENT_CONFIG_JSON "" CACHE STRING
    "Environment catalogue JSON that replaces the embedded one")
set(ZELNOR_RELEASE_DOWNLOAD_DEV_ORIGIN "https://downloads.dev.zelnor-internal.example" CACHE STRING
    "Origin of the release download site of the dev environment")
set(ZELNOR_RELEASE_DOWNLOAD_PROD_ORIGIN "https://downloads.zelnor.example" CACHE STRING
    "Origin of the release download site of every other environment")

# A C++ string literal holding the bytes of value, each written as \xNN.
function(zelnor_cxx_literal out value)
  string(HEX "${value}" hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  set(${out} "\"${escaped}\"" PARENT_SCOPE)
endfunction()

zelnor_cxx_literal(ZELNOR_SETTING_VERSION "${ZELNOR_VERSION}")
zelnor_cxx_literal(ZELNOR_SETTING_BUILD_VERSION "${ZELNOR_BUILD_VERSION}")
zelnor_cxx_literal(ZELNOR_SETTING_BUILD_REVISION "${ZELNOR_BUILD_REVISION}")
zelnor_cxx_literal(ZELNOR_SETTING_DEFAULT_ENVIRONMENT "${ZELNOR_DEFAULT_ENVIRONMENT}")
zelnor_cxx_literal(ZELNOR_SETTING_RELEASE_ENVIRONMENT "${ZELNOR_RELEASE_ENVIRONMENT}")
zelnor_cxx_literal(ZELNOR_SETTING_ENVIRONMENT_CONFIG_JSON "${ZELNOR_ENVIRONMENT_CONFIG_JSON}")
zelnor_cxx_literal(ZELNOR_SETTING_RELEASE_DOWNLOAD_DEV_ORIGIN "${ZELNOR_RELEASE_DOWNLOAD_DEV_ORIGIN}")
zelnor_cxx_literal(ZELNOR_SETTING_RELEASE_DOWNLOAD_PROD_ORIGIN "${ZELNOR_RELEASE_DOWNLOAD_PROD_ORIGIN}")

set(ZELNOR_SETTINGS_INCLUDE_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings_values.h.in
               ${ZELNOR_SETTINGS_INCLUDE_DIR}/zelnor/capabilitycli/core/build_settings_values.h @ONLY)
target_include_directories(zelnor_capabilitycli_core PRIVATE ${ZELNOR_SETTINGS_INCLUDE_DIR})
