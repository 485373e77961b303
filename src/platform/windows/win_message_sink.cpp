#include "platform/windows/win_message_sink.h"

#include "platform/windows/win_error.h"

namespace quorvel::win {
namespace {

constexpr wchar_t class_name[] = L"QuorvelReadMessageSink";

Outcome ensure_class_registered(WNDPROC procedure) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = class_name;
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return fail_last_error("RegisterClassExW");
    }
    return {};
}

}  // namespace

std::expected<std::unique_ptr<MessageSink>, Error> MessageSink::create(Handler handler) {
    if (auto registered = ensure_class_registered(&MessageSink::procedure); !registered) {
        return std::unexpected(registered.error());
    }
    std::unique_ptr<MessageSink> sink(new MessageSink(std::move(handler)));
    // The pointer travels in WM_NCCREATE, so the window finds its sink from
    // its very first message.
    const HWND window = CreateWindowExW(0, class_name, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                       GetModuleHandleW(nullptr), sink.get());
    if (window == nullptr) return fail_last_error("CreateWindowExW (message-only window)");
    sink->window_ = window;
    return sink;
}

MessageSink::~MessageSink() {
    if (window_ == nullptr) return;
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
}

LRESULT CALLBACK MessageSink::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* sink = reinterpret_cast<MessageSink*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (sink != nullptr && sink->handler_) {
        if (const auto result = sink->handler_(message, wparam, lparam)) return *result;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace quorvel::win
