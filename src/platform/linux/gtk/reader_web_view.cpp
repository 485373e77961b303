#include "platform/linux/gtk/reader_web_view.h"

#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>

#include <utility>

#include "app/navigation_policy.h"
#include "platform/linux/gtk/web_view_settings.h"
#include "platform/linux/wayland/xdg_activation.h"

namespace quorvel::gtk {
namespace {

// A window asked for is never held back longer than this, however slowly
// the page answers.
constexpr guint first_show_wait_ms = 1000;

}  // namespace

std::expected<std::unique_ptr<ReaderWebView>, Error> ReaderWebView::create(const WindowDefinition& definition,
                                                                           std::string_view extra_ca_pem,
                                                                           WindowEventSink events) {
    auto trust = ExtraCaTrust::from_pem(extra_ca_pem);
    if (!trust) return std::unexpected(trust.error());
    std::unique_ptr<ReaderWebView> view;
    {
        const UnusedRendererOff renderer_off;
        view.reset(new ReaderWebView(definition, *std::move(trust), std::move(events)));
    }
    if (view->view_ == nullptr) return fail("the web view could not be created");
    // Loads at once, also while the window stays hidden.
    webkit_web_view_load_uri(view->view_, view->reader_uri_.c_str());
    return view;
}

ReaderWebView::ReaderWebView(const WindowDefinition& definition, ExtraCaTrust trust, WindowEventSink events)
    : label_(definition.label),
      reader_uri_(definition.url.text),
      trust_(std::move(trust)),
      events_(std::move(events)),
      context_(webkit_web_context_new()),
      navigation_guard_(definition.url.text, std::string(local_scheme) + ":"),
      retry_(*this, retry_timer_, definition.page_retry),
      page_windows_(definition.title),
      network_([this] { report(WindowEventKind::network_changed); }) {
    // Only the fallback page, shown in this view, is the program's own use
    // of its content.
    local_content_.register_on(context_.get(),
                               [this](WebKitWebView* view) { return view == view_ && fallback_shown_; });

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, definition.title.c_str());
    gtk_window_set_default_size(window_, definition.size.width, definition.size.height);
    GdkGeometry limits{};
    limits.min_width = definition.min_size.width;
    limits.min_height = definition.min_size.height;
    unsigned hints = GDK_HINT_MIN_SIZE;
    if (definition.max_size) {
        limits.max_width = definition.max_size->width;
        limits.max_height = definition.max_size->height;
        hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(window_, nullptr, &limits, static_cast<GdkWindowHints>(hints));
    gtk_window_set_resizable(window_, definition.resizable);
    gtk_window_set_decorated(window_, definition.decorations);
    gtk_window_set_deletable(window_, definition.closable);
    gtk_window_set_accept_focus(window_, definition.focus);
    gtk_window_set_position(window_, definition.centered ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);

    view_ = create_reader_web_view(context_.get());
    page_windows_.serve(view_);
    navigation_guard_.guard(view_, context_.get());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));

    // Realised now, so the window exists on the display from the start,
    // unmapped, and showing it later is quick.
    gtk_widget_realize(GTK_WIDGET(window_));

    g_signal_connect(window_, "delete-event", G_CALLBACK(&ReaderWebView::on_delete), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&ReaderWebView::on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(&ReaderWebView::on_load_failed), this);
    g_signal_connect(view_, "load-failed-with-tls-errors", G_CALLBACK(&ReaderWebView::on_tls_errors), this);
}

