; Removing a file that a program which is just ending may still hold. The
; updating program ends right after starting us, so the lock goes away
; within moments; a copy that keeps running is not waited for long.

!define DELETE_ATTEMPTS 40   ; 250 ms apart: about ten seconds
!define DELETE_PAUSE_MS 250

!macro WAIT_TO_DELETE_FUNCTION PREFIX
; In: a full path on the stack. Out: 0 on the stack when the file is gone
; (or never was), 1 when it could not be removed in time.
Function ${PREFIX}WaitToDelete
  Exch $R0
  Push $R1
  StrCpy $R1 0
  retry:
    ClearErrors
    Delete $R0
    IfErrors 0 deleted
    IntOp $R1 $R1 + 1
    IntCmp $R1 ${DELETE_ATTEMPTS} failed 0 failed
    Sleep ${DELETE_PAUSE_MS}
    Goto retry
  deleted:
    StrCpy $R0 0
    Goto done
  failed:
    StrCpy $R0 1
  done:
  Pop $R1
  Exch $R0
FunctionEnd
!macroend

!insertmacro WAIT_TO_DELETE_FUNCTION ""
!insertmacro WAIT_TO_DELETE_FUNCTION "un."

!macro WaitToDelete FILE RESULT
  Push "${FILE}"
  !ifdef __UNINSTALL__
    Call un.WaitToDelete
  !else
    Call WaitToDelete
  !endif
  Pop ${RESULT}
!macroend
