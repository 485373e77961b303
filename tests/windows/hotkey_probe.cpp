// Registers Ctrl+Alt+R, Ctrl+Alt+S and Ctrl+Alt+P with the hotkey service
// and prints what it reports, for tests that press keys from outside.
//
// Prints "registered <key>" or "failed <key>: <message>" for each, then
// "holds <keys>" (or "holds none"): the combinations the service holds with
// the system, and again whenever that changes. Then "ready <window handle
// in hex>" once its window (which Wine needs in front to see any key) is
// up, then one line per notification: "pressed <key>", or "released <key>
// <up|down>" with the letter key's state at that moment. What reaches the
// window itself: "key <key>" as R, S or P goes down, "char U+XXXX" for each
// character it is sent.
// Ends after --lifetime SECONDS (default 120) or when its window closes.
//
// --layout-file PATH: the layout in front is the one named in the file
// (us, pl-programmers, us-international), read at each look, with what it
// types at AltGr; Wine itself translates every layout as US.
// --poll-ms N: how often the service looks at the layout (0: only when a
// hotkey is pressed).
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

constexpr UINT_PTR lifetime_timer = 1;
constexpr UINT_PTR held_timer = 2;

quorvel::win::WinHotkeyService* service = nullptr;
std::string printed_held;

void print_held_if_changed() {
    std::string keys;
    for (const quorvel::Hotkey& hotkey : service->held()) keys += hotkey.key;
    if (keys.empty()) keys = "none";
    if (keys == printed_held) return;
    printed_held = keys;
    print_line("holds " + keys);
}

// The named layouts and what AltGr with R, S and P types on them.
struct NamedLayout {
    const char* name;
    std::uintptr_t id;
    std::u16string r, s, p;
};
const NamedLayout named_layouts[] = {
    {"us", 0x04090409, u"", u"", u""},
    {"pl-programmers", 0x04150415, u"", u"\u015B", u""},
    {"us-international", 0xF0010409, u"\u00AE", u"\u00DF", u"\u00F6"},
};

quorvel::win::KeyboardLayouts file_layouts(std::wstring file) {
    quorvel::win::KeyboardLayouts layouts = quorvel::win::system_keyboard_layouts();
    layouts.foreground = [file]() -> HKL {
        std::ifstream in{std::filesystem::path(file)};
        std::string name;
        in >> name;
        for (const NamedLayout& layout : named_layouts) {
            if (name == layout.name) return reinterpret_cast<HKL>(layout.id);
        }
        return nullptr;
    };
    layouts.level = [](HKL layout, UINT key, unsigned) {
        for (const NamedLayout& named : named_layouts) {
            if (reinterpret_cast<HKL>(named.id) != layout) continue;
            const std::u16string& text = key == 'R' ? named.r : key == 'S' ? named.s : named.p;
            return quorvel::typed_level_from(static_cast<int>(text.size()), text);
        }
        return quorvel::TypedLevel{};
    };
    return layouts;
}

LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_TIMER && wparam == held_timer) {
        print_held_if_changed();
        return 0;
    }
    if (message == WM_TIMER) {
        DestroyWindow(window);
        return 0;
    }
    const bool first_press = (lparam & (1 << 30)) == 0;
    if ((message == WM_KEYDOWN || message == WM_SYSKEYDOWN) && first_press &&
        (wparam == 'R' || wparam == 'S' || wparam == 'P')) {
        print_line(std::string("key ") + static_cast<char>(wparam - 'A' + 'a'));
    }
    if ((message == WM_CHAR || message == WM_SYSCHAR) && wparam >= 0x20) {
        char line[32];
        std::snprintf(line, sizeof(line), "char U+%04X", static_cast<unsigned>(wparam));
        print_line(line);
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
    std::wstring layout_file;
    int poll_ms = -1;
    for (int i = 1; argv != nullptr && i + 1 < argc; ++i) {
        const std::wstring option = argv[i];
        if (option == L"--lifetime") lifetime_seconds = static_cast<UINT>(_wtoi(argv[++i]));
        if (option == L"--layout-file") layout_file = argv[++i];
        if (option == L"--poll-ms") poll_ms = _wtoi(argv[++i]);
    }
    if (argv != nullptr) LocalFree(argv);
    quorvel::win::KeyboardLayouts layouts =
        layout_file.empty() ? quorvel::win::system_keyboard_layouts() : file_layouts(layout_file);
    if (poll_ms >= 0) layouts.poll_interval = std::chrono::milliseconds(poll_ms);

    quorvel::win::WinHotkeyService hotkeys([](const quorvel::Hotkey& hotkey, quorvel::HotkeyState state) {
        if (state == quorvel::HotkeyState::pressed) {
            print_line(std::string("pressed ") + hotkey.key);
            return;
        }
        const SHORT letter = GetAsyncKeyState(hotkey.key - 'a' + 'A');
        print_line(std::string("released ") + hotkey.key + ((letter & 0x8000) != 0 ? " down" : " up"));
    }, std::move(layouts));
    service = &hotkeys;
    for (const quorvel::Hotkey& hotkey : quorvel::reading_hotkeys()) {
        const auto registered = hotkeys.register_hotkey(hotkey);
        print_line(registered ? std::string("registered ") + hotkey.key
                              : std::string("failed ") + hotkey.key + ": " + registered.error().message);
    }
    print_held_if_changed();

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
    SetTimer(window, lifetime_timer, lifetime_seconds * 1000, nullptr);
    SetTimer(window, held_timer, 50, nullptr);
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
