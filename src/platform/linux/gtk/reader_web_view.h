#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/built_in_config.h"
#include "app/reader_page_retry.h"
#include "app/window.h"
#include "platform/linux/extra_ca_trust.h"
#include "platform/linux/gtk/glib_retry_timer.h"
#include "platform/linux/gtk/gobject_ptr.h"
#include "platform/linux/gtk/heap_release_when_hidden.h"
#include "platform/linux/gtk/local_scheme.h"
#include "platform/linux/gtk/network_change_watcher.h"
#include "platform/linux/gtk/page_window_opener.h"
#include "platform/linux/gtk/reader_navigation_guard.h"

namespace quorvel::gtk {

using WindowEventSink = std::function<void(Window&, WindowEvent&)>;

// The Reader window: a GTK window holding a WebKit web view. Created hidden;
// the page starts loading at once. It reports its page loads and the
// system's network changes, opens the windows its page asks for, keeps its
// page on the reader page (navigations, downloads) and runs bridge scripts
// only in a document of the reader page's origin. Main thread only.
class ReaderWebView final : public Window {
public:
    static std::expected<std::unique_ptr<ReaderWebView>, Error> create(const WindowDefinition& definition,
                                                                       std::string_view extra_ca_pem,
                                                                       WindowEventSink events);
    ReaderWebView(const ReaderWebView&) = delete;
    ReaderWebView& operator=(const ReaderWebView&) = delete;
    ~ReaderWebView() override;

    std::string_view label() const override { return label_; }
    Outcome show() override;
    Outcome unminimize() override;
    Outcome focus() override;
    Outcome hide() override;
    bool is_visible() const override;
    Outcome evaluate_script(std::string_view script) override;
    Outcome load_fallback_page() override;
    Outcome load_reader_page() override;
    bool showing_fallback_page() const override { return fallback_shown_; }

    // The activation token the next focus() presents the window with (a
    // second start's, or a tray host's); empty: none. Main thread.
    void offer_activation_token(std::string token) { activation_token_ = std::move(token); }
    ReaderPageRetry* page_retry() override { return &retry_; }

    GtkWindow* native_window() const { return window_; }

    // Called each time a load of the main frame has ended, loaded or
    // failed, with no retry of it pending.
    void on_load_ended(std::function<void()> callback) { load_ended_ = std::move(callback); }

private:
    Outcome bring_forward_on_wayland(GdkWindow* gdk_window);
    ReaderWebView(const WindowDefinition& definition, ExtraCaTrust trust, WindowEventSink events);

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer self);
    static gboolean on_tls_errors(WebKitWebView*, gchar* uri, GTlsCertificate*, GTlsCertificateFlags,
                                  gpointer self);
    static gboolean retry_after_tls_exception(gpointer self);
    bool retry_cancelled_handshake(const char* uri, const GError* error);
    void report(WindowEventKind kind);
    void reader_load_finished();
    void show_now();
    static gboolean on_first_show_waited_long(gpointer self);

    std::string label_;
    std::string reader_uri_;
    ExtraCaTrust trust_;
    WindowEventSink events_;
    std::function<void()> load_ended_;
    LocalContentServer local_content_;  // outlives context_
    GObjectPtr<WebKitWebContext> context_;
    ReaderNavigationGuard navigation_guard_;  // let go of before the view goes
    GtkWindow* window_ = nullptr;  // owned by GTK's toplevel list; destroyed in the destructor
    WebKitWebView* view_ = nullptr;
    bool fallback_shown_ = false;  // the fallback page stands in for the reader page
    std::string activation_token_;
    bool shown_before_ = false;  // the window was visible when show() was last called
    bool loading_reader_ = true;   // the last load asked for is the reader page's
    bool load_failed_ = false;     // the load under way has failed
    GlibRetryTimer retry_timer_;
    ReaderPageRetry retry_;        // after the timer, which it uses
    PageWindowOpener page_windows_;
    NetworkChangeWatcher network_;
    std::string tls_retry_uri_;  // accepted through the extra CA; loaded again
    unsigned tls_retry_source_ = 0;
    int cancelled_handshake_retries_ = 0;
    // Mapped while the web process is still starting, the window makes that
    // process wait half a second for this one (in about half of all starts
    // on a busy machine), before the first request or before the first
    // paint. A show asked for before the first load has its answer (or has
    // failed) waits for it, at most first_show_wait_ms, and counts as done
    // meanwhile.
    bool first_load_answered_ = false;
    bool show_waiting_ = false;
    bool focus_waiting_ = false;
    unsigned first_show_timer_ = 0;
    HeapReleaseWhenHidden heap_release_{std::chrono::seconds(10)};
};

}  // namespace quorvel::gtk
