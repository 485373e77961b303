// Registers Ctrl+Alt+R, Ctrl+Alt+S and Ctrl+Alt+P with the hotkey service
// and prints what it reports, for tests that press keys from outside.
//
// Prints "registered <key>" or "failed <key>: <message>" for each, then
// "ready <window handle in hex>" once its window (which Wine needs in front
// to see any key) is up, then one line per notification: "pressed <key>",
// or "released <key> <up|down>" with the letter key's state at that moment.
// Ends after --lifetime SECONDS (default 120) or when its window closes.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/windows/win_hotkeys.h"
#include "reading/hotkeys.h"

namespace {

std::mutex output;

void print_line(const std::string& line) {
    const std::lock_guard lock(output);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_TIMER) {
        DestroyWindow(window);
        return 0;
    }
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    UINT lifetime_seconds = 120;
    for (int i = 1; argv != nullptr && i + 1 < argc; ++i) {
        if (std::wstring(argv[i]) == L"--lifetime") lifetime_seconds = static_cast<UINT>(_wtoi(argv[++i]));
    }
    if (argv != nullptr) LocalFree(argv);

    quorvel::win::WinHotkeyService hotkeys([](const quorvel::Hotkey& hotkey, quorvel::HotkeyState state) {
        if (state == quorvel::HotkeyState::pressed) {
            print_line(std::string("pressed ") + hotkey.key);
            return;
        }
        const SHORT letter = GetAsyncKeyState(hotkey.key - 'a' + 'A');
        print_line(std::string("released ") + hotkey.key + ((letter & 0x8000) != 0 ? " down" : " up"));
    });
    for (const quorvel::Hotkey& hotkey : quorvel::reading_hotkeys()) {
        const auto registered = hotkeys.register_hotkey(hotkey);
        print_line(registered ? std::string("registered ") + hotkey.key
                              : std::string("failed ") + hotkey.key + ": " + registered.error().message);
    }

    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class.lpszClassName = L"QuorvelHotkeyProbe";
    RegisterClassExW(&window_class);
    const HWND window = CreateWindowExW(0, window_class.lpszClassName, L"Quorvel hotkey probe", WS_OVERLAPPEDWINDOW,
                                        50, 50, 300, 200, nullptr, nullptr, window_class.hInstance, nullptr);
    if (window == nullptr) return 1;
    ShowWindow(window, SW_SHOWNORMAL);
    SetForegroundWindow(window);
    SetTimer(window, 1, lifetime_seconds * 1000, nullptr);
    char ready[64];
    std::snprintf(ready, sizeof(ready), "ready %llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(window)));
    print_line(ready);

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    hotkeys.release();
    return 0;
}
