#pragma once

#include <windows.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "app/error.h"

namespace quorvel::win {

// A message-only window: no screen presence, never enumerated, but it has a
// thread, so posted messages (WM_HOTKEY, the main-thread queue's wake-ups)
// reach it through that thread's message loop, and it can own the clipboard. Belongs to the thread that
// creates it, which must also destroy it.
class MessageSink {
public:
    // Returns a result to answer the message, nothing to let DefWindowProc.
    using Handler = std::function<std::optional<LRESULT>(UINT message, WPARAM wparam, LPARAM lparam)>;

    static std::expected<std::unique_ptr<MessageSink>, Error> create(Handler handler);
    MessageSink(const MessageSink&) = delete;
    MessageSink& operator=(const MessageSink&) = delete;
    ~MessageSink();

    HWND handle() const { return window_; }

private:
    explicit MessageSink(Handler handler) : handler_(std::move(handler)) {}
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

    Handler handler_;
    HWND window_ = nullptr;
};

}  // namespace quorvel::win
