// Looks at and pokes the Reader window and the hand-over window of a
// running copy from another process, as the system sees them. Prints one
// JSON object per command.
//
//   window_probe state                  where the windows are and how they look
//   window_probe close                  posts WM_CLOSE to the Reader window
//   window_probe minimize               minimises the Reader window
//   window_probe resize <w> <h>         asks for that outer size
//   window_probe copydata <dwData> [pieces...]
//                                       sends WM_COPYDATA to the hand-over
//                                       window, the pieces joined by NUL
//   window_probe message-box            the text of the program's message
//                                       box (a dialog titled Quorvel Read)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr wchar_t reader_class[] = L"QuorvelReadReaderWindow";
constexpr wchar_t reader_title[] = L"Quorvel Read";
constexpr wchar_t handover_class[] = L"app.quorvelread.desktop-sic";
constexpr wchar_t handover_title[] = L"app.quorvelread.desktop-siw";

struct Count {
    const wchar_t* class_name;
    int found = 0;
};

BOOL CALLBACK count_windows(HWND window, LPARAM param) {
    auto* count = reinterpret_cast<Count*>(param);
    wchar_t name[256] = {};
    if (GetClassNameW(window, name, 256) > 0 && std::wstring(name) == count->class_name) ++count->found;
    return TRUE;
}

int count_of(const wchar_t* class_name) {
    Count count{class_name};
    EnumWindows(&count_windows, reinterpret_cast<LPARAM>(&count));
    return count.found;
}

const char* flag(bool value) { return value ? "true" : "false"; }

// The windows the page opened (pop-ups of ours), in no particular order.
constexpr wchar_t page_window_class[] = L"QuorvelReadPageWindow";

BOOL CALLBACK collect_page_windows(HWND window, LPARAM param) {
    wchar_t name[256] = {};
    if (GetClassNameW(window, name, 256) > 0 && std::wstring(name) == page_window_class)
        reinterpret_cast<std::vector<HWND>*>(param)->push_back(window);
    return TRUE;
}

std::vector<HWND> page_windows() {
    std::vector<HWND> found;
    EnumWindows(&collect_page_windows, reinterpret_cast<LPARAM>(&found));
    return found;
}

void print_page_windows() {
    std::printf(",\"page_windows\":[");
    bool first = true;
    for (const HWND window : page_windows()) {
        wchar_t title[256] = {};
        GetWindowTextW(window, title, 256);
        char utf8[1024] = {};
        WideCharToMultiByte(CP_UTF8, 0, title, -1, utf8, sizeof utf8, nullptr, nullptr);
        std::printf("%s{\"title\":\"%s\",\"visible\":%s}", first ? "" : ",", utf8, flag(IsWindowVisible(window)));
        first = false;
    }
    std::printf("]");
}

int state() {
    const HWND reader = FindWindowW(reader_class, reader_title);
    const HWND handover = FindWindowW(handover_class, handover_title);
    std::printf("{\"reader\":");
    if (reader == nullptr) {
        std::printf("null");
    } else {
        RECT client{};
        GetClientRect(reader, &client);
        RECT outer{};
        GetWindowRect(reader, &outer);
        std::printf("{\"visible\":%s,\"minimized\":%s,\"foreground\":%s,\"client_width\":%ld,\"client_height\":%ld,"
                    "\"outer_width\":%ld,\"outer_height\":%ld,\"style\":%lu}",
                    flag(IsWindowVisible(reader)), flag(IsIconic(reader)), flag(GetForegroundWindow() == reader),
                    client.right - client.left, client.bottom - client.top, outer.right - outer.left,
                    outer.bottom - outer.top, static_cast<unsigned long>(GetWindowLongW(reader, GWL_STYLE)));
    }
    std::printf(",\"handover\":");
    if (handover == nullptr) {
        std::printf("null");
    } else {
        RECT outer{};
        GetWindowRect(handover, &outer);
        std::printf("{\"visible\":%s,\"foreground\":%s,\"width\":%ld,\"height\":%ld}", flag(IsWindowVisible(handover)),
                    flag(GetForegroundWindow() == handover), outer.right - outer.left, outer.bottom - outer.top);
    }
    print_page_windows();
    std::printf(",\"reader_windows\":%d,\"handover_windows\":%d}\n", count_of(reader_class), count_of(handover_class));
    return 0;
}

