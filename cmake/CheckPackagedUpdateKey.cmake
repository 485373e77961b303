# Run by CPack once the files are staged, before the package is made: a
# program that carries the placeholder update key is never packaged.
file(GLOB_RECURSE staged_programs LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/quorvel-read")
# Base64 text: "+" is the one character a regular expression reads otherwise.
string(REPLACE "+" "[+]" placeholder_pattern "${CPACK_QUORVEL_PLACEHOLDER_UPDATE_PUBKEY}")
if(NOT staged_programs)
  message(FATAL_ERROR "Refusing to make the package: no staged program under ${CPACK_TEMPORARY_DIRECTORY}")
endif()
foreach(program IN LISTS staged_programs)
  file(STRINGS "${program}" placeholder LIMIT_COUNT 1 REGEX "${placeholder_pattern}")
  if(placeholder)
    message(FATAL_ERROR "Refusing to make the package from ${program}: ${CPACK_QUORVEL_PLACEHOLDER_KEY_HELP}")
  endif()
endforeach()
