# Every build-time value of the product is defined here, once.
# A "variant" is one set of those values compiled into an object library
# (bv_config_<name>) that an executable links; the rest of the code is shared.

set(BV_IDENTIFIER "com.brenvolta.desktop" CACHE STRING "Application identifier")
set(BV_WEB_APP_ORIGIN "https://app.brenvolta.de" CACHE STRING "Web application origin")
set(BV_API_ORIGIN "https://api.brenvolta.de" CACHE STRING "API origin")
set(BV_UPDATE_ENDPOINT "https://releases.brenvolta.de/desktop/latest.json" CACHE STRING "Release manifest address")
set(BV_UPDATE_PUBKEY_FILE "${CMAKE_SOURCE_DIR}/packaging/brenvolta.pub" CACHE FILEPATH "minisign public key of releases")
set(BV_PUBLIC_WEBSITE "https://www.brenvolta.de" CACHE STRING "Public website")
set(BV_HELP_CENTRE "https://hilfe.brenvolta.de" CACHE STRING "Help centre")
set(BV_SUPPORT_ADDRESS "support@brenvolta.de" CACHE STRING "Support e-mail address")
set(BV_IDP_HOSTS "login.live.com;login.microsoftonline.com;login.microsoft.com;accounts.google.com;appleid.apple.com"
    CACHE STRING "Identity-provider sign-in hosts that may load inside the webview")
# Our shell serves the built-in pages on this custom scheme and host.
set(BV_LOCAL_SCHEME "brenvolta-app" CACHE STRING "Local-page URL scheme")
set(BV_LOCAL_HOST "brenvolta.localhost" CACHE STRING "Local-page host")

# End-to-end variant: the web application and its API are servers the tests
# start on loopback addresses; 127.0.0.2 stays free as a foreign origin.
set(BV_E2E_WEB_APP_ORIGIN "http://127.0.0.1:47810" CACHE STRING "")
set(BV_E2E_API_ORIGIN "https://127.0.0.3:47811" CACHE STRING "")
set(BV_E2E_UPDATE_ENDPOINT "http://127.0.0.1:47812/desktop/latest.json" CACHE STRING "")

