#include "platform/windows/single_instance.h"

#include <chrono>
#include <memory>
#include <thread>

#include "platform/windows/wide_string.h"
#include "platform/windows/win_error.h"

namespace quorvel::win {
namespace {

constexpr int find_attempts = 40;
constexpr auto find_pause = std::chrono::milliseconds(25);
constexpr UINT send_timeout_ms = 10'000;

LRESULT CALLBACK handover_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_CREATE: {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        return 0;
    }
    case WM_DESTROY:
        delete reinterpret_cast<HandoverReceiver*>(SetWindowLongPtrW(window, GWLP_USERDATA, 0));
        return 0;
    case WM_COPYDATA: {
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
        const auto* receiver = reinterpret_cast<HandoverReceiver*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (data != nullptr && receiver != nullptr && *receiver) {
            const std::string_view payload =
                data->lpData != nullptr ? std::string_view(static_cast<const char*>(data->lpData), data->cbData)
                                        : std::string_view();
            (*receiver)(static_cast<std::uint32_t>(data->dwData), payload);
        }
        return 1;
    }
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

}  // namespace

InstanceCheck InstanceCheck::run(const InstanceNames& names) {
    // No namespace prefix: one copy per session.
    HANDLE mutex = CreateMutexW(nullptr, TRUE, to_wide(names.lock).c_str());
    const DWORD error = GetLastError();
    UniqueHandle lock(mutex);
    if (mutex != nullptr && error == ERROR_ALREADY_EXISTS) return InstanceCheck{std::nullopt, true};
    return InstanceCheck{InstanceOwner(std::move(lock)), false};
}

Outcome InstanceOwner::open_handover_window(const InstanceNames& names, HandoverReceiver receiver) {
    const HINSTANCE module = GetModuleHandleW(nullptr);
    const std::wstring class_name = to_wide(names.channel);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &handover_procedure;
    window_class.hInstance = module;
    window_class.lpszClassName = class_name.c_str();
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return fail_last_error("hand-over window class");

    // A zero-size top-level window that is never shown and never activated:
    // FindWindowW sees top-level windows only, message-only ones it skips.
    auto record = std::make_unique<HandoverReceiver>(std::move(receiver));
    const HWND window = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, class_name.c_str(),
                                       to_wide(names.window).c_str(), WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                       module, record.get());
    if (window == nullptr) {
        // With no display driver Wine fails without setting an error code.
        if (GetLastError() == 0) return fail("hand-over window: the window system cannot make windows");
        return fail_last_error("hand-over window");
    }
    record.release();  // WM_DESTROY frees it
    window_.reset(window);
    return {};
}

void InstanceOwner::release() {
    window_.reset();
    if (lock_) ReleaseMutex(lock_.get());
    lock_.reset();
}

Outcome hand_over(const InstanceNames& names, std::uint32_t layout, std::string_view payload) {
    const std::wstring class_name = to_wide(names.channel);
    const std::wstring title = to_wide(names.window);
    HWND target = nullptr;
    for (int attempt = 0; attempt < find_attempts; ++attempt) {
        target = FindWindowW(class_name.c_str(), title.c_str());
        if (target != nullptr) break;
        std::this_thread::sleep_for(find_pause);
    }
    if (target == nullptr) return fail("the running copy's hand-over window was not found within 1000 ms");

    DWORD process_id = 0;
    GetWindowThreadProcessId(target, &process_id);
    if (process_id != 0) AllowSetForegroundWindow(process_id);

    COPYDATASTRUCT data{};
    data.dwData = layout;
    data.cbData = static_cast<DWORD>(payload.size());
    data.lpData = const_cast<char*>(payload.data());
    DWORD_PTR result = 0;
    if (SendMessageTimeoutW(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_NORMAL, send_timeout_ms,
                            &result) == 0)
        return fail_last_error("the hand-over message was not answered within 10000 ms");
    return {};
}

}  // namespace quorvel::win
