#include "platform/linux/gtk/glib_retry_timer.h"

#include <utility>

namespace quorvel::gtk {

void GlibRetryTimer::start(std::chrono::milliseconds delay, std::function<void()> elapsed) {
    stop();
    elapsed_ = std::move(elapsed);
    source_ = g_timeout_add(static_cast<guint>(delay.count()), &GlibRetryTimer::on_elapsed, this);
}

void GlibRetryTimer::stop() {
    if (source_ != 0) g_source_remove(std::exchange(source_, 0));
    elapsed_ = nullptr;
}

gboolean GlibRetryTimer::on_elapsed(gpointer self) {
    auto& timer = *static_cast<GlibRetryTimer*>(self);
    timer.source_ = 0;
    // Taken first: the call may start the next wait.
    if (auto elapsed = std::exchange(timer.elapsed_, nullptr)) elapsed();
    return G_SOURCE_REMOVE;
}

}  // namespace quorvel::gtk
