#include "platform/windows/reader_frame.h"

#include <algorithm>

#include "platform/windows/dpi_awareness.h"
#include "platform/windows/wide_string.h"
#include "platform/windows/win_error.h"

namespace quorvel::win {
namespace {

constexpr const wchar_t* class_name = reader_window_class;
constexpr WORD app_icon_id = 32512;

int metric_or(int index, int fallback) {
    const int value = GetSystemMetrics(index);
    return value > 0 ? value : fallback;
}

UniqueIcon load_app_icon(int size) {
    return UniqueIcon(static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(app_icon_id),
                                                    IMAGE_ICON, size, size, LR_DEFAULTCOLOR)));
}

}  // namespace

ReaderFrame::ReaderFrame(const WindowDefinition& definition, FrameEvents events)
    : definition_(definition), events_(std::move(events)) {
    if (definition.decorations) {
        style_ = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU;
        if (definition.resizable) style_ |= WS_THICKFRAME;
        if (definition.minimizable) style_ |= WS_MINIMIZEBOX;
        if (definition.maximizable && definition.resizable) style_ |= WS_MAXIMIZEBOX;
    } else {
        style_ = WS_POPUP;
        if (definition.resizable) style_ |= WS_THICKFRAME;
    }
    ex_style_ = definition.focus ? 0 : WS_EX_NOACTIVATE;
}

SIZE ReaderFrame::outer_size(WindowSize inner) const {
    // Before the window exists: the primary monitor's DPI.
    const UINT dpi = window_dpi(window_.get());
    const SIZE client{scale_for_dpi(inner.width, dpi), scale_for_dpi(inner.height, dpi)};
    return outer_size_for_dpi(client, style_, ex_style_, dpi);
}

std::expected<std::unique_ptr<ReaderFrame>, Error> ReaderFrame::create(const WindowDefinition& definition,
                                                                       FrameEvents events) {
    const HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.style = definition.closable ? 0 : CS_NOCLOSE;
    window_class.lpfnWndProc = &ReaderFrame::procedure;
    window_class.hInstance = module;
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class.lpszClassName = class_name;
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return fail_last_error("Reader window class");

    std::unique_ptr<ReaderFrame> frame(new ReaderFrame(definition, std::move(events)));
    const SIZE size = frame->outer_size(definition.size);
    int x = CW_USEDEFAULT;
    int y = CW_USEDEFAULT;
    if (definition.centered || !definition.decorations) {
        RECT work{};
        if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0))
            work = RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
        x = definition.centered ? work.left + (work.right - work.left - size.cx) / 2 : work.left;
        y = definition.centered ? work.top + (work.bottom - work.top - size.cy) / 2 : work.top;
    }
    // Never WS_VISIBLE: the window exists from the start and is shown only
    // when the program shows it.
    const HWND window =
        CreateWindowExW(frame->ex_style_, class_name, to_wide(definition.title).c_str(), frame->style_, x, y,
                        size.cx, size.cy, nullptr, nullptr, module, frame.get());
    if (window == nullptr) return fail_last_error("Reader window");
    frame->window_.reset(window);
    // The system placed it, maybe on a monitor of another scale.
    const SIZE placed = frame->outer_size(definition.size);
    if (placed.cx != size.cx || placed.cy != size.cy)
        SetWindowPos(window, nullptr, 0, 0, placed.cx, placed.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

    // The icon group at the system's large and small icon sizes.
    frame->big_icon_ = load_app_icon(metric_or(SM_CXICON, 32));
    frame->small_icon_ = load_app_icon(metric_or(SM_CXSMICON, 16));
    if (frame->big_icon_) SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(frame->big_icon_.get()));
    if (frame->small_icon_)
        SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(frame->small_icon_.get()));
    return frame;
}

ReaderFrame::~ReaderFrame() {
    if (window_) SetWindowLongPtrW(window_.get(), GWLP_USERDATA, 0);
    window_.reset();
}

Outcome ReaderFrame::show() {
    if (!window_) return fail("the Reader window is gone");
    ShowWindow(window_.get(), definition_.focus ? SW_SHOW : SW_SHOWNA);
    return {};
}

Outcome ReaderFrame::unminimize() {
    if (!window_) return fail("the Reader window is gone");
    if (IsIconic(window_.get())) ShowWindow(window_.get(), SW_RESTORE);
    return {};
}

Outcome ReaderFrame::focus() {
    if (!window_) return fail("the Reader window is gone");
    if (!IsWindowVisible(window_.get())) return fail("cannot focus a hidden window");
    if (!SetForegroundWindow(window_.get())) return fail("the system refused to bring the Reader window forward");
    SetFocus(window_.get());
    return {};
}

Outcome ReaderFrame::hide() {
    if (!window_) return fail("the Reader window is gone");
    ShowWindow(window_.get(), SW_HIDE);
    return {};
}

bool ReaderFrame::is_visible() const { return window_ && IsWindowVisible(window_.get()); }

Outcome ReaderFrame::set_timer(UINT_PTR id, std::chrono::milliseconds delay) {
    if (!window_) return fail("the Reader window is gone");
    const auto ms = static_cast<UINT>(std::max<std::chrono::milliseconds::rep>(USER_TIMER_MINIMUM, delay.count()));
    if (SetTimer(window_.get(), id, ms, nullptr) == 0) return fail_last_error("SetTimer (Reader window)");
    return {};
}

void ReaderFrame::kill_timer(UINT_PTR id) {
    if (window_) KillTimer(window_.get(), id);
}

LRESULT CALLBACK ReaderFrame::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* frame = reinterpret_cast<ReaderFrame*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (frame == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    return frame->handle_message(window, message, wparam, lparam);
}

LRESULT ReaderFrame::handle_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_GETMINMAXINFO: {
        auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
        const SIZE min = outer_size(definition_.min_size);
        limits->ptMinTrackSize = POINT{min.cx, min.cy};
        if (definition_.max_size) {
            const SIZE max = outer_size(*definition_.max_size);
            limits->ptMaxTrackSize = POINT{max.cx, max.cy};
        }
        return 0;
    }
    case WM_DPICHANGED: {
        // Moved to a monitor of another scale: the system's suggestion
        // keeps the client area's logical size.
        const auto* suggested = reinterpret_cast<const RECT*>(lparam);
        SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_CLOSE:
        if (events_.close_requested && events_.close_requested()) return 0;
        break;  // DefWindowProc destroys the window
    case WM_SIZE:
        if (events_.resized && wparam != SIZE_MINIMIZED) {
            RECT client{};
            GetClientRect(window, &client);
            events_.resized(client);
        }
        return 0;
    case WM_MOVE:
        if (events_.moved) events_.moved();
        return 0;
    case WM_SETFOCUS:
        if (events_.focused) events_.focused();
        return 0;
    case WM_TIMER:
        KillTimer(window, wparam);
        if (events_.timer) events_.timer(static_cast<UINT_PTR>(wparam));
        return 0;
    // Answered at once (DefWindowProc says yes); the clean-up waits for
    // WM_ENDSESSION, since another program may still cancel the end, and a
    // cancelled one (wParam FALSE) finds everything as it was.
    case WM_ENDSESSION:
        if (wparam == FALSE) return 0;
        // A bit mask: Restart Manager's request may come with other bits.
        if ((static_cast<DWORD>(lparam) & ENDSESSION_CLOSEAPP) != 0) {
            if (events_.asked_to_end) events_.asked_to_end();
        } else if (events_.session_ending) {
            events_.session_ending();
        }
        return 0;
    case WM_NCDESTROY:
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        window_.release();
        break;
    default:
        break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace quorvel::win
