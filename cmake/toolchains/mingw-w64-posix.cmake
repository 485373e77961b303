# Cross-build for 64-bit Windows with Debian's MinGW-w64, POSIX-threads
# flavour (the win32-threads compiler has no std::thread).
#
#   cmake -S . -B build-windows -G Ninja -DQUORVEL_PLATFORM=windows \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-posix.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUORVEL_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${QUORVEL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUORVEL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QUORVEL_MINGW_TRIPLET}-windres)

# Libraries and headers of the target only; programs (tools run during the
# build) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${QUORVEL_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything linked statically, so the program needs no DLL of ours: the
# import libraries (.dll.a) are never picked, and the compiler's runtime
# (libgcc, libstdc++, winpthread) is linked in.
# (CMake's Windows platform files reset the suffix list after this file,
# so it is set again after each project() call.)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(CMAKE_PROJECT_INCLUDE "${CMAKE_CURRENT_LIST_DIR}/static-libraries-only.cmake")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Every executable: ASLR with the full 64-bit range, DEP, terminal-server
# aware, and subsystem version 6.0 (the GUI/console choice is per target).
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT
  " -Wl,--dynamicbase,--high-entropy-va,--nxcompat,--tsaware"
  " -Wl,--major-subsystem-version,6,--minor-subsystem-version,0")

# pkg-config reads the target's .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${QUORVEL_MINGW_TRIPLET}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test programs run under Wine, in a prefix of this build folder's own
# (made by the first call without a program).
set(CMAKE_CROSSCOMPILING_EMULATOR
  "${CMAKE_CURRENT_LIST_DIR}/../../tools/wine_run.sh;${CMAKE_BINARY_DIR}/wineprefix")
