#include "platform/linux/gtk/status_icon_tray.h"

#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/linux/gtk/gobject_ptr.h"

namespace quorvel::gtk {
namespace {

// Where a menu's choices go; filled in when the menu is given to an icon.
struct ChoiceSlot {
    TrayMenuHandler handler;
};

// The widget behind every entry this facility makes. Holds its own
// reference, so an entry dropped before it reaches a menu is freed.
class NativeEntry {
public:
    NativeEntry(GtkWidget* widget, std::string id)
        : widget_(GTK_WIDGET(g_object_ref_sink(widget))), id_(std::move(id)) {
        gtk_widget_show(widget_.get());
    }
    virtual ~NativeEntry() = default;
    GtkWidget* widget() const { return widget_.get(); }
    const std::string& id() const { return id_; }  // empty for a separator

private:
    GObjectPtr<GtkWidget> widget_;
    std::string id_;
};

class PlainEntry final : public TrayMenuEntry, public NativeEntry {
public:
    using NativeEntry::NativeEntry;

    Outcome set_label(std::string_view label) override {
        if (!GTK_IS_MENU_ITEM(widget()) || GTK_IS_SEPARATOR_MENU_ITEM(widget()))
            return fail("tray: a separator has no label");
        gtk_menu_item_set_label(GTK_MENU_ITEM(widget()), std::string(label).c_str());
        return {};
    }
};

struct Activation {
    std::shared_ptr<ChoiceSlot> slot;
    std::string id;
};

void on_activate(GtkMenuItem* item, gpointer data);

gpointer activate_handler() { return reinterpret_cast<gpointer>(&on_activate); }

// gtk_check_menu_item_set_active works by emitting "activate", so our own
// handler is held off while the mark changes.
void set_mark_quietly(GtkCheckMenuItem* item, bool checked) {
    g_signal_handlers_block_matched(item, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, activate_handler(), nullptr);
    gtk_check_menu_item_set_active(item, checked ? TRUE : FALSE);
    g_signal_handlers_unblock_matched(item, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, activate_handler(), nullptr);
}

void on_activate(GtkMenuItem* item, gpointer data) {
    // GTK has already flipped a check item's mark; put it back so the mark
    // shows only what the handler sets from the state it reads back.
    if (GTK_IS_CHECK_MENU_ITEM(item)) {
        GtkCheckMenuItem* check = GTK_CHECK_MENU_ITEM(item);
        set_mark_quietly(check, !gtk_check_menu_item_get_active(check));
    }
    const auto& activation = *static_cast<const Activation*>(data);
    const std::shared_ptr<ChoiceSlot> slot = activation.slot;
    if (slot->handler) slot->handler(activation.id);
}

class CheckEntry final : public TrayCheckItem, public NativeEntry {
public:
    CheckEntry(std::string_view id, std::string_view label, bool checked)
        : NativeEntry(gtk_check_menu_item_new_with_label(std::string(label).c_str()), std::string(id)) {
        set_mark_quietly(GTK_CHECK_MENU_ITEM(widget()), checked);
    }
    Outcome set_checked(bool checked) override {
        set_mark_quietly(GTK_CHECK_MENU_ITEM(widget()), checked);
        return {};
    }
};

class NativeMenu final : public TrayMenu {
public:
    explicit NativeMenu(std::vector<std::shared_ptr<TrayMenuEntry>> entries)
        : menu_(GTK_WIDGET(g_object_ref_sink(gtk_menu_new()))), entries_(std::move(entries)) {
        for (const auto& entry : entries_) {
            const auto* native = dynamic_cast<const NativeEntry*>(entry.get());
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), native->widget());
            if (native->id().empty()) continue;
            g_signal_connect_data(native->widget(), "activate", G_CALLBACK(on_activate),
                                  new Activation{slot_, native->id()},
                                  [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
                                  GConnectFlags{});
        }
    }
    // The menu lives in a popup window of its own, which only destroying
    // the menu takes down.
    ~NativeMenu() override { gtk_widget_destroy(menu_.get()); }
    NativeMenu(const NativeMenu&) = delete;
    NativeMenu& operator=(const NativeMenu&) = delete;

    GtkMenu* menu() const { return GTK_MENU(menu_.get()); }
    ChoiceSlot& slot() const { return *slot_; }

private:
    GObjectPtr<GtkWidget> menu_;
    std::vector<std::shared_ptr<TrayMenuEntry>> entries_;
    std::shared_ptr<ChoiceSlot> slot_ = std::make_shared<ChoiceSlot>();
};

// The icon in every size that was loaded. Pixbufs are never changed once
// made, so sharing them is as good as a copy.
class NativeImage final : public TrayImage {
public:
    explicit NativeImage(std::vector<GObjectPtr<GdkPixbuf>> sizes) : sizes_(std::move(sizes)) {}

