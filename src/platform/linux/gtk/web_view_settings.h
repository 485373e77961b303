#pragma once

#include <webkit2/webkit2.h>

namespace quorvel::gtk {

// Creates the web view for the reader page: media may start without a user
// gesture, timers keep their pace behind a hidden window, the page is painted
// without hardware acceleration, and nothing of ours is exposed to the page
// (no script message handler, no injected script).
WebKitWebView* create_reader_web_view(WebKitWebContext* context);

}  // namespace quorvel::gtk
