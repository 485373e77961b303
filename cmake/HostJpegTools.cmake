# Cross builds with tests only: the shared JPEG encoder built for the build
# machine (tools/host_jpeg) into host-jpeg/ of this build folder. Sets
# QUORVEL_HOST_JPEG_DIR, where fixed_frame_jpeg and encode_frame_file are;
# targets that run them depend on quorvel_host_jpeg.
include(ExternalProject)
set(QUORVEL_HOST_JPEG_DIR "${CMAKE_BINARY_DIR}/host-jpeg" CACHE INTERNAL "")
if(NOT TARGET quorvel_host_jpeg)
  # No toolchain file: the build machine's compiler and libraries. Always
  # built, so it follows changes to the encoder's sources.
  ExternalProject_Add(quorvel_host_jpeg
    SOURCE_DIR "${PROJECT_SOURCE_DIR}/tools/host_jpeg"
    BINARY_DIR "${QUORVEL_HOST_JPEG_DIR}"
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=c++
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS "${QUORVEL_HOST_JPEG_DIR}/fixed_frame_jpeg" "${QUORVEL_HOST_JPEG_DIR}/encode_frame_file")
endif()
