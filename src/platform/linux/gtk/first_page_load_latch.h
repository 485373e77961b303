#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorvel::gtk {

// Opens once, when the Reader window's first page load has ended (or the
// program is ending); other threads may wait for that, for a bounded time.
class FirstPageLoadLatch {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

    // True once open; false when `bound` passed first.
    bool wait(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        return opened_.wait_for(lock, bound, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

}  // namespace quorvel::gtk
