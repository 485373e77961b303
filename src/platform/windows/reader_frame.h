#pragma once

#include <windows.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/built_in_config.h"
#include "app/error.h"
#include "platform/windows/unique_handle.h"

namespace quorvel::win {

// The Reader window's class; the focus tracker tells it from the program's
// other windows by it.
inline constexpr wchar_t reader_window_class[] = L"QuorvelReadReaderWindow";

// What the frame reports to whatever it hosts. Main thread.
struct FrameEvents {
    // A close request (close button, Alt+F4, system menu, WM_CLOSE from
    // outside). Return true to keep the window; otherwise it is destroyed.
    std::function<bool()> close_requested;
    std::function<void(RECT client)> resized;
    std::function<void()> moved;
    std::function<void()> focused;
    // A timer set with set_timer went off; it does not repeat.
    std::function<void(UINT_PTR id)> timer;
    // The session is ending (log-off, shut-down, restart): the process may
    // be ended at any moment once this returns.
    std::function<void()> session_ending;
    // Restart Manager asks the program to end (an installer or Windows
    // Update must replace a file it uses); it starts the program again once
    // done if the program registered for that.
    std::function<void()> asked_to_end;
};

// The Reader window's top-level frame, made from the window definition:
// title, inner size and minimum size in logical pixels, scaled by the DPI
// of the monitor the window is on (the process is per-monitor DPI aware)
// and again when it moves to another, frame buttons, created hidden, with
// the executable's icon group 32512. Main thread only.
class ReaderFrame {
public:
    static std::expected<std::unique_ptr<ReaderFrame>, Error> create(const WindowDefinition& definition,
                                                                     FrameEvents events);
    ReaderFrame(const ReaderFrame&) = delete;
    ReaderFrame& operator=(const ReaderFrame&) = delete;
    ~ReaderFrame();

    // Null once the window is gone (a close request nobody vetoed).
    HWND handle() const { return window_.get(); }

    Outcome show();
    Outcome unminimize();
    Outcome focus();
    Outcome hide();
    bool is_visible() const;

    // One-shot timers on the window's thread; setting an id again restarts
    // it. Fails once the window is gone.
    Outcome set_timer(UINT_PTR id, std::chrono::milliseconds delay);
    void kill_timer(UINT_PTR id);

private:
    ReaderFrame(const WindowDefinition& definition, FrameEvents events);
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT handle_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    // The outer size for a client area of `inner` logical pixels, at the
    // DPI of the window's monitor.
    SIZE outer_size(WindowSize inner) const;

    WindowDefinition definition_;
    FrameEvents events_;
    DWORD style_ = 0;
    DWORD ex_style_ = 0;
    UniqueIcon big_icon_;    // outlive the window that shows them
    UniqueIcon small_icon_;
    UniqueWindow window_;
};

}  // namespace quorvel::win
