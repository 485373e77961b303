# Cross builds only: compiles tools/embed_resource.cpp with the build
# machine's own C++ compiler and Brotli, and sets QUORVEL_EMBED_TOOL to the
# resulting program. The target's Brotli is not needed (nor available for
# MinGW): the tool runs here, and only its output goes into the program.
find_program(QUORVEL_HOST_CXX NAMES c++ g++ REQUIRED)
find_program(QUORVEL_HOST_PKG_CONFIG NAMES pkg-config REQUIRED)

# The toolchain points pkg-config at the target's .pc files; ask about the
# host's with that switched off.
set(saved_libdir "$ENV{PKG_CONFIG_LIBDIR}")
set(saved_path "$ENV{PKG_CONFIG_PATH}")
unset(ENV{PKG_CONFIG_LIBDIR})
unset(ENV{PKG_CONFIG_PATH})
execute_process(
  COMMAND "${QUORVEL_HOST_PKG_CONFIG}" --cflags --libs libbrotlienc
  OUTPUT_VARIABLE host_brotli OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE host_brotli_result)
set(ENV{PKG_CONFIG_LIBDIR} "${saved_libdir}")
set(ENV{PKG_CONFIG_PATH} "${saved_path}")
if(NOT host_brotli_result EQUAL 0)
  message(FATAL_ERROR "The build machine's Brotli encoder (libbrotli-dev) is needed to embed resources")
endif()
separate_arguments(host_brotli UNIX_COMMAND "${host_brotli}")

set(QUORVEL_EMBED_TOOL "${CMAKE_BINARY_DIR}/host/quorvel_embed_resource")
add_custom_command(
  OUTPUT "${QUORVEL_EMBED_TOOL}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/host"
  COMMAND "${QUORVEL_HOST_CXX}" -std=c++23 -O2 "${PROJECT_SOURCE_DIR}/tools/embed_resource.cpp"
          -o "${QUORVEL_EMBED_TOOL}" ${host_brotli}
  DEPENDS "${PROJECT_SOURCE_DIR}/tools/embed_resource.cpp"
  COMMENT "Building the resource embedding tool for the build machine"
  VERBATIM)
