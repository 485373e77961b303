#pragma once

#include <windows.h>

#include <WebView2.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/windows/com_object.h"

namespace quorvel::win {

class PageWindow;

// The windows a page asks for (NewWindowRequested). A scripted pop-up (a
// sign-in window) becomes a window of ours: a web view made in the page's
// own environment, so it shares the session and the page keeps it as
// window.opener, in a frame with the program's title and icon; it goes when
// its page closes it (window.close) or the user does. A link clicked with
// target="_blank" goes to the desktop (a web address to the default
// browser, a mail address to the mail program). Any other address opens
// nothing, and the asking web view is never navigated. A pop-up's downloads
// are handed over as the Reader window's are. Main thread.
class PageWindows {
public:
    explicit PageWindows(std::wstring title);
    PageWindows(const PageWindows&) = delete;
    PageWindows& operator=(const PageWindows&) = delete;
    ~PageWindows();

    // Handles the windows `web_view`, made in `environment`, asks for, until
    // stop_serving.
    void serve(ICoreWebView2* web_view, ICoreWebView2Environment* environment);
    void stop_serving(ICoreWebView2* web_view);

private:
    void on_new_window(ICoreWebView2NewWindowRequestedEventArgs* args, ComRef<ICoreWebView2Environment> environment);
    void open_page_window(ICoreWebView2NewWindowRequestedEventArgs* args,
                          ComRef<ICoreWebView2Environment> environment);

    std::wstring title_;
    std::shared_ptr<bool> alive_;  // callbacks outliving this find it expired
    std::map<ICoreWebView2*, EventRegistrationToken> served_;
    std::vector<std::unique_ptr<PageWindow>> windows_;
};

}  // namespace quorvel::win
