// A WebView2Loader.dll planted where the program must never look (the
// working folder, a folder on PATH). Loading it writes the file named by
// QUORVEL_PLANTED_MARKER, so a test sees that it was loaded.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    wchar_t path[MAX_PATH] = {};
    if (GetEnvironmentVariableW(L"QUORVEL_PLANTED_MARKER", path, MAX_PATH) == 0) return TRUE;
    const HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return TRUE;
}

// The loader's entry points, so that a program that took it would go on.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR,
                                                                                                      LPWSTR* version) {
    if (version != nullptr) *version = nullptr;
    return E_FAIL;
}
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(void*, void*, void*,
                                                                                                  void*) {
    return E_FAIL;
}
