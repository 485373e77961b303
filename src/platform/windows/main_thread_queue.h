#pragma once

#include <windows.h>

#include <deque>
#include <expected>
#include <memory>
#include <mutex>

#include "app/application.h"
#include "app/error.h"
#include "platform/windows/win_message_sink.h"

namespace quorvel::win {

// The one way onto the main thread: a message-only window of that thread.
// post() queues the task and, unless a wake-up is already on its way, posts
// one message; the window runs every queued task, in order, when the
// thread's message loop delivers it. Coalescing keeps the thread's message
// queue from filling up however much is posted, so nothing posted while
// the loop runs is lost.
class MainThreadQueue {
public:
    // On the main thread, before its message loop starts.
    static std::expected<std::unique_ptr<MainThreadQueue>, Error> create();
    MainThreadQueue(const MainThreadQueue&) = delete;
    MainThreadQueue& operator=(const MainThreadQueue&) = delete;
    // Main thread. Tasks still queued are dropped unrun.
    ~MainThreadQueue();

    // Any thread.
    void post(MainThreadTask task);

private:
    MainThreadQueue() = default;
    void drain();

    std::mutex mutex_;
    std::deque<MainThreadTask> tasks_;
    bool wake_pending_ = false;  // a wake-up message is queued
    HWND window_ = nullptr;      // read by any thread under mutex_ after create()
    std::unique_ptr<MessageSink> sink_;
};

}  // namespace quorvel::win
