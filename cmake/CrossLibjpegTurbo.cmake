# Cross builds only: libjpeg-turbo for the target, built once per build
# folder from Debian's source package of the host's version
# (tools/cross_build_libjpeg_turbo.sh, into third_party/libjpeg-turbo), so
# the Windows program encodes with the same library as the Linux one.
# Nothing of it enters the source tree.
set(QUORVEL_LIBJPEG_TURBO_DIR "${CMAKE_BINARY_DIR}/third_party/libjpeg-turbo")
# A change to the build settings there configures (and so builds) again.
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/tools/cross_build_libjpeg_turbo.sh")
execute_process(
  COMMAND "${PROJECT_SOURCE_DIR}/tools/cross_build_libjpeg_turbo.sh" "${QUORVEL_LIBJPEG_TURBO_DIR}"
  RESULT_VARIABLE libjpeg_turbo_result)
if(NOT libjpeg_turbo_result EQUAL 0)
  message(FATAL_ERROR "Could not build libjpeg-turbo for the target (tools/cross_build_libjpeg_turbo.sh)")
endif()
file(READ "${QUORVEL_LIBJPEG_TURBO_DIR}/version" libjpeg_turbo_version)
string(STRIP "${libjpeg_turbo_version}" libjpeg_turbo_version)
message(STATUS "libjpeg-turbo for the target: ${libjpeg_turbo_version} (${QUORVEL_LIBJPEG_TURBO_DIR})")

foreach(library jpeg turbojpeg)
  if(NOT TARGET libjpeg_turbo::${library})
    # Imported, so its headers count as system headers.
    add_library(libjpeg_turbo::${library} STATIC IMPORTED GLOBAL)
    set_target_properties(libjpeg_turbo::${library} PROPERTIES
      IMPORTED_LOCATION "${QUORVEL_LIBJPEG_TURBO_DIR}/lib/lib${library}.a"
      INTERFACE_INCLUDE_DIRECTORIES "${QUORVEL_LIBJPEG_TURBO_DIR}/include")
  endif()
endforeach()