ReaderWebView::~ReaderWebView() {
    if (tls_retry_source_ != 0) g_source_remove(tls_retry_source_);
    if (first_show_timer_ != 0) g_source_remove(first_show_timer_);
    page_windows_.close_all();
    navigation_guard_.stop();
    if (window_ != nullptr) {
        g_signal_handlers_disconnect_by_data(view_, this);
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
}

Outcome ReaderWebView::show() {
    shown_before_ = gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE;
    heap_release_.window_shown();
    if (first_load_answered_) {
        gtk_widget_show(GTK_WIDGET(window_));
    } else if (!show_waiting_) {
        show_waiting_ = true;
        first_show_timer_ = g_timeout_add(first_show_wait_ms, &ReaderWebView::on_first_show_waited_long, this);
    }
    return {};
}

void ReaderWebView::show_now() {
    if (first_show_timer_ != 0) g_source_remove(std::exchange(first_show_timer_, 0));
    if (!std::exchange(show_waiting_, false)) return;
    gtk_widget_show(GTK_WIDGET(window_));
    if (std::exchange(focus_waiting_, false)) (void)focus();
}

gboolean ReaderWebView::on_first_show_waited_long(gpointer self) {
    auto& window = *static_cast<ReaderWebView*>(self);
    window.first_show_timer_ = 0;
    window.first_load_answered_ = true;
    window.show_now();
    return G_SOURCE_REMOVE;
}

Outcome ReaderWebView::unminimize() {
    gtk_window_deiconify(window_);
    return {};
}

Outcome ReaderWebView::focus() {
    if (show_waiting_) {
        focus_waiting_ = true;
        return {};
    }
    if (!gtk_widget_get_visible(GTK_WIDGET(window_))) return fail("cannot focus a hidden window");
    // Window managers that prevent focus stealing want a real timestamp.
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
    const guint32 timestamp =
        gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window) ? gdk_x11_get_server_time(gdk_window) : GDK_CURRENT_TIME;
    if (gdk_window != nullptr && GDK_IS_WAYLAND_WINDOW(gdk_window)) return bring_forward_on_wayland(gdk_window);
    gtk_window_present_with_time(window_, timestamp);
    return {};
}

// A Wayland compositor raises and focuses a window only for a token it
// handed out for the user's action. With one, the window is activated with
// it. Without, a window already open is mapped again: every compositor puts
// a new window in front of the user, on the workspace they are on, which it
// refuses to do for a window that only asks.
Outcome ReaderWebView::bring_forward_on_wayland(GdkWindow* gdk_window) {
    const std::string token = std::exchange(activation_token_, {});
    if (!token.empty()) {
        gtk_window_present(window_);
        auto activated = activate_surface(gdk_wayland_display_get_wl_display(gdk_window_get_display(gdk_window)),
                                          gdk_wayland_window_get_wl_surface(gdk_window), token);
        if (activated) return activated;
    }
    if (shown_before_) {
        gtk_widget_hide(GTK_WIDGET(window_));
        gtk_widget_show(GTK_WIDGET(window_));
        shown_before_ = false;
    }
    gtk_window_present(window_);
    return {};
}

Outcome ReaderWebView::hide() {
    show_waiting_ = focus_waiting_ = false;
    if (first_show_timer_ != 0) g_source_remove(std::exchange(first_show_timer_, 0));
    gtk_widget_hide(GTK_WIDGET(window_));
    heap_release_.window_hidden();
    return {};
}

bool ReaderWebView::is_visible() const { return show_waiting_ || gtk_widget_get_visible(GTK_WIDGET(window_)); }

Outcome ReaderWebView::evaluate_script(std::string_view script) {
    // Dropped, as on a page without the bridge, unless the document is the
    // reader page's: another site may define the bridge object too.
    if (!bridge_may_reach(navigation_guard_.page_address(), reader_uri_)) return {};
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return {};
}

Outcome ReaderWebView::load_fallback_page() {
    auto page = local_content_.page("/");
    if (!page) return std::unexpected(page.error());
    // Shown in place of the reader page, at its address, as an error page
    // would be: retrying is then an ordinary same-site navigation. (Moving
    // from our own scheme to https swaps web processes, and a certificate
    // exception taken during such a swap sometimes cancels the load.)
    const std::string html(page->bytes);
    loading_reader_ = false;
    load_failed_ = false;
    webkit_web_view_load_alternate_html(view_, html.c_str(), reader_uri_.c_str(), reader_uri_.c_str());
    fallback_shown_ = true;
    return {};
}

Outcome ReaderWebView::load_reader_page() {
    // The fallback page stays up, and counts as shown, until the reader
    // page has loaded: a failed try changes nothing on screen.
    loading_reader_ = true;
    load_failed_ = false;
    webkit_web_view_load_uri(view_, reader_uri_.c_str());
    return {};
}

