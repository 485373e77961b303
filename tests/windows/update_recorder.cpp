// Stands in for an installer, msiexec or the installed program: appends
// one line, "<tag>\t<its command line>", to the file that
// QUORVEL_TEST_RECORD names, then stays alive QUORVEL_TEST_LINGER_MS
// milliseconds when that is set (a copy that is still "running").
#include <windows.h>

#include <cwchar>
#include <string>

#include "platform/windows/wide_string.h"

namespace {

std::wstring variable(const wchar_t* name) {
    wchar_t value[32768];
    const DWORD length = GetEnvironmentVariableW(name, value, 32768);
    return length > 0 && length < 32768 ? std::wstring(value, length) : std::wstring();
}

std::wstring tag() {
#ifdef RECORDER_TAG
    return L"" RECORDER_TAG;
#else
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring name(path, length);
    return name.substr(name.find_last_of(L"\\/") + 1);
#endif
}

}  // namespace

int main() {
    const std::wstring record = variable(L"QUORVEL_TEST_RECORD");
    if (record.empty()) return 3;
    const std::string line = quorvel::win::to_utf8(tag() + L"\t" + GetCommandLineW()) + "\n";
    // Several recorders may append at once; each line goes in one write.
    for (int attempt = 0; attempt < 100; ++attempt) {
        HANDLE file = CreateFileW(record.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            Sleep(20);
            continue;
        }
        DWORD written = 0;
        const BOOL ok = WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        CloseHandle(file);
        if (!ok || written != line.size()) return 4;
        break;
    }
    if (const std::wstring linger = variable(L"QUORVEL_TEST_LINGER_MS"); !linger.empty())
        Sleep(static_cast<DWORD>(std::wcstoul(linger.c_str(), nullptr, 10)));
    return 0;
}
