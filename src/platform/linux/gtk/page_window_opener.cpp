#include "platform/linux/gtk/page_window_opener.h"

#include <algorithm>
#include <utility>

#include "app/page_windows.h"
#include "platform/linux/gtk/desktop_handler.h"

namespace quorvel::gtk {
namespace {

constexpr int default_popup_width = 480;
constexpr int default_popup_height = 640;

}  // namespace

PageWindowOpener::~PageWindowOpener() { close_all(); }

void PageWindowOpener::close_all() {
    for (WebKitWebView* view : std::exchange(served_, {})) g_signal_handlers_disconnect_by_data(view, this);
    for (GtkWidget* window : std::exchange(windows_, {})) {
        g_signal_handlers_disconnect_by_data(window, this);
        gtk_widget_destroy(window);
    }
}

void PageWindowOpener::serve(WebKitWebView* view) {
    served_.push_back(view);
    g_signal_connect(view, "create", G_CALLBACK(&PageWindowOpener::on_create), this);
}

GtkWidget* PageWindowOpener::on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self) {
    auto& opener = *static_cast<PageWindowOpener*>(self);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* address = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    const auto origin = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED
                            ? NewWindowOrigin::link_click
                            : NewWindowOrigin::script;
    switch (decide_new_window(origin, address != nullptr ? address : "")) {
        case NewWindowAction::hand_to_desktop:
            open_with_desktop(address);
            return nullptr;
        case NewWindowAction::refuse:
            return nullptr;
        case NewWindowAction::open_page_window:
            break;
    }
    // Same web process, session and settings as the page: the opener link
    // and the sign-in cookies hold. Its window waits hidden until WebKit
    // knows the size the page asked for.
    auto* popup = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(view));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The program's title; the icon is every window's default one.
    gtk_window_set_title(GTK_WINDOW(window), opener.title_.c_str());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(popup));
    opener.windows_.push_back(window);
    opener.served_.push_back(popup);
    g_signal_connect(window, "destroy", G_CALLBACK(&PageWindowOpener::on_destroyed), self);
    g_signal_connect(popup, "create", G_CALLBACK(&PageWindowOpener::on_create), self);
    g_signal_connect(popup, "ready-to-show", G_CALLBACK(&PageWindowOpener::on_ready_to_show), self);
    g_signal_connect(popup, "close", G_CALLBACK(&PageWindowOpener::on_close), self);
    return GTK_WIDGET(popup);
}

void PageWindowOpener::on_ready_to_show(WebKitWebView* popup, gpointer) {
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(popup));
    if (!gtk_widget_is_toplevel(window)) return;
    GdkRectangle geometry{0, 0, 0, 0};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(popup), &geometry);
    gtk_window_set_default_size(GTK_WINDOW(window), geometry.width > 0 ? geometry.width : default_popup_width,
                                geometry.height > 0 ? geometry.height : default_popup_height);
    gtk_widget_show_all(window);
}

void PageWindowOpener::on_close(WebKitWebView* popup, gpointer) {
    // The window takes the view with it.
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(popup));
    if (gtk_widget_is_toplevel(window)) gtk_widget_destroy(window);
}

void PageWindowOpener::on_destroyed(GtkWidget* window, gpointer self) {
    auto& opener = *static_cast<PageWindowOpener*>(self);
    std::erase(opener.windows_, window);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    if (child != nullptr) std::erase(opener.served_, reinterpret_cast<WebKitWebView*>(child));
}

}  // namespace quorvel::gtk
