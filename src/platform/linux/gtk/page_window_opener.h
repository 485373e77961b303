#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

namespace quorvel::gtk {

// The windows a page asks for (WebKit's "create"): a scripted pop-up becomes
// a window of ours beside the Reader window, sharing the page's web process
// and session so that window.opener works both ways, with the program's
// title and icon; it goes when the page or the user closes it. A link
// clicked with target="_blank" goes to the desktop: a web address to the
// user's default browser, a mail address to the mail program. Any other
// address opens nothing. Main thread.
class PageWindowOpener {
public:
    explicit PageWindowOpener(std::string title) : title_(std::move(title)) {}
    PageWindowOpener(const PageWindowOpener&) = delete;
    PageWindowOpener& operator=(const PageWindowOpener&) = delete;
    ~PageWindowOpener();

    // Handles the windows `view` asks for, until close_all.
    void serve(WebKitWebView* view);
    // Lets go of every view served and closes the pop-ups still open.
    void close_all();

private:
    static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
    static void on_ready_to_show(WebKitWebView* popup, gpointer self);
    static void on_close(WebKitWebView* popup, gpointer self);
    static void on_destroyed(GtkWidget* window, gpointer self);

    std::string title_;
    std::vector<WebKitWebView*> served_;
    std::vector<GtkWidget*> windows_;  // pop-up windows still open
};

}  // namespace quorvel::gtk