void ReaderWebView::report(WindowEventKind kind) {
    WindowEvent event(kind);
    if (events_) events_(*this, event);
}

void ReaderWebView::reader_load_finished() {
    if (!loading_reader_ || load_failed_) return;
    fallback_shown_ = false;
    report(WindowEventKind::page_loaded);
}

gboolean ReaderWebView::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto& window = *static_cast<ReaderWebView*>(self);
    WindowEvent event(WindowEventKind::close_requested);
    if (window.events_) window.events_(window, event);
    return event.close_vetoed() ? TRUE : FALSE;
}

void ReaderWebView::on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer self) {
    // A load to retry is loaded again only after the failed one has wound
    // down: a load started while it is still finishing is cancelled.
    auto& window = *static_cast<ReaderWebView*>(self);
    if (load_event == WEBKIT_LOAD_STARTED) window.load_failed_ = false;
    if (load_event == WEBKIT_LOAD_COMMITTED && !window.first_load_answered_) {
        window.first_load_answered_ = true;
        window.show_now();
    }
    if (load_event == WEBKIT_LOAD_COMMITTED) window.cancelled_handshake_retries_ = 0;
    if (load_event != WEBKIT_LOAD_FINISHED) return;
    if (window.tls_retry_uri_.empty()) {
        // Started hidden (at login): what loading the page freed goes back too.
        if (!window.is_visible()) window.heap_release_.window_hidden();
        window.reader_load_finished();
        if (window.load_ended_) window.load_ended_();
    } else if (window.tls_retry_source_ == 0) {
        window.tls_retry_source_ = g_idle_add(&ReaderWebView::retry_after_tls_exception, &window);
    }
}

// Workaround: when a server's certificate is not trusted by the system,
// WebKitGTK (seen with 2.50) now and then reports the refused handshake as a
// cancelled operation instead of a TLS error, so the certificate never
// reaches on_tls_errors. It only happens on the extra-CA path (test builds);
// trying the same address again, twice at most, gets the TLS error through.
// Remove once WebKit reports these handshakes reliably.
bool ReaderWebView::retry_cancelled_handshake(const char* uri, const GError* error) {
    if (!trust_.configured() || uri == nullptr || !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
        cancelled_handshake_retries_ >= 2)
        return false;
    ++cancelled_handshake_retries_;
    tls_retry_uri_ = uri;
    return true;
}

gboolean ReaderWebView::retry_after_tls_exception(gpointer self) {
    auto& window = *static_cast<ReaderWebView*>(self);
    window.tls_retry_source_ = 0;
    const std::string retry = std::exchange(window.tls_retry_uri_, {});
    webkit_web_view_load_uri(window.view_, retry.c_str());
    return G_SOURCE_REMOVE;
}

gboolean ReaderWebView::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
    // A load replaced by another one, or turned into a download, is not a
    // failure to reach the page.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return FALSE;
    auto& window = *static_cast<ReaderWebView*>(self);
    if (window.retry_cancelled_handshake(uri, error)) return TRUE;
    if (!window.first_load_answered_) {
        window.first_load_answered_ = true;
        window.show_now();
    }
    window.load_failed_ = true;
    window.report(WindowEventKind::page_load_failed);
    // Our handler puts the fallback page up (or keeps it); never show the
    // engine's own error page instead.
    return TRUE;
}

gboolean ReaderWebView::on_tls_errors(WebKitWebView*, gchar* uri, GTlsCertificate* certificate,
                                      GTlsCertificateFlags, gpointer self) {
    auto& window = *static_cast<ReaderWebView*>(self);
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (parsed == nullptr) return FALSE;
    const std::string host = g_uri_get_host(parsed) != nullptr ? g_uri_get_host(parsed) : "";
    g_uri_unref(parsed);
    if (!window.trust_.accepts(certificate, host.c_str())) return FALSE;  // load-failed follows
    webkit_web_context_allow_tls_certificate_for_host(window.context_.get(), certificate, host.c_str());
    window.tls_retry_uri_ = uri;  // loaded again once this load has finished
    return TRUE;
}

}  // namespace quorvel::gtk
