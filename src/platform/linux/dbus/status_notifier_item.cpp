#include "platform/linux/dbus/status_notifier_item.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <map>
#include <utility>

namespace quorvel::gtk {
namespace {

constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";

constexpr const char* item_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <method name="ProvideXdgActivationToken"><arg name="token" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

struct VariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct NodeInfoUnref {
    void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};

// The icon as the protocol wants it: ARGB32 in network byte order, one
// picture per size.
VariantPtr icon_pixmaps(const std::vector<GObjectPtr<GdkPixbuf>>& sizes) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (const auto& pixbuf : sizes) {
        const int width = gdk_pixbuf_get_width(pixbuf.get());
        const int height = gdk_pixbuf_get_height(pixbuf.get());
        const int channels = gdk_pixbuf_get_n_channels(pixbuf.get());
        const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
        const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf.get());
        const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
        std::vector<guchar> argb;
        argb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
        for (int y = 0; y < height; ++y) {
            const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
            for (int x = 0; x < width; ++x) {
                const guchar* pixel = row + static_cast<std::ptrdiff_t>(x) * channels;
                argb.insert(argb.end(), {alpha ? pixel[3] : guchar{255}, pixel[0], pixel[1], pixel[2]});
            }
        }
        g_variant_builder_add(&builder, "(ii@ay)", width, height,
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
    }
    return VariantPtr(g_variant_ref_sink(g_variant_builder_end(&builder)));
}

// dbusmenu labels take "_" as the mark of an access key; ours are plain text.
std::string plain_label(std::string_view label) {
    std::string out;
    for (char c : label) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

}  // namespace

struct StatusNotifierItem::State {
    Options options;
    GObjectPtr<GDBusConnection> bus;
    std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> node;
    VariantPtr pixmaps;
    std::string bus_name;
    guint registration = 0;
    guint own_id = 0;
    guint watch_id = 0;
    GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
    GObjectPtr<DbusmenuServer> menu_server;
    std::map<std::string, DbusmenuMenuitem*, std::less<>> items;  // owned by the menu's root
    std::string activation_token;  // from the host, for the next Activate

    ~State() {
        g_cancellable_cancel(cancellable.get());
        if (watch_id != 0) g_bus_unwatch_name(watch_id);
        if (own_id != 0) g_bus_unown_name(own_id);
        if (registration != 0) g_dbus_connection_unregister_object(bus.get(), registration);
    }

    void watched(bool yes) const {
        if (options.on_watched) options.on_watched(yes);
    }

    void report(TrayMouseButton button) const {
        if (!options.on_icon_event) return;
        options.on_icon_event(TrayIconEvent{TrayIconEvent::Kind::click, button, TrayButtonState::down});
        options.on_icon_event(TrayIconEvent{TrayIconEvent::Kind::click, button, TrayButtonState::up});
    }

