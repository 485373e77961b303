# Files carried inside the executable. The fallback page is stored
# Brotli-compressed on Linux, and as it is on Windows, which has no Brotli
# decoder for us; the icon images as they are (PNG is compressed already).
# The embedding tool runs during the build, so it is built for the machine
# doing the build: a target of this project natively, the host compiler's
# output when cross-compiling (cmake/HostEmbedTool.cmake).
if(CMAKE_CROSSCOMPILING)
  include(cmake/HostEmbedTool.cmake)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(BROTLI_ENC REQUIRED IMPORTED_TARGET libbrotlienc)
  add_executable(quorvel_embed_resource tools/embed_resource.cpp)
  target_link_libraries(quorvel_embed_resource PRIVATE PkgConfig::BROTLI_ENC)
  set(QUORVEL_EMBED_TOOL quorvel_embed_resource)
endif()

set(QUORVEL_EMBEDDED_SOURCES "")
# quorvel_embed(<function name> <input relative to the source tree> [BROTLI])
function(quorvel_embed name input)
  cmake_parse_arguments(ARG "BROTLI" "" "" ${ARGN})
  set(out "${CMAKE_BINARY_DIR}/embedded/${name}.cpp")
  set(flag "")
  if(ARG_BROTLI)
    set(flag "--brotli")
  endif()
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/embedded"
    COMMAND ${QUORVEL_EMBED_TOOL} ${flag} ${name} "${PROJECT_SOURCE_DIR}/${input}" "${out}"
    DEPENDS ${QUORVEL_EMBED_TOOL} "${PROJECT_SOURCE_DIR}/${input}"
    COMMENT "Embedding ${input}"
    VERBATIM)
  set(QUORVEL_EMBEDDED_SOURCES ${QUORVEL_EMBEDDED_SOURCES} "${out}" PARENT_SCOPE)
endfunction()

if(QUORVEL_PLATFORM STREQUAL "windows")
  quorvel_embed(fallback_page_html resources/public/index.html)
else()
  quorvel_embed(fallback_page_brotli resources/public/index.html BROTLI)
endif()
foreach(size 16 24 32 48 64 256)
  quorvel_embed(icon_png_${size} resources/icons/${size}x${size}.png)
endforeach()

add_library(quorvel_resources STATIC ${QUORVEL_EMBEDDED_SOURCES})
