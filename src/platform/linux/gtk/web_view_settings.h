#pragma once

#include <webkit2/webkit2.h>

namespace quorvel::gtk {

// Creates the web view for the reader page: media may start without a user
// gesture, timers keep their pace behind a hidden window, the page is painted
// without hardware acceleration, and nothing of ours is exposed to the page
// (no script message handler, no injected script).
WebKitWebView* create_reader_web_view(WebKitWebContext* context);

// Held while the web context is made. WebKit then readies its DMA-BUF
// renderer, which carries composited frames to this process: with
// compositing off it carries nothing, yet it costs a GL context here (2.5 MiB
// with Mesa's software driver). The variable is WebKit's own switch for it. A
// value the user set is kept; ours is gone again once the context exists, so
// nothing launched from here inherits it.
class UnusedRendererOff {
public:
    UnusedRendererOff();
    ~UnusedRendererOff();
    UnusedRendererOff(const UnusedRendererOff&) = delete;
    UnusedRendererOff& operator=(const UnusedRendererOff&) = delete;

private:
    static constexpr const char* variable = "WEBKIT_DISABLE_DMABUF_RENDERER";
    bool ours_;
};

}  // namespace quorvel::gtk
