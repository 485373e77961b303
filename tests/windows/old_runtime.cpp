// A WebView2 runtime folder whose runtime is older than the program accepts:
// the loader reads only this file's version (old_runtime.rc), and the
// program ends before it would ask the runtime for anything.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
