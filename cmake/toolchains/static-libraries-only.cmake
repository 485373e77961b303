# Run after each project() of a static cross build (CMAKE_PROJECT_INCLUDE):
# find_library and find modules pick static archives, never import libraries.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
