# Each executable links one generated unit holding its compiled-in values.
# quorvel_add_program_values(<target> READER_URL <url> UPDATE_ENDPOINT <url>
#                            UPDATE_PUBKEY <base64> EXTRA_CA_FILE <path or empty>
#                            [PAGE_RETRY_FIRST_MS <ms>] [PAGE_RETRY_CAP_MS <ms>]
#                            [RUNTIME_UPDATE_IDLE_MS <ms>]
#                            [UPDATE_MANIFEST_LIMIT_MS <ms>] [UPDATE_PACKAGE_FLOOR_MS <ms>])
# creates a static library <target> with those values. The reader page is
# tried again after 3 s, then twice as long each time up to 60 s, a new
# WebView2 Runtime is taken after 10 minutes without an action, and the
# update manifest's request may take 60 s in all, a package's 120 s at the
# least, unless given otherwise (test builds, which must not wait that long).
function(quorvel_add_program_values target)
  cmake_parse_arguments(ARG ""
    "READER_URL;UPDATE_ENDPOINT;UPDATE_PUBKEY;EXTRA_CA_FILE;PAGE_RETRY_FIRST_MS;PAGE_RETRY_CAP_MS;RUNTIME_UPDATE_IDLE_MS;UPDATE_MANIFEST_LIMIT_MS;UPDATE_PACKAGE_FLOOR_MS"
    "" ${ARGN})
  set(QV_RUNTIME_UPDATE_IDLE_MS 600000)
  if(DEFINED ARG_RUNTIME_UPDATE_IDLE_MS)
    set(QV_RUNTIME_UPDATE_IDLE_MS "${ARG_RUNTIME_UPDATE_IDLE_MS}")
  endif()
  if(NOT QV_RUNTIME_UPDATE_IDLE_MS MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "${target}: the idle time before a new runtime is taken must be whole milliseconds")
  endif()
  set(QV_PAGE_RETRY_FIRST_MS 3000)
  set(QV_PAGE_RETRY_CAP_MS 60000)
  set(QV_UPDATE_MANIFEST_LIMIT_MS 60000)
  set(QV_UPDATE_PACKAGE_FLOOR_MS 120000)
  foreach(limit UPDATE_MANIFEST_LIMIT_MS UPDATE_PACKAGE_FLOOR_MS)
    if(DEFINED ARG_${limit})
      set(QV_${limit} "${ARG_${limit}}")
    endif()
    if(NOT QV_${limit} MATCHES "^[1-9][0-9]*$")
      message(FATAL_ERROR "${target}: ${limit} must be whole milliseconds")
    endif()
  endforeach()
  if(DEFINED ARG_PAGE_RETRY_FIRST_MS)
    set(QV_PAGE_RETRY_FIRST_MS "${ARG_PAGE_RETRY_FIRST_MS}")
  endif()
  if(DEFINED ARG_PAGE_RETRY_CAP_MS)
    set(QV_PAGE_RETRY_CAP_MS "${ARG_PAGE_RETRY_CAP_MS}")
  endif()
  if(NOT QV_PAGE_RETRY_FIRST_MS MATCHES "^[1-9][0-9]*$" OR NOT QV_PAGE_RETRY_CAP_MS MATCHES "^[1-9][0-9]*$"
     OR QV_PAGE_RETRY_CAP_MS LESS QV_PAGE_RETRY_FIRST_MS)
    message(FATAL_ERROR "${target}: the page retry waits must be whole milliseconds, the cap no shorter than the first")
  endif()
  set(QV_READER_URL "${ARG_READER_URL}")
  set(QV_UPDATE_ENDPOINT "${ARG_UPDATE_ENDPOINT}")
  set(QV_UPDATE_PUBKEY "${ARG_UPDATE_PUBKEY}")
  set(QV_EXTRA_CA_PEM "")
  if(ARG_EXTRA_CA_FILE)
    if(NOT EXISTS "${ARG_EXTRA_CA_FILE}")
      message(FATAL_ERROR "${target}: extra CA file '${ARG_EXTRA_CA_FILE}' does not exist")
    endif()
    file(READ "${ARG_EXTRA_CA_FILE}" QV_EXTRA_CA_PEM)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ARG_EXTRA_CA_FILE}")
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  configure_file("${PROJECT_SOURCE_DIR}/src/app/build_values.cpp.in" "${out}" @ONLY)
  add_library(${target} STATIC "${out}")
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/src")
endfunction()

# quorvel_test_update_key(<folder> <variable>)
# A minisign key pair for a test build, made once in <folder>
# (minisign.pub, minisign.key; the secret half never leaves the build
# folder); sets <variable> to the Base64 of the public-key file, the form
# UPDATE_PUBKEY takes.
function(quorvel_test_update_key folder variable)
  find_program(QUORVEL_MINISIGN minisign REQUIRED)
  if(NOT EXISTS "${folder}/minisign.pub")
    file(MAKE_DIRECTORY "${folder}")
    execute_process(COMMAND "${QUORVEL_MINISIGN}" -G -W -p "${folder}/minisign.pub" -s "${folder}/minisign.key"
      OUTPUT_QUIET RESULT_VARIABLE key_result)
    if(NOT key_result EQUAL 0)
      message(FATAL_ERROR "could not make a test update key in ${folder} with minisign")
    endif()
  endif()
  execute_process(COMMAND base64 -w0 "${folder}/minisign.pub" OUTPUT_VARIABLE key
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(${variable} "${key}" PARENT_SCOPE)
endfunction()
