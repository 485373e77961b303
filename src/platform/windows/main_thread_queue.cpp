#include "platform/windows/main_thread_queue.h"

#include "platform/windows/win_error.h"

namespace quorvel::win {
namespace {

constexpr wchar_t class_name[] = L"QuorvelReadMainThreadQueue";
constexpr UINT wake_message = WM_APP + 1;

}  // namespace

std::expected<std::unique_ptr<MainThreadQueue>, Error> MainThreadQueue::create() {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &MainThreadQueue::procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = class_name;
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return fail_last_error("main-thread queue: RegisterClassExW");

    std::unique_ptr<MainThreadQueue> queue(new MainThreadQueue());
    const HWND window = CreateWindowExW(0, class_name, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                       GetModuleHandleW(nullptr), nullptr);
    if (window == nullptr) return fail_last_error("main-thread queue: CreateWindowExW");
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(queue.get()));
    queue->owned_window_.reset(window);
    std::lock_guard lock(queue->mutex_);
    queue->window_ = window;
    return queue;
}

MainThreadQueue::~MainThreadQueue() {
    {
        std::lock_guard lock(mutex_);
        window_ = nullptr;
    }
    if (owned_window_) SetWindowLongPtrW(owned_window_.get(), GWLP_USERDATA, 0);
}

void MainThreadQueue::post(MainThreadTask task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (wake_pending_ || window_ == nullptr) return;
    // Fails only when the thread's message queue is full; the next post
    // tries again, and the task waits in tasks_ meanwhile.
    wake_pending_ = PostMessageW(window_, wake_message, 0, 0) != FALSE;
}

void MainThreadQueue::drain() {
    std::deque<MainThreadTask> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(tasks_);
        wake_pending_ = false;
    }
    // Tasks posted while these run land in a fresh batch behind them.
    for (auto& task : batch) task();
}

LRESULT CALLBACK MainThreadQueue::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == wake_message) {
        if (auto* queue = reinterpret_cast<MainThreadQueue*>(GetWindowLongPtrW(window, GWLP_USERDATA)))
            queue->drain();
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace quorvel::win
