; Whether the Microsoft Edge WebView2 Runtime is installed, as its own
; installer registers it: a version "pv" under the EdgeUpdate client key,
; machine-wide (32-bit registry view) or for the current user.
!define WEBVIEW2_CLIENT_KEY "SOFTWARE\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_DOWNLOAD "https://go.microsoft.com/fwlink/p/?LinkId=2124703"

; Leaves 1 in $R0 when the runtime is there, 0 otherwise.
Function WebView2RuntimeInstalled
  StrCpy $R0 0
  SetRegView 32
  ReadRegStr $R1 HKLM "${WEBVIEW2_CLIENT_KEY}" "pv"
  SetRegView lastused
  ${If} $R1 == ""
  ${OrIf} $R1 == "0.0.0.0"
    ReadRegStr $R1 HKCU "${WEBVIEW2_CLIENT_KEY}" "pv"
  ${EndIf}
  ${If} $R1 != ""
  ${AndIf} $R1 != "0.0.0.0"
    StrCpy $R0 1
  ${EndIf}
FunctionEnd
