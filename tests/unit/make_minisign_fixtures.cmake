# cmake -DMINISIGN=<program> -DOUT=<folder> -P make_minisign_fixtures.cmake
#
# Signatures made by the real minisign tool, for test programs that cannot
# start it themselves (the Windows tests under Wine). A fresh key pair each
# time: the secret half never leaves the build folder.
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
string(REPEAT "Quorvel Read update package, signed for the tests. 0123456789\n" 300 data)
file(WRITE "${OUT}/package.bin" "${data}")

function(run_minisign)
  execute_process(COMMAND "${MINISIGN}" ${ARGN}
    INPUT_FILE /dev/null OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "minisign ${ARGN} failed (${result}):\n${output}")
  endif()
endfunction()

foreach(name trusted other)
  run_minisign(-G -W -p "${OUT}/${name}.pub" -s "${OUT}/${name}.sec")
endforeach()
set(comment "timestamp:1700000000\tversion:0.1.2\tfile:quorvel-read-setup.exe")
run_minisign(-S -W -s "${OUT}/trusted.sec" -m "${OUT}/package.bin" -t "${comment}" -x "${OUT}/prehashed.minisig")
run_minisign(-S -W -s "${OUT}/trusted.sec" -m "${OUT}/package.bin" -t "${comment}" -x "${OUT}/legacy.minisig" -l)
run_minisign(-S -W -s "${OUT}/other.sec" -m "${OUT}/package.bin" -t "${comment}" -x "${OUT}/other.minisig")