    GVariant* property(std::string_view name) const {
        if (name == "Category") return g_variant_new_string("ApplicationStatus");
        if (name == "Id") return g_variant_new_string(options.id.c_str());
        if (name == "Title") return g_variant_new_string(options.title.c_str());
        if (name == "Status") return g_variant_new_string("Active");
        if (name == "WindowId") return g_variant_new_int32(0);
        if (name == "IconPixmap") return g_variant_ref(pixmaps.get());
        if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
            return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
        }
        if (name == "ToolTip") {
            return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                                 options.tooltip.c_str(), "");
        }
        if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (name == "Menu") return g_variant_new_object_path(menu_path);
        // IconThemePath, IconName, OverlayIconName, AttentionIconName, AttentionMovieName
        return g_variant_new_string("");
    }

    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto& state = *static_cast<State*>(data);
        const std::string_view name = method;
        if (name == "ProvideXdgActivationToken") {
            // KDE's host sends it just before Activate: the window that click
            // shows is activated with it.
            const gchar* token = nullptr;
            g_variant_get(parameters, "(&s)", &token);
            state.activation_token = token;
        }
        // Answered first: a handler may take a while (the window is shown).
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (name == "Activate") {
            const std::string token = std::exchange(state.activation_token, {});
            if (!token.empty() && state.options.on_activation_token) state.options.on_activation_token(token);
            state.report(TrayMouseButton::left);
            if (!token.empty() && state.options.on_activation_token) state.options.on_activation_token({});
        } else if (name == "SecondaryActivate") {
            state.report(TrayMouseButton::middle);
        } else if (name == "ContextMenu") {
            state.report(TrayMouseButton::right);
            if (state.options.on_context_menu) state.options.on_context_menu();
        }
    }

    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                     GError**, gpointer data) {
        return static_cast<const State*>(data)->property(name);
    }

    static void on_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
        const auto& state = *static_cast<const State*>(data);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quorvel-id"));
        if (id != nullptr && state.options.on_menu_event) state.options.on_menu_event(id);
    }

    static gboolean on_about_to_show(DbusmenuMenuitem*, gpointer data) {
        const auto& state = *static_cast<const State*>(data);
        if (state.options.on_menu_opening) state.options.on_menu_opening();
        return FALSE;  // the menu stays as it is
    }

    static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
        GError* raw_error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error);
        GErrorPtr error(raw_error);
        if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;  // we are gone
        if (reply != nullptr) g_variant_unref(reply);
        static_cast<const State*>(data)->watched(reply != nullptr);
    }

    static void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
        auto& state = *static_cast<State*>(data);
        g_dbus_connection_call(bus, watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", state.bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                               state.cancellable.get(), &on_registered, &state);
    }

    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
        static_cast<const State*>(data)->watched(false);
    }

    static void on_name_acquired(GDBusConnection* bus, const gchar*, gpointer data) {
        auto& state = *static_cast<State*>(data);
        if (state.watch_id != 0) return;
        state.watch_id = g_bus_watch_name_on_connection(bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                        &on_watcher_appeared, &on_watcher_vanished, &state, nullptr);
    }

    static void on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
        static_cast<const State*>(data)->watched(false);
    }

    void build_menu() {
        menu_server.reset(dbusmenu_server_new(menu_path));
        DbusmenuMenuitem* root = dbusmenu_menuitem_new();
        g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW, G_CALLBACK(&on_about_to_show), this);
        for (const StatusNotifierMenuEntry& entry : options.menu) {
            DbusmenuMenuitem* item = dbusmenu_menuitem_new();
            if (entry.kind == StatusNotifierMenuEntry::Kind::separator) {
                dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
            } else {
                dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, plain_label(entry.label).c_str());
                if (entry.kind == StatusNotifierMenuEntry::Kind::check) {
                    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                                   DBUSMENU_MENUITEM_TOGGLE_CHECK);
                    dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                                       entry.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                                     : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
                }
                g_object_set_data_full(G_OBJECT(item), "quorvel-id", g_strdup(entry.id.c_str()), g_free);
                g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&on_item_activated), this);
                items[entry.id] = item;
            }
            dbusmenu_menuitem_child_append(root, item);
            g_object_unref(item);  // the root holds it
        }
        dbusmenu_server_set_root(menu_server.get(), root);
        g_object_unref(root);  // the server holds it
    }
};

std::expected<std::unique_ptr<StatusNotifierItem>, Error> StatusNotifierItem::start(Options options) {
    auto state = std::make_unique<State>();
    state->options = std::move(options);
    GError* raw_error = nullptr;
    state->bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    GErrorPtr error(raw_error);
    if (!state->bus) return fail(std::string("tray: no session bus: ") + (error ? error->message : "unknown"));

    state->node.reset(g_dbus_node_info_new_for_xml(item_xml, nullptr));
    state->pixmaps = icon_pixmaps(state->options.icon_sizes);
    static const GDBusInterfaceVTable vtable = {&State::on_method, &State::on_get_property, nullptr, {}};
    state->registration = g_dbus_connection_register_object(state->bus.get(), item_path,
                                                            g_dbus_node_info_lookup_interface(state->node.get(), item_interface),
                                                            &vtable, state.get(), nullptr, &raw_error);
    error.reset(raw_error);
    if (state->registration == 0) {
        return fail(std::string("tray: cannot export the item: ") + (error ? error->message : "unknown"));
    }
    state->build_menu();

    // The name the watcher and hosts know us by.
    state->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    state->own_id = g_bus_own_name_on_connection(state->bus.get(), state->bus_name.c_str(),
                                                 G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, &State::on_name_acquired,
                                                 &State::on_name_lost, state.get(), nullptr);
    return std::unique_ptr<StatusNotifierItem>(new StatusNotifierItem(std::move(state)));
}

StatusNotifierItem::StatusNotifierItem(std::unique_ptr<State> state) : state_(std::move(state)) {}

StatusNotifierItem::~StatusNotifierItem() = default;

Outcome StatusNotifierItem::set_label(std::string_view id, std::string_view label) {
    const auto found = state_->items.find(id);
    if (found == state_->items.end()) return fail("tray: no menu entry " + std::string(id));
    dbusmenu_menuitem_property_set(found->second, DBUSMENU_MENUITEM_PROP_LABEL, plain_label(label).c_str());
    return {};
}

Outcome StatusNotifierItem::set_checked(std::string_view id, bool checked) {
    const auto found = state_->items.find(id);
    if (found == state_->items.end()) return fail("tray: no menu entry " + std::string(id));
    dbusmenu_menuitem_property_set_int(found->second, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                       checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                               : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
    return {};
}

}  // namespace quorvel::gtk