int copydata(int argc, char** argv) {
    const HWND handover = FindWindowW(handover_class, handover_title);
    if (handover == nullptr) {
        std::printf("{\"sent\":false}\n");
        return 1;
    }
    std::string payload;
    for (int i = 3; i < argc; ++i) {
        if (i > 3) payload += '\0';
        payload += argv[i];
    }
    COPYDATASTRUCT data{};
    data.dwData = std::strtoul(argv[2], nullptr, 0);
    data.cbData = static_cast<DWORD>(payload.size());
    data.lpData = payload.data();
    DWORD_PTR result = 0;
    const LRESULT sent =
        SendMessageTimeoutW(handover, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_NORMAL, 10000, &result);
    std::printf("{\"sent\":%s,\"result\":%llu}\n", flag(sent != 0), static_cast<unsigned long long>(result));
    return sent != 0 ? 0 : 1;
}

BOOL CALLBACK gather_static_text(HWND child, LPARAM param) {
    wchar_t name[64] = {};
    if (GetClassNameW(child, name, 64) == 0 || _wcsicmp(name, L"Static") != 0) return TRUE;
    wchar_t text[4096] = {};
    GetWindowTextW(child, text, 4096);
    *reinterpret_cast<std::wstring*>(param) += text;
    return TRUE;
}

// {"found": bool, "text": "..."}: the static text of the message box.
int message_box() {
    const HWND box = FindWindowW(L"#32770", reader_title);
    if (box == nullptr) {
        std::printf("{\"found\":false}\n");
        return 0;
    }
    std::wstring text;
    EnumChildWindows(box, &gather_static_text, reinterpret_cast<LPARAM>(&text));
    std::string json;
    for (const wchar_t c : text) {
        if (c == L'"' || c == L'\\') {
            json += '\\';
            json += static_cast<char>(c);
        } else if (c < 0x20 || c > 0x7e) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            json += escaped;
        } else {
            json += static_cast<char>(c);
        }
    }
    std::printf("{\"found\":true,\"text\":\"%s\"}\n", json.c_str());
    return 0;
}

int on_reader(const char* what, int argc, char** argv) {
    const HWND reader = FindWindowW(reader_class, reader_title);
    if (reader == nullptr) {
        std::printf("{\"done\":false}\n");
        return 1;
    }
    const std::string command = what;
    if (command == "close") PostMessageW(reader, WM_CLOSE, 0, 0);
    if (command == "minimize") ShowWindow(reader, SW_MINIMIZE);
    if (command == "resize" && argc >= 4)
        SetWindowPos(reader, nullptr, 0, 0, std::atoi(argv[2]), std::atoi(argv[3]),
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    std::printf("{\"done\":true}\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Real pixels, whatever the display's scale: the program under test is
    // DPI aware too.
    SetProcessDPIAware();
    if (argc < 2) {
        std::fprintf(stderr, "usage: window_probe state|close|minimize|resize <w> <h>|copydata <dwData> [pieces]\n");
        return 2;
    }
    const std::string command = argv[1];
    if (command == "state") return state();
    if (command == "close-page-windows") {
        // The user closes every pop-up (its close button).
        for (const HWND window : page_windows()) PostMessageW(window, WM_CLOSE, 0, 0);
        std::printf("{\"done\":true}\n");
        return 0;
    }
    if (command == "copydata" && argc >= 3) return copydata(argc, argv);
    if (command == "message-box") return message_box();
    if (command == "close" || command == "minimize" || command == "resize") return on_reader(argv[1], argc, argv);
    std::fprintf(stderr, "window_probe: unknown command %s\n", argv[1]);
    return 2;
}
