// A clipboard owner that renders its formats only when asked, as Office
// does, and takes its time over some of them.
//
//   clipboard_slow_owner.exe FORMAT[=MILLISECONDS] ...
//     Takes the clipboard with every FORMAT offered for delayed rendering,
//     in the order given: "#<id>" for a predefined format, any other name
//     for a registered one. Asked for one (WM_RENDERFORMAT), it prints
//     "render <FORMAT>", waits its MILLISECONDS (none by default), hands
//     the data over and prints "rendered <FORMAT>". Prints "ready" once it
//     owns the clipboard and "destroyed" when another program empties it.
//     Ends after 120 s.
//
// The data: CF_UNICODETEXT is slow_owner_text below, CF_DIB a 1 × 1
// picture, anything else the UTF-8 bytes "data of <FORMAT>".
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr UINT_PTR lifetime_timer = 1;
constexpr wchar_t slow_owner_text[] = L"the slow owner's text";

struct Offered {
    std::string name;
    UINT id = 0;
    DWORD delay = 0;
};
std::vector<Offered> offered;

void say(const std::string& line) {
    std::puts(line.c_str());
    std::fflush(stdout);
}

std::string utf8(const std::wstring& wide) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), bytes.data(), size, nullptr,
                        nullptr);
    return bytes;
}

std::string data_of(const Offered& format) {
    if (format.id == CF_UNICODETEXT) {
        return std::string(reinterpret_cast<const char*>(slow_owner_text), sizeof slow_owner_text);
    }
    if (format.id == CF_DIB) {
        BITMAPINFOHEADER header{};
        header.biSize = sizeof(header);
        header.biWidth = 1;
        header.biHeight = 1;
        header.biPlanes = 1;
        header.biBitCount = 24;
        header.biCompression = BI_RGB;
        std::string dib(reinterpret_cast<const char*>(&header), sizeof(header));
        return dib + std::string("\x20\x40\x80\x00", 4);  // one pixel, its row padded to 4 bytes
    }
    return "data of " + format.name;
}

void render(UINT id) {
    for (const Offered& format : offered) {
        if (format.id != id) continue;
        say("render " + format.name);
        Sleep(format.delay);
        const std::string bytes = data_of(format);
        HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
        if (memory == nullptr) return;
        std::memcpy(GlobalLock(memory), bytes.data(), bytes.size());
        GlobalUnlock(memory);
        if (SetClipboardData(id, memory) == nullptr) GlobalFree(memory);
        say("rendered " + format.name);
        return;
    }
}

LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_RENDERFORMAT: render(static_cast<UINT>(wparam)); return 0;
        case WM_RENDERALLFORMATS: return 0;  // what was not asked for goes with us
        case WM_DESTROYCLIPBOARD: say("destroyed"); return 0;
        case WM_TIMER:
            if (wparam == lifetime_timer) PostQuitMessage(0);
            return 0;
        default: return DefWindowProcW(window, message, wparam, lparam);
    }
}

bool take_clipboard(HWND window) {
    for (int attempt = 0; attempt < 2000 && !OpenClipboard(window); ++attempt) Sleep(5);
    if (!EmptyClipboard()) {
        CloseClipboard();
        return false;
    }
    for (const Offered& format : offered) SetClipboardData(format.id, nullptr);  // rendered when asked
    CloseClipboard();
    return true;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc < 2) {
        std::fprintf(stderr, "usage: clipboard_slow_owner FORMAT[=MILLISECONDS] ...\n");
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        std::wstring argument = argv[i];
        Offered format;
        if (const auto equals = argument.find(L'='); equals != std::wstring::npos) {
            format.delay = static_cast<DWORD>(_wtoi(argument.c_str() + equals + 1));
            argument.resize(equals);
        }
        format.name = utf8(argument);
        format.id = argument.size() > 1 && argument[0] == L'#' ? static_cast<UINT>(_wtoi(argument.c_str() + 1))
                                                                : RegisterClipboardFormatW(argument.c_str());
        if (format.id == 0) return 2;
        offered.push_back(format);
    }
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"QuorvelSlowClipboardOwner";
    if (RegisterClassExW(&window_class) == 0) return 1;
    const HWND window = CreateWindowExW(0, window_class.lpszClassName, L"Quorvel slow clipboard owner", 0, 0, 0, 0,
                                        0, HWND_MESSAGE, nullptr, window_class.hInstance, nullptr);
    if (window == nullptr || !take_clipboard(window)) return 1;
    SetTimer(window, lifetime_timer, 120 * 1000, nullptr);
    say("ready");
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    return 0;
}