# Reads a minisign public-key file and gives the Base64 text of the whole file
# (comment line and key line) as minisign itself prints it. A missing or
# malformed file stops the configure step: a program that cannot verify its
# updates must not be built.
function(bv_read_pubkey file out_var)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "The minisign public key of releases is missing: ${file} "
                        "(set BV_UPDATE_PUBKEY_FILE to the file that `minisign -G` wrote)")
  endif()
  file(STRINGS "${file}" lines)
  list(LENGTH lines count)
  set(ok FALSE)
  if(count EQUAL 2)
    list(GET lines 0 comment)
    list(GET lines 1 key)
    # An Ed25519 key: "Ed", an 8-byte key id and 32 key bytes, 56 Base64 characters.
    if(comment MATCHES "^untrusted comment: " AND key MATCHES "^RW[A-Za-z0-9+/]+$")
      string(LENGTH "${key}" key_length)
      if(key_length EQUAL 56)
        set(ok TRUE)
      endif()
    endif()
  endif()
  if(NOT ok)
    message(FATAL_ERROR "${file} is not a minisign public key: expected the two lines that `minisign -G` "
                        "writes (\"untrusted comment: ...\" and a 56-character Ed25519 key line)")
  endif()
  execute_process(COMMAND base64 -w0 INPUT_FILE "${file}" OUTPUT_VARIABLE b64 RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot encode ${file}")
  endif()
  set(${out_var} "${b64}" PARENT_SCOPE)
endfunction()

# bv_config_variant(NAME name WEB_APP_ORIGIN .. API_ORIGIN .. {UPDATE_ENDPOINT .. PUBKEY_FILE .. | NO_UPDATER}
#                   [EXTRA_CA_FILE ..] [VERSION ..] [TEST_HOOKS])
# VERSION: the version the program reports; the project version unless a test
# variant needs a later one.
# NO_UPDATER: a program that never updates itself (the one a package manager
# installs): its configuration has no updater, and it holds no update
# endpoint or key at all.
# EXTRA_CA_FILE: a PEM file of further trust anchors for the API PDF
# download (the end-to-end variant's test CA); the production build has none
# and trusts the system's store alone.
# TEST_HOOKS: the end-to-end variants only; arms the fault-injection and timing
# variables of src/base/test_hooks.hpp. No other build reads them.
function(bv_config_variant)
  cmake_parse_arguments(V "NO_UPDATER;TEST_HOOKS" "NAME;WEB_APP_ORIGIN;API_ORIGIN;UPDATE_ENDPOINT;PUBKEY_FILE;EXTRA_CA_FILE;VERSION"
                        "" ${ARGN})
  set(dir "${CMAKE_BINARY_DIR}/config/${V_NAME}")
  # Hooks read the variant's origins from these.
  set(BV_VARIANT_WEB_APP_ORIGIN "${V_WEB_APP_ORIGIN}")
  set(BV_VARIANT_API_ORIGIN "${V_API_ORIGIN}")
  if(V_NO_UPDATER)
    if(V_UPDATE_ENDPOINT OR V_PUBKEY_FILE)
      message(FATAL_ERROR "bv_config_variant(${V_NAME}): NO_UPDATER takes no UPDATE_ENDPOINT or PUBKEY_FILE")
    endif()
    set(BV_V_PUBKEY "")
  else()
    if(NOT V_UPDATE_ENDPOINT)
      message(FATAL_ERROR "bv_config_variant(${V_NAME}): an UPDATE_ENDPOINT, or NO_UPDATER")
    endif()
    bv_read_pubkey("${V_PUBKEY_FILE}" BV_V_PUBKEY)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${V_PUBKEY_FILE}")
  endif()
  if(V_VERSION)
    set(BV_V_VERSION "${V_VERSION}")
  else()
    set(BV_V_VERSION "${PROJECT_VERSION}")
  endif()
  string(REPLACE ";" "\", \"" BV_V_IDP_HOSTS "${BV_IDP_HOSTS}")
  set(BV_V_WEB_APP_ORIGIN "${V_WEB_APP_ORIGIN}")
  set(BV_V_API_ORIGIN "${V_API_ORIGIN}")
  set(BV_V_UPDATE_ENDPOINT "${V_UPDATE_ENDPOINT}")
  set(BV_V_EXTRA_CA_FILE "${V_EXTRA_CA_FILE}")
  if(V_TEST_HOOKS)
    set(BV_V_TEST_HOOKS true)
  else()
    set(BV_V_TEST_HOOKS false)
  endif()
  configure_file("${CMAKE_SOURCE_DIR}/cmake/build_config.cpp.in" "${dir}/build_config.cpp" @ONLY)
  add_library(bv_config_${V_NAME} OBJECT "${dir}/build_config.cpp")
  target_include_directories(bv_config_${V_NAME} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  # Modules that embed variant-dependent data (pages, scripts) append their
  # generated sources to this target: they register a function with
  #   set_property(GLOBAL APPEND PROPERTY BV_CONFIG_VARIANT_HOOKS my_hook)
  # which is called as my_hook(<variant name> <variant build dir>); it sees
  # BV_VARIANT_WEB_APP_ORIGIN and BV_VARIANT_API_ORIGIN, adds sources to
  # bv_config_<variant name> and may use bv_substitute().
  get_property(hooks GLOBAL PROPERTY BV_CONFIG_VARIANT_HOOKS)
  foreach(hook IN LISTS hooks)
    cmake_language(CALL ${hook} ${V_NAME} "${dir}")
  endforeach()
endfunction()

# Replaces the build-time placeholders in a text (web pages, page scripts) with
# the values of the variant being generated. Placeholders:
#   @@WEB_APP_ORIGIN@@ @@API_ORIGIN@@ @@LOCAL_SCHEME@@ @@LOCAL_HOST@@ @@LOCAL_ORIGIN@@
#   @@PUBLIC_WEBSITE@@ @@HELP_CENTRE@@ @@SUPPORT_ADDRESS@@ @@WEB_APP_HOST@@ @@PUBLIC_WEBSITE_HOST@@
# Call from a variant hook: bv_substitute(<in/out variable> <web app origin> <api origin>).
function(bv_substitute var web_app_origin api_origin)
  set(t "${${var}}")
  string(REPLACE "@@WEB_APP_ORIGIN@@" "${web_app_origin}" t "${t}")
  string(REPLACE "@@API_ORIGIN@@" "${api_origin}" t "${t}")
  string(REPLACE "@@LOCAL_SCHEME@@" "${BV_LOCAL_SCHEME}" t "${t}")
  string(REPLACE "@@LOCAL_HOST@@" "${BV_LOCAL_HOST}" t "${t}")
  string(REPLACE "@@LOCAL_ORIGIN@@" "${BV_LOCAL_SCHEME}://${BV_LOCAL_HOST}" t "${t}")
  string(REPLACE "@@PUBLIC_WEBSITE@@" "${BV_PUBLIC_WEBSITE}" t "${t}")
  string(REPLACE "@@HELP_CENTRE@@" "${BV_HELP_CENTRE}" t "${t}")
  string(REPLACE "@@SUPPORT_ADDRESS@@" "${BV_SUPPORT_ADDRESS}" t "${t}")
  # Hosts (with any port) for the pages' labels.
  string(REGEX REPLACE "^[A-Za-z][A-Za-z0-9+.-]*://" "" web_app_host "${web_app_origin}")
  string(REGEX REPLACE "^[A-Za-z][A-Za-z0-9+.-]*://([^/]*).*$" "\\1" public_website_host "${BV_PUBLIC_WEBSITE}")
  string(REPLACE "@@WEB_APP_HOST@@" "${web_app_host}" t "${t}")
  string(REPLACE "@@PUBLIC_WEBSITE_HOST@@" "${public_website_host}" t "${t}")
  set(${var} "${t}" PARENT_SCOPE)
endfunction()
