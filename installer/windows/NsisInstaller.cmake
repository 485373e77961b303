# Builds the NSIS installer (installer/windows/quorvel-read.nsi) around one
# program file.
#
#   quorvel_add_nsis_installer(<target> OUTPUT <setup.exe> PROGRAM <file or $<TARGET_FILE:...>>
#                              VERSION <x.y.z> [ICON <file.ico>] [LOADER <WebView2Loader.dll>]
#                              [DEPENDS <targets or files>...])
# LOADER goes beside the program; an installer with it also tells the user
# when the WebView2 Runtime the program needs is missing.
find_program(QUORVEL_MAKENSIS makensis REQUIRED DOC "NSIS compiler (Debian package nsis)")

function(quorvel_add_nsis_installer name)
  cmake_parse_arguments(arg "" "OUTPUT;PROGRAM;VERSION;ICON;LOADER" "DEPENDS" ${ARGN})
  foreach(required OUTPUT PROGRAM VERSION)
    if(NOT arg_${required})
      message(FATAL_ERROR "quorvel_add_nsis_installer(${name}): ${required} is required")
    endif()
  endforeach()
  set(scripts "${PROJECT_SOURCE_DIR}/installer/windows")
  set(icon_define "")
  if(arg_ICON)
    set(icon_define "-DICON_FILE=${arg_ICON}")
  endif()
  set(loader_define "")
  if(arg_LOADER)
    set(loader_define "-DLOADER_FILE=${arg_LOADER}")
  endif()
  add_custom_command(
    OUTPUT "${arg_OUTPUT}"
    # -WX: a warning (a define that went missing, say) fails the build.
    COMMAND ${QUORVEL_MAKENSIS} -V2 -WX "-DPROGRAM_FILE=${arg_PROGRAM}" "-DVERSION=${arg_VERSION}"
            "-DOUTPUT_FILE=${arg_OUTPUT}" ${icon_define} ${loader_define}
            "${scripts}/quorvel-read.nsi"
    DEPENDS "${scripts}/quorvel-read.nsi" "${scripts}/command_line.nsh" "${scripts}/replace_file.nsh"
            "${scripts}/webview2_runtime.nsh" ${arg_ICON} ${arg_LOADER} ${arg_DEPENDS}
    COMMENT "Building the installer ${arg_OUTPUT}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${arg_OUTPUT}")
endfunction()
