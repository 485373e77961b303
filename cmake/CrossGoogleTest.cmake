# Cross builds only: GoogleTest has no package for the target, so it is
# built here from Debian's sources (package googletest) with the cross
# compiler, under the names its installed package would give.
set(QUORVEL_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources built for the target")
if(NOT EXISTS "${QUORVEL_GOOGLETEST_SOURCE}/CMakeLists.txt")
  message(FATAL_ERROR "GoogleTest sources not found in ${QUORVEL_GOOGLETEST_SOURCE} (package googletest)")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory("${QUORVEL_GOOGLETEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
foreach(name gtest gtest_main)
  if(NOT TARGET GTest::${name})
    add_library(GTest::${name} ALIAS ${name})
  endif()
endforeach()

# Tests run through CMAKE_CROSSCOMPILING_EMULATOR (tools/wine_run.sh). Its
# Wine prefix is made now, once: made on first use it would take longer
# than gtest_discover_tests waits for a test list.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} RESULT_VARIABLE emulator_result)
  if(NOT emulator_result EQUAL 0)
    message(FATAL_ERROR "Could not prepare the test emulator: ${CMAKE_CROSSCOMPILING_EMULATOR}")
  endif()
endif()
