#include "platform/windows/main_thread_queue.h"

#include <optional>

namespace quorvel::win {
namespace {

constexpr UINT wake_message = WM_APP + 1;

}  // namespace

std::expected<std::unique_ptr<MainThreadQueue>, Error> MainThreadQueue::create() {
    std::unique_ptr<MainThreadQueue> queue(new MainThreadQueue());
    auto sink = MessageSink::create([raw = queue.get()](UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (message != wake_message) return std::nullopt;
        raw->drain();
        return 0;
    });
    if (!sink) return std::unexpected(Error{"main-thread queue: " + sink.error().message});
    queue->sink_ = *std::move(sink);
    std::lock_guard lock(queue->mutex_);
    queue->window_ = queue->sink_->handle();
    return queue;
}

MainThreadQueue::~MainThreadQueue() {
    {
        std::lock_guard lock(mutex_);
        window_ = nullptr;
    }
    sink_.reset();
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

}  // namespace quorvel::win