    // The smallest that fills `size` pixels, else the largest.
    GdkPixbuf* best_for(int size) const {
        GdkPixbuf* best = nullptr;
        int best_side = 0;
        for (const auto& pixbuf : sizes_) {
            const int side = std::max(gdk_pixbuf_get_width(pixbuf.get()), gdk_pixbuf_get_height(pixbuf.get()));
            const bool fills = side >= size;
            const bool best_fills = best_side >= size;
            if (best == nullptr || (fills && (!best_fills || side < best_side)) ||
                (!fills && !best_fills && side > best_side)) {
                best = pixbuf.get();
                best_side = side;
            }
        }
        return best;
    }

private:
    std::vector<GObjectPtr<GdkPixbuf>> sizes_;
};

std::optional<TrayMouseButton> button_of(guint button) {
    switch (button) {
        case GDK_BUTTON_PRIMARY: return TrayMouseButton::left;
        case GDK_BUTTON_MIDDLE: return TrayMouseButton::middle;
        case GDK_BUTTON_SECONDARY: return TrayMouseButton::right;
        default: return std::nullopt;
    }
}

}  // namespace

StatusIconTray::StatusIconTray() = default;

std::expected<std::shared_ptr<TrayMenuEntry>, Error> StatusIconTray::create_item(std::string_view id,
                                                                                 std::string_view label) {
    // "with_label": the text is shown as it is, with no mnemonic.
    return std::make_shared<PlainEntry>(gtk_menu_item_new_with_label(std::string(label).c_str()), std::string(id));
}

std::expected<std::shared_ptr<TrayCheckItem>, Error> StatusIconTray::create_check_item(std::string_view id,
                                                                                       std::string_view label,
                                                                                       bool checked) {
    return std::make_shared<CheckEntry>(id, label, checked);
}

std::expected<std::shared_ptr<TrayMenuEntry>, Error> StatusIconTray::create_separator() {
    return std::make_shared<PlainEntry>(gtk_separator_menu_item_new(), std::string());
}

std::expected<std::shared_ptr<TrayMenu>, Error> StatusIconTray::create_menu(
    std::vector<std::shared_ptr<TrayMenuEntry>> entries) {
    for (const auto& entry : entries) {
        const auto* native = dynamic_cast<const NativeEntry*>(entry.get());
        if (native == nullptr) return fail("tray: a menu entry that this tray did not make");
        if (gtk_widget_get_parent(native->widget()) != nullptr) return fail("tray: a menu entry is already in a menu");
    }
    return std::make_shared<NativeMenu>(std::move(entries));
}

std::shared_ptr<const TrayImage> StatusIconTray::default_window_icon() {
    // A copy of the list; the pixbufs in it are borrowed.
    GList* list = gtk_window_get_default_icon_list();
    std::vector<GObjectPtr<GdkPixbuf>> sizes;
    for (GList* node = list; node != nullptr; node = node->next) {
        sizes.emplace_back(GDK_PIXBUF(g_object_ref(node->data)));
    }
    g_list_free(list);
    if (sizes.empty()) return nullptr;
    return std::make_shared<NativeImage>(std::move(sizes));
}

// GtkStatusIcon is deprecated since GTK 3.14 but is GTK 3's only way into
// the XEmbed notification area. Its deprecation warnings stay in this part
// of this file; it goes when the tray moves to StatusNotifierItem.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// Every GtkStatusIcon docks one window in the notification area as it is
// made. Hidden, renamed or shown again, it takes that window back and docks
// another, which the host then maps while GDK still counts the first: a
// Gdk-CRITICAL about toplevel update freezes. So an icon is made once it is
// to be seen, named without taking its window back, and dropped when it is
// to be hidden; showing it again makes a new one.
struct StatusIconTray::ShownIcon {
    GObjectPtr<GtkStatusIcon> icon;
    std::string name;
    std::string tooltip;
    std::shared_ptr<NativeMenu> menu;
    std::shared_ptr<const NativeImage> image;
    TrayIconHandler on_icon_event;
    bool menu_on_left_click = false;
    std::shared_ptr<std::function<void()>> menu_opening;

    ~ShownIcon() { hide(); }

    void show() {
        if (icon) return;
        icon.reset(gtk_status_icon_new());
        if (!icon) return;
        GtkStatusIcon* made = icon.get();
        name_window(made);
        if (const char* title = g_get_application_name()) gtk_status_icon_set_title(made, title);
        gtk_status_icon_set_tooltip_text(made, tooltip.c_str());
        gtk_status_icon_set_from_pixbuf(made, image->best_for(gtk_status_icon_get_size(made)));
        g_signal_connect(made, "button-press-event", G_CALLBACK(on_press), this);
        g_signal_connect(made, "button-release-event", G_CALLBACK(on_release), this);
        g_signal_connect(made, "popup-menu", G_CALLBACK(on_popup_menu), this);
        g_signal_connect(made, "size-changed", G_CALLBACK(on_size_changed), this);
    }

    void hide() {
        if (!icon) return;
        g_signal_handlers_disconnect_by_data(icon.get(), this);
        gtk_status_icon_set_visible(icon.get(), FALSE);
        icon.reset();
    }

