#pragma once

#include <chrono>

#include "platform/linux/gtk/glib_retry_timer.h"

namespace quorvel::gtk {

// Hands the heap memory this process has freed back to the system a while
// after the Reader window was hidden: the program spends most of its life
// there, and glibc keeps freed pages in the middle of its heaps for reuse.
// The wait lets GTK and WebKit finish freeing what the hidden window held,
// and leaves out the short hides of a screen capture. Main thread only.
class HeapReleaseWhenHidden {
public:
    explicit HeapReleaseWhenHidden(std::chrono::milliseconds wait) : wait_(wait) {}

    void window_hidden();
    void window_shown() { timer_.stop(); }

private:
    std::chrono::milliseconds wait_;
    GlibRetryTimer timer_;
};

}  // namespace quorvel::gtk
