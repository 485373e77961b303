#include "platform/windows/dpi_awareness.h"

namespace quorvel::win {
namespace {

constexpr UINT default_dpi = 96;

// Newer calls are looked up at run time: an import the system lacks would
// stop the program from loading at all.
template <typename Function>
Function system_function(const wchar_t* library, const char* name) {
    HMODULE module = GetModuleHandleW(library);
    if (module == nullptr) module = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

void become_dpi_aware() {
    using SetContext = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
    if (const auto set_context = system_function<SetContext>(L"user32.dll", "SetProcessDpiAwarenessContext")) {
        if (set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) return;
    }
    using SetAwareness = HRESULT(WINAPI*)(int);
    constexpr int per_monitor = 2;  // PROCESS_PER_MONITOR_DPI_AWARE
    if (const auto set_awareness = system_function<SetAwareness>(L"shcore.dll", "SetProcessDpiAwareness")) {
        if (SUCCEEDED(set_awareness(per_monitor))) return;
    }
    SetProcessDPIAware();
}

UINT window_dpi(HWND window) {
    using GetDpi = UINT(WINAPI*)(HWND);
    if (const auto get_dpi = system_function<GetDpi>(L"user32.dll", "GetDpiForWindow")) {
        if (const UINT dpi = get_dpi(window); dpi != 0) return dpi;
    }
    UINT dpi = default_dpi;
    if (HDC screen = GetDC(window)) {
        if (const int pixels = GetDeviceCaps(screen, LOGPIXELSX); pixels > 0) dpi = static_cast<UINT>(pixels);
        ReleaseDC(window, screen);
    }
    return dpi;
}

int scale_for_dpi(int logical, UINT dpi) { return MulDiv(logical, static_cast<int>(dpi), default_dpi); }

SIZE outer_size_for_dpi(SIZE client, DWORD style, DWORD ex_style, UINT dpi) {
    RECT rect{0, 0, client.cx, client.cy};
    using Adjust = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
    const auto adjust = system_function<Adjust>(L"user32.dll", "AdjustWindowRectExForDpi");
    if (adjust == nullptr || !adjust(&rect, style, FALSE, ex_style, dpi)) AdjustWindowRectEx(&rect, style, FALSE, ex_style);
    return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

}  // namespace quorvel::win
