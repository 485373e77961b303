#pragma once

#include <WebView2.h>

#include <chrono>
#include <functional>

#include "platform/windows/com_object.h"
#include "platform/windows/runtime_update_watch.h"

namespace quorvel::win {

// Follows a WebView2 environment's NewBrowserVersionAvailable and answers
// when the web view may be made again on the new runtime (RuntimeUpdateWatch),
// asking the page whether it plays sound (ICoreWebView2_8). Main thread.
class WebView2RuntimeRefresh {
public:
    // `news` runs when the runtime says a newer version is installed, inside
    // the runtime's event.
    WebView2RuntimeRefresh(std::chrono::milliseconds idle, std::function<void()> news);
    ~WebView2RuntimeRefresh();
    WebView2RuntimeRefresh(const WebView2RuntimeRefresh&) = delete;
    WebView2RuntimeRefresh& operator=(const WebView2RuntimeRefresh&) = delete;

    // Each environment made is followed until stop_following, which comes
    // before the environment is let go.
    void follow(ICoreWebView2Environment* environment);
    void stop_following();

    // A page call, the window shown or hidden.
    void action() { watch_.action(RuntimeUpdateWatch::Clock::now()); }
    bool waiting() const { return watch_.waiting(); }
    bool due(bool window_visible, ICoreWebView2* web_view) const;
    void taken() { watch_.taken(RuntimeUpdateWatch::Clock::now()); }

    // How often to ask again while a new version waits.
    std::chrono::milliseconds check_interval() const;

private:
    RuntimeUpdateWatch watch_;
    std::function<void()> news_;
    ComRef<ICoreWebView2Environment> followed_;
    EventRegistrationToken token_{};
};

}  // namespace quorvel::win
