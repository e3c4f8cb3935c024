# Embedding files in the program at build time (tools/bv_embed).
#
# bv_embed_text(TARGET <target> NAME <ns::function> INPUT <file>
#               [SUBSTITUTE_FOR_VARIANT] [OPTIONAL] [CRLF])
#   Adds to <target> a generated source that defines
#       std::string_view <ns::function>();
#   giving the bytes of <file> (declare it in a header of your module).
#   SUBSTITUTE_FOR_VARIANT: call it from a variant hook (see BuildConfig.cmake)
#     with TARGET bv_config_<variant>; the build-time placeholders
#     (@@WEB_APP_ORIGIN@@ ...) are replaced with that variant's values, see
#     bv_substitute().
#   OPTIONAL: a missing <file> gives an empty text; once the file appears, the
#     next build configures again and embeds it.
#   CRLF: bare LF line ends become CRLF.
#   Editing <file> rebuilds what embeds it.
#
# bv_embed_table(TARGET <target> NAME <ns::function> INCLUDE <header> TYPE <type>
#                [SUBSTITUTE_FOR_VARIANT] [CRLF] [BROTLI] [SKIP_MISSING]
#                ENTRIES <key> <file> [<key> <file>...])
#   Adds a generated source that defines
#       std::vector<<type>> <ns::function>();
#   with one {<key>, std::span<const std::uint8_t>} per entry, in the order
#   given; <header> declares <type> and the function. BROTLI compresses each
#   (after the CRLF conversion). SKIP_MISSING leaves out entries whose file does
#   not exist yet (and configures again when one appears).
#
# Example, in a variant hook:
#   function(my_hook variant dir)
#     bv_embed_text(TARGET bv_config_${variant} NAME bv::bridge::page_bridge_script
#                   INPUT ${CMAKE_SOURCE_DIR}/src/bridge/page_bridge.js SUBSTITUTE_FOR_VARIANT)
#   endfunction()
#   set_property(GLOBAL APPEND PROPERTY BV_CONFIG_VARIANT_HOOKS my_hook)

# Gives in <out_var> the file to embed for <input>: the input itself, or a copy
# with the variant's values filled in (rewritten only when its content changes,
# so that unchanged texts do not rebuild).
function(_bv_embed_prepare input target substitute optional out_var out_present)
  string(MAKE_C_IDENTIFIER "${input}" id)
  set(dir "${CMAKE_BINARY_DIR}/embed/${target}")
  set(present TRUE)
  if(NOT EXISTS "${input}")
    if(NOT optional)
      message(FATAL_ERROR "bv_embed: ${input} does not exist")
    endif()
    set(present FALSE)
    # Configure again once the file appears.
    file(GLOB _ CONFIGURE_DEPENDS "${input}")
  endif()
  if(substitute OR NOT present)
    set(text "")
    if(present)
      file(READ "${input}" text)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${input}")
    endif()
    if(substitute)
      bv_substitute(text "${BV_VARIANT_WEB_APP_ORIGIN}" "${BV_VARIANT_API_ORIGIN}")
    endif()
    file(WRITE "${dir}/${id}.tmp" "${text}")
    configure_file("${dir}/${id}.tmp" "${dir}/${id}.txt" COPYONLY)
    set(${out_var} "${dir}/${id}.txt" PARENT_SCOPE)
  else()
    set(${out_var} "${input}" PARENT_SCOPE)
  endif()
  set(${out_present} ${present} PARENT_SCOPE)
endfunction()

function(bv_embed_text)
  cmake_parse_arguments(E "SUBSTITUTE_FOR_VARIANT;OPTIONAL;CRLF" "TARGET;NAME;INPUT" "" ${ARGN})
  if(NOT E_TARGET OR NOT E_NAME OR NOT E_INPUT)
    message(FATAL_ERROR "bv_embed_text: TARGET, NAME and INPUT are required")
  endif()
  _bv_embed_prepare("${E_INPUT}" ${E_TARGET} "${E_SUBSTITUTE_FOR_VARIANT}" "${E_OPTIONAL}" file present)
  string(MAKE_C_IDENTIFIER "${E_NAME}" id)
  set(out "${CMAKE_BINARY_DIR}/embed/${E_TARGET}/${id}.cpp")
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/embed/${E_TARGET}")
  set(flags "")
  if(E_CRLF)
    list(APPEND flags --crlf)
  endif()
  add_custom_command(OUTPUT "${out}"
    COMMAND bv_embed text --output "${out}" --name "${E_NAME}" --input "${file}" ${flags}
    DEPENDS "${file}" bv_embed
    COMMENT "Embedding ${E_NAME}"
    VERBATIM)
  target_sources(${E_TARGET} PRIVATE "${out}")
endfunction()

function(bv_embed_table)
  cmake_parse_arguments(E "SUBSTITUTE_FOR_VARIANT;CRLF;BROTLI;SKIP_MISSING" "TARGET;NAME;INCLUDE;TYPE" "ENTRIES" ${ARGN})
  if(NOT E_TARGET OR NOT E_NAME OR NOT E_TYPE)
    message(FATAL_ERROR "bv_embed_table: TARGET, NAME and TYPE are required")
  endif()
  set(args "")
  set(depends "")
  list(LENGTH E_ENTRIES n)
  math(EXPR odd "${n} % 2")
  if(odd)
    message(FATAL_ERROR "bv_embed_table: ENTRIES wants pairs of key and file")
  endif()
  while(E_ENTRIES)
    list(POP_FRONT E_ENTRIES key input)
    if(NOT EXISTS "${input}" AND E_SKIP_MISSING)
      file(GLOB _ CONFIGURE_DEPENDS "${input}")
      continue()
    endif()
    _bv_embed_prepare("${input}" ${E_TARGET} "${E_SUBSTITUTE_FOR_VARIANT}" FALSE file present)
    list(APPEND args --entry "${key}=${file}")
    list(APPEND depends "${file}")
  endwhile()
  if(E_INCLUDE)
    list(APPEND args --include "${E_INCLUDE}")
  endif()
  if(E_CRLF)
    list(APPEND args --crlf)
  endif()
  if(E_BROTLI)
    list(APPEND args --brotli)
  endif()
  string(MAKE_C_IDENTIFIER "${E_NAME}" id)
  set(out "${CMAKE_BINARY_DIR}/embed/${E_TARGET}/${id}.cpp")
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/embed/${E_TARGET}")
  add_custom_command(OUTPUT "${out}"
    COMMAND bv_embed table --output "${out}" --name "${E_NAME}" --type "${E_TYPE}" ${args}
    DEPENDS ${depends} bv_embed
    COMMENT "Embedding ${E_NAME}"
    VERBATIM)
  target_sources(${E_TARGET} PRIVATE "${out}")
endfunction()
