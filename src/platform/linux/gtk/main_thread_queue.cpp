#include "platform/linux/gtk/main_thread_queue.h"

#include <glib.h>

namespace quorvel::gtk {

MainThreadQueue::~MainThreadQueue() {
    std::lock_guard lock(mutex_);
    if (source_id_ != 0) g_source_remove(source_id_);
}

void MainThreadQueue::post(MainThreadTask task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (source_id_ == 0) source_id_ = g_idle_add_full(G_PRIORITY_DEFAULT, &MainThreadQueue::drain, this, nullptr);
}

int MainThreadQueue::drain(void* self) {
    auto& queue = *static_cast<MainThreadQueue*>(self);
    std::deque<MainThreadTask> batch;
    {
        std::lock_guard lock(queue.mutex_);
        batch.swap(queue.tasks_);
        queue.source_id_ = 0;
    }
    // Tasks posted while these run land in a fresh batch behind them.
    for (auto& task : batch) task();
    return G_SOURCE_REMOVE;
}

}  // namespace quorvel::gtk
