#include "platform/linux/reader_web_view.h"

#include <gdk/gdkx.h>

#include "platform/linux/web_view_settings.h"

namespace quorvel::gtk {

std::expected<std::unique_ptr<ReaderWebView>, Error> ReaderWebView::create(const WindowDefinition& definition,
                                                                           std::string_view extra_ca_pem,
                                                                           WindowEventSink events) {
    auto trust = ExtraCaTrust::from_pem(extra_ca_pem);
    if (!trust) return std::unexpected(trust.error());
    std::unique_ptr<ReaderWebView> view(new ReaderWebView(definition, *std::move(trust), std::move(events)));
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
      context_(webkit_web_context_new()) {
    local_content_.register_on(context_.get());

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
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));

    g_signal_connect(window_, "delete-event", G_CALLBACK(&ReaderWebView::on_delete), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&ReaderWebView::on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(&ReaderWebView::on_load_failed), this);
    g_signal_connect(view_, "load-failed-with-tls-errors", G_CALLBACK(&ReaderWebView::on_tls_errors), this);
}

ReaderWebView::~ReaderWebView() {
    if (window_ != nullptr) {
        g_signal_handlers_disconnect_by_data(view_, this);
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
}

Outcome ReaderWebView::show() {
    gtk_widget_show(GTK_WIDGET(window_));
    return {};
}

Outcome ReaderWebView::unminimize() {
    gtk_window_deiconify(window_);
    return {};
}

Outcome ReaderWebView::focus() {
    if (!gtk_widget_get_visible(GTK_WIDGET(window_))) return fail("cannot focus a hidden window");
    // Window managers that prevent focus stealing want a real timestamp.
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
    const guint32 timestamp =
        gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window) ? gdk_x11_get_server_time(gdk_window) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(window_, timestamp);
    return {};
}

Outcome ReaderWebView::hide() {
    gtk_widget_hide(GTK_WIDGET(window_));
    return {};
}

bool ReaderWebView::is_visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }

Outcome ReaderWebView::evaluate_script(std::string_view script) {
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return {};
}

Outcome ReaderWebView::load_fallback_page() {
    webkit_web_view_load_uri(view_, fallback_page_uri);
    return {};
}

Outcome ReaderWebView::load_reader_page() {
    webkit_web_view_load_uri(view_, reader_uri_.c_str());
    return {};
}

gboolean ReaderWebView::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto& window = *static_cast<ReaderWebView*>(self);
    WindowEvent event(WindowEventKind::close_requested);
    if (window.events_) window.events_(window, event);
    return event.close_vetoed() ? TRUE : FALSE;
}

void ReaderWebView::on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer self) {
    if (load_event != WEBKIT_LOAD_COMMITTED) return;
    // Decided on commit: a failed load is followed by a load-finished for the
    // address that is still shown, which says nothing about what is shown.
    const char* uri = webkit_web_view_get_uri(view);
    static_cast<ReaderWebView*>(self)->fallback_committed_ =
        uri != nullptr && g_str_has_prefix(uri, local_scheme) && uri[std::char_traits<char>::length(local_scheme)] == ':';
}

gboolean ReaderWebView::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
    // A load replaced by another one, or turned into a download, is not a
    // failure to reach the page.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return FALSE;
    auto& window = *static_cast<ReaderWebView*>(self);
    if (uri != nullptr && g_str_has_prefix(uri, fallback_page_uri)) return FALSE;
    WindowEvent event(WindowEventKind::page_load_failed);
    if (window.events_) window.events_(window, event);
    // Our handler puts the fallback page up (or keeps it); never show the
    // engine's own error page instead.
    return TRUE;
}

gboolean ReaderWebView::on_tls_errors(WebKitWebView* view, gchar* uri, GTlsCertificate* certificate,
                                      GTlsCertificateFlags, gpointer self) {
    auto& window = *static_cast<ReaderWebView*>(self);
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (parsed == nullptr) return FALSE;
    const std::string host = g_uri_get_host(parsed) != nullptr ? g_uri_get_host(parsed) : "";
    g_uri_unref(parsed);
    if (!window.trust_.accepts(certificate, host.c_str())) return FALSE;  // load-failed follows
    webkit_web_context_allow_tls_certificate_for_host(window.context_.get(), certificate, host.c_str());
    webkit_web_view_load_uri(view, uri);
    return TRUE;
}

}  // namespace quorvel::gtk
