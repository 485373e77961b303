#pragma once

#include <glib.h>

#include "app/reader_page_retry.h"

namespace quorvel::gtk {

// The retry timer on the GLib main loop.
class GlibRetryTimer final : public RetryTimer {
public:
    GlibRetryTimer() = default;
    GlibRetryTimer(const GlibRetryTimer&) = delete;
    GlibRetryTimer& operator=(const GlibRetryTimer&) = delete;
    ~GlibRetryTimer() override { stop(); }

    void start(std::chrono::milliseconds delay, std::function<void()> elapsed) override;
    void stop() override;

private:
    static gboolean on_elapsed(gpointer self);

    guint source_ = 0;
    std::function<void()> elapsed_;
};

}  // namespace quorvel::gtk
