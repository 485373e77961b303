; Reading the installer's own switches. Everything after the first "/ARGS"
; token belongs to the program and is never read as a switch; the updating
; program quotes any argument of its own that holds a "/" or a space, so
; its arguments cannot pose as "/ARGS" either.

Var CmdSwitches  ; the parameters before "/ARGS"
Var CmdArgs      ; the parameters after "/ARGS ", as they were written
Var SwitchFound  ; 1 or 0, from HasSwitch

!macro COMMAND_LINE_FUNCTIONS PREFIX
; In: the parameters on the stack. Out: CmdSwitches and CmdArgs.
Function ${PREFIX}SplitCommandLine
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  StrCpy $R0 " $R0"
  StrLen $R2 $R0
  StrCpy $R1 0
  loop:
    IntCmp $R1 $R2 not_found 0 not_found
    StrCpy $R3 $R0 6 $R1
    StrCmp $R3 " /ARGS" 0 next
    IntOp $R4 $R1 + 6
    StrCpy $R3 $R0 1 $R4
    StrCmp $R3 "" found
    StrCmp $R3 " " found
  next:
    IntOp $R1 $R1 + 1
    Goto loop
  found:
    StrCpy $CmdSwitches $R0 $R1
    IntOp $R4 $R1 + 7
    StrCpy $CmdArgs $R0 "" $R4
    Goto done
  not_found:
    StrCpy $CmdSwitches $R0
    StrCpy $CmdArgs ""
  done:
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

; In: a switch such as "/R" on the stack. Out: SwitchFound, 1 when the
; switch stands on its own among CmdSwitches (letter case aside).
Function ${PREFIX}HasSwitch
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  StrCpy $R0 " $R0 "
  StrCpy $R5 " $CmdSwitches "
  StrLen $R1 $R0
  StrLen $R2 $R5
  StrCpy $R3 0
  StrCpy $SwitchFound 0
  loop:
    IntCmp $R3 $R2 done 0 done
    StrCpy $R4 $R5 $R1 $R3
    StrCmp $R4 $R0 0 next
    StrCpy $SwitchFound 1
    Goto done
  next:
    IntOp $R3 $R3 + 1
    Goto loop
  done:
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd
!macroend

!insertmacro COMMAND_LINE_FUNCTIONS ""
!insertmacro COMMAND_LINE_FUNCTIONS "un."

!macro READ_COMMAND_LINE
  ${GetParameters} $0
  Push $0
  !ifdef __UNINSTALL__
    Call un.SplitCommandLine
  !else
    Call SplitCommandLine
  !endif
!macroend

!macro HAS_SWITCH SWITCH RESULT
  Push "${SWITCH}"
  !ifdef __UNINSTALL__
    Call un.HasSwitch
  !else
    Call HasSwitch
  !endif
  StrCpy ${RESULT} $SwitchFound
!macroend
