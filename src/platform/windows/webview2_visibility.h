#pragma once

#include <windows.h>

#include <WebView2.h>

#include <memory>

#include "platform/windows/com_object.h"

namespace quorvel::win {

// Tells the web view whether its page is seen (the controller's IsVisible),
// so that while the Reader window is hidden the runtime stops rendering
// the page and gives back some of its caches. Hiding the parent window
// alone tells the web view nothing.
//
// A page that plays audio counts as seen whatever the window does: a hidden
// page's timers run at most about once a second, and a reading must go on
// at full pace behind a hidden window. Where the runtime cannot say whether
// the page plays audio (before ICoreWebView2_8), the page always counts as
// seen. Main thread.
class WebView2Visibility {
public:
    WebView2Visibility() = default;
    WebView2Visibility(const WebView2Visibility&) = delete;
    WebView2Visibility& operator=(const WebView2Visibility&) = delete;
    ~WebView2Visibility() { detach(); }

    // A new web view, in a window shown or hidden.
    void attach(ICoreWebView2Controller* controller, ICoreWebView2* web_view, bool window_shown);
    void detach();

    void window_shown(bool shown);

private:
    void apply();

    ComRef<ICoreWebView2Controller> controller_;
    ComRef<ICoreWebView2_8> audio_;  // null: whether it plays is not known
    EventRegistrationToken audio_token_{};
    bool window_shown_ = false;
    // Handlers the runtime still holds find it gone.
    std::shared_ptr<WebView2Visibility*> self_ = std::make_shared<WebView2Visibility*>(this);
};

}  // namespace quorvel::win