    // The name becomes the embedded window's WM_CLASS instance name, written
    // straight onto the docked window: gtk_status_icon_set_name would dock
    // it anew.
    void name_window(GtkStatusIcon* made) const {
        GdkDisplay* display = gdk_display_get_default();
        const guint32 window = gtk_status_icon_get_x11_window_id(made);
        if (!GDK_IS_X11_DISPLAY(display) || window == 0) return;
        // Both halves, as gtk_status_icon_set_name writes them.
        std::string text = name;
        XClassHint hint;
        hint.res_name = text.data();
        hint.res_class = text.data();
        XSetClassHint(gdk_x11_display_get_xdisplay(display), window, &hint);
    }

    void report(TrayIconEvent::Kind kind, TrayMouseButton button, TrayButtonState state) const {
        if (on_icon_event) on_icon_event(TrayIconEvent{kind, button, state});
    }

    void popup_at_pointer(const GdkEvent* event) const {
        if (*menu_opening) (*menu_opening)();
        gtk_menu_popup_at_pointer(menu->menu(), event);
    }

    static gboolean on_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
        const auto& shown = *static_cast<const ShownIcon*>(data);
        const auto button = button_of(event->button);
        if (!button) return TRUE;
        if (event->type == GDK_BUTTON_PRESS) {
            shown.report(TrayIconEvent::Kind::click, *button, TrayButtonState::down);
        } else if (event->type == GDK_2BUTTON_PRESS) {
            shown.report(TrayIconEvent::Kind::double_click, *button, TrayButtonState::down);
        }
        // Handled: GtkStatusIcon would otherwise open the menu on the press.
        return TRUE;
    }

    static gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
        const auto& shown = *static_cast<const ShownIcon*>(data);
        const auto button = button_of(event->button);
        if (!button) return TRUE;
        shown.report(TrayIconEvent::Kind::click, *button, TrayButtonState::up);
        if (*button == TrayMouseButton::right || (*button == TrayMouseButton::left && shown.menu_on_left_click)) {
            shown.popup_at_pointer(reinterpret_cast<const GdkEvent*>(event));
        }
        return TRUE;
    }

    // The keyboard's menu key on a focused icon.
    static void on_popup_menu(GtkStatusIcon*, guint, guint, gpointer data) {
        const auto& shown = *static_cast<const ShownIcon*>(data);
        shown.popup_at_pointer(nullptr);
    }

    static gboolean on_size_changed(GtkStatusIcon* icon, gint size, gpointer data) {
        const auto& shown = *static_cast<const ShownIcon*>(data);
        gtk_status_icon_set_from_pixbuf(icon, shown.image->best_for(size));
        return TRUE;
    }
};

Outcome StatusIconTray::create_tray_icon(TrayIconOptions options) { return create_icon(std::move(options), true); }

Outcome StatusIconTray::create_hidden_tray_icon(TrayIconOptions options) {
    return create_icon(std::move(options), false);
}

Outcome StatusIconTray::create_icon(TrayIconOptions options, bool visible) {
    auto menu = std::dynamic_pointer_cast<NativeMenu>(options.menu);
    if (!menu) return fail("tray: a menu that this tray did not make");
    if (menu->slot().handler) return fail("tray: the menu already belongs to an icon");
    auto image = std::dynamic_pointer_cast<const NativeImage>(options.image);
    if (!image) return fail("tray: an image that this tray did not make");

    auto shown = std::make_unique<ShownIcon>();
    shown->name = options.id;
    shown->tooltip = options.tooltip;
    shown->menu = std::move(menu);
    shown->image = std::move(image);
    shown->on_icon_event = std::move(options.on_icon_event);
    shown->menu_on_left_click = options.menu_on_left_click;
    shown->menu_opening = menu_opening_;
    if (visible) {
        shown->show();
        if (!shown->icon) return fail("tray: cannot create the status icon");
    }
    shown->menu->slot().handler = std::move(options.on_menu_event);
    icons_.push_back(std::move(shown));
    return {};
}

void StatusIconTray::set_visible(bool visible) {
    for (const auto& shown : icons_) {
        if (visible) {
            shown->show();
        } else {
            shown->hide();
        }
    }
}

void StatusIconTray::popup_menu() {
    if (icons_.empty()) return;
    // Asked over D-Bus there is no input event to anchor the menu to, which
    // gtk_menu_popup_at_pointer needs to take its grab.
    if (*menu_opening_) (*menu_opening_)();
    gtk_menu_popup(icons_.front()->menu->menu(), nullptr, nullptr, nullptr, nullptr, 0, gtk_get_current_event_time());
}

void StatusIconTray::on_menu_opening(std::function<void()> opening) { *menu_opening_ = std::move(opening); }

StatusIconTray::~StatusIconTray() = default;

#pragma GCC diagnostic pop

}  // namespace quorvel::gtk
