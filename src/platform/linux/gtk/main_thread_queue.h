#pragma once

#include <deque>
#include <mutex>

#include "app/application.h"

namespace quorvel::gtk {

// The one way onto the GTK main thread: tasks run in the order they were
// posted, from an idle callback of the default main context.
class MainThreadQueue {
public:
    MainThreadQueue() = default;
    MainThreadQueue(const MainThreadQueue&) = delete;
    MainThreadQueue& operator=(const MainThreadQueue&) = delete;
    ~MainThreadQueue();

    void post(MainThreadTask task);

private:
    static int drain(void* self);

    std::mutex mutex_;
    std::deque<MainThreadTask> tasks_;
    unsigned source_id_ = 0;  // non-zero while a drain is scheduled
};

}  // namespace quorvel::gtk
