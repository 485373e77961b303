# AddressSanitizer and UndefinedBehaviorSanitizer for every target of this
# project (libraries, tools, tests), so instrumented and plain objects are
# never mixed. Any report ends the process: a finding fails the test that
# met it instead of scrolling past in its output.
option(QUORVEL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

if(QUORVEL_SANITIZE)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    message(FATAL_ERROR "QUORVEL_SANITIZE needs GCC or Clang, not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  set(QUORVEL_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_compile_options(${QUORVEL_SANITIZER_FLAGS})
  add_link_options(${QUORVEL_SANITIZER_FLAGS})

  # The runtime settings and leak suppressions are compiled into each
  # program, so they hold however it is started: by ctest, by hand, or by
  # gtest_discover_tests listing the tests at build time.
  add_library(quorvel_sanitizer_defaults OBJECT "${CMAKE_CURRENT_LIST_DIR}/sanitizer_defaults.cpp")
  link_libraries(quorvel_sanitizer_defaults)
endif()
