# Cross builds only. Header-only libraries have no target-specific package,
# so the host's headers serve the target too. Only each library's own
# folder is exposed (through a folder of links): putting /usr/include itself
# on the include path would mix the host's C library headers into the
# target's.
set(cross_include "${CMAKE_BINARY_DIR}/cross-include")
file(MAKE_DIRECTORY "${cross_include}")

# nlohmann-json, under the name and target its own package file gives.
if(NOT EXISTS "/usr/include/nlohmann/json.hpp")
  message(FATAL_ERROR "nlohmann-json3-dev is needed (header-only, shared with the host)")
endif()
file(CREATE_LINK /usr/include/nlohmann "${cross_include}/nlohmann" SYMBOLIC)
file(STRINGS /usr/include/nlohmann/detail/abi_macros.hpp nlohmann_version_lines
  REGEX "#define NLOHMANN_JSON_VERSION_(MAJOR|MINOR|PATCH) [0-9]+")
string(REGEX REPLACE ".*MAJOR ([0-9]+).*MINOR ([0-9]+).*PATCH ([0-9]+).*" "\\1.\\2.\\3"
  nlohmann_version "${nlohmann_version_lines}")
if(NOT nlohmann_version MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "Could not read the nlohmann-json version from its headers")
endif()
set(package_dir "${CMAKE_BINARY_DIR}/cross-packages/nlohmann_json")
file(WRITE "${package_dir}/nlohmann_jsonConfig.cmake" "
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES \"${cross_include}\")
endif()
")
include(CMakePackageConfigHelpers)
write_basic_package_version_file("${package_dir}/nlohmann_jsonConfigVersion.cmake"
  VERSION "${nlohmann_version}" COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
set(nlohmann_json_DIR "${package_dir}" CACHE PATH "nlohmann-json package for the target" FORCE)

# stb (libstb-dev): the independent decoder the Windows tests read JPEGs
# back with. Included by file name (<stb_image.h>), as stb's own pkg-config
# file has it.
if(NOT EXISTS "/usr/include/stb/stb_image.h")
  message(FATAL_ERROR "libstb-dev is needed (header-only, shared with the host)")
endif()
file(CREATE_LINK /usr/include/stb "${cross_include}/stb" SYMBOLIC)
if(NOT TARGET stb::headers)
  # Imported, so its headers count as system headers and their warnings
  # stay out of ours.
  add_library(stb::headers INTERFACE IMPORTED GLOBAL)
  set_target_properties(stb::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${cross_include}/stb")
endif()
