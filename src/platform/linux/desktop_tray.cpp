#include "platform/linux/desktop_tray.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <utility>

#include "platform/linux/dbus/status_notifier_item.h"
#include "platform/linux/gtk/gobject_ptr.h"

namespace quorvel::gtk {

// The StatusNotifierItems made so far; check entries reach theirs here.
struct DesktopTray::Items {
    std::vector<std::unique_ptr<StatusNotifierItem>> shown;
};

namespace {

using Kind = StatusNotifierMenuEntry::Kind;

// An entry of both menus.
class DualEntry {
public:
    DualEntry(std::shared_ptr<TrayMenuEntry> xembed, StatusNotifierMenuEntry menu_entry)
        : xembed_(std::move(xembed)), menu_entry_(std::move(menu_entry)) {}
    virtual ~DualEntry() = default;
    const std::shared_ptr<TrayMenuEntry>& xembed() const { return xembed_; }
    const StatusNotifierMenuEntry& menu_entry() const { return menu_entry_; }

protected:
    std::shared_ptr<TrayMenuEntry> xembed_;
    StatusNotifierMenuEntry menu_entry_;
};

class PlainEntry final : public TrayMenuEntry, public DualEntry {
public:
    PlainEntry(std::shared_ptr<TrayMenuEntry> xembed, StatusNotifierMenuEntry menu_entry,
               std::shared_ptr<DesktopTray::Items> items)
        : DualEntry(std::move(xembed), std::move(menu_entry)), items_(std::move(items)) {}

    // Both menus show the same words.
    Outcome set_label(std::string_view label) override {
        auto outcome = xembed_->set_label(label);
        if (!outcome) return outcome;
        menu_entry_.label = std::string(label);
        for (const auto& item : items_->shown) {
            if (auto relabelled = item->set_label(menu_entry_.id, label); !relabelled) return relabelled;
        }
        return {};
    }

private:
    std::shared_ptr<DesktopTray::Items> items_;
};

class CheckEntry final : public TrayCheckItem, public DualEntry {
public:
    CheckEntry(std::shared_ptr<TrayCheckItem> xembed, StatusNotifierMenuEntry menu_entry,
               std::shared_ptr<DesktopTray::Items> items)
        : DualEntry(xembed, std::move(menu_entry)), check_(std::move(xembed)), items_(std::move(items)) {}

    Outcome set_checked(bool checked) override {
        auto outcome = check_->set_checked(checked);
        menu_entry_.checked = checked;
        for (const auto& item : items_->shown) (void)item->set_checked(menu_entry_.id, checked);
        return outcome;
    }

private:
    std::shared_ptr<TrayCheckItem> check_;
    std::shared_ptr<DesktopTray::Items> items_;
};

class DualMenu final : public TrayMenu {
public:
    DualMenu(std::shared_ptr<TrayMenu> xembed, std::vector<std::shared_ptr<TrayMenuEntry>> entries)
        : xembed_(std::move(xembed)), entries_(std::move(entries)) {}
    const std::shared_ptr<TrayMenu>& xembed() const { return xembed_; }

    // As the entries stand now, check marks included.
    std::vector<StatusNotifierMenuEntry> menu_entries() const {
        std::vector<StatusNotifierMenuEntry> entries;
        for (const auto& entry : entries_) entries.push_back(dynamic_cast<const DualEntry&>(*entry).menu_entry());
        return entries;
    }

private:
    std::shared_ptr<TrayMenu> xembed_;
    std::vector<std::shared_ptr<TrayMenuEntry>> entries_;
};

class DualImage final : public TrayImage {
public:
    DualImage(std::shared_ptr<const TrayImage> xembed, std::vector<GObjectPtr<GdkPixbuf>> sizes)
        : xembed_(std::move(xembed)), sizes_(std::move(sizes)) {}
    const std::shared_ptr<const TrayImage>& xembed() const { return xembed_; }
    std::vector<GObjectPtr<GdkPixbuf>> sizes() const {
        std::vector<GObjectPtr<GdkPixbuf>> copies;
        for (const auto& pixbuf : sizes_) copies.emplace_back(GDK_PIXBUF(g_object_ref(pixbuf.get())));
        return copies;
    }

private:
    std::shared_ptr<const TrayImage> xembed_;
    std::vector<GObjectPtr<GdkPixbuf>> sizes_;
};

// GIO keeps the connection it makes here for the item to take.
Outcome session_bus() {
    GError* raw_error = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    GErrorPtr error(raw_error);
    if (!bus) return fail(std::string("no session bus: ") + (error ? error->message : "unknown"));
    return {};
}

const char* application_name() {
    const char* name = g_get_application_name();
    return name != nullptr ? name : "Quorvel Read";
}

}  // namespace

DesktopTray::DesktopTray(Hosts hosts) : hosts_(hosts), items_(std::make_shared<Items>()) {}

// The items' handlers hold entries that hold the item list: let go here,
// while the XEmbed icon their callbacks use still exists.
DesktopTray::~DesktopTray() { items_->shown.clear(); }

std::expected<std::shared_ptr<TrayMenuEntry>, Error> DesktopTray::create_item(std::string_view id,
                                                                              std::string_view label) {
    auto xembed = xembed_.create_item(id, label);
    if (!xembed) return std::unexpected(xembed.error());
    return std::make_shared<PlainEntry>(
        *std::move(xembed), StatusNotifierMenuEntry{Kind::item, std::string(id), std::string(label)}, items_);
}

std::expected<std::shared_ptr<TrayCheckItem>, Error> DesktopTray::create_check_item(std::string_view id,
                                                                                    std::string_view label,
                                                                                    bool checked) {
    auto xembed = xembed_.create_check_item(id, label, checked);
    if (!xembed) return std::unexpected(xembed.error());
    return std::make_shared<CheckEntry>(
        *std::move(xembed), StatusNotifierMenuEntry{Kind::check, std::string(id), std::string(label), checked},
        items_);
}

std::expected<std::shared_ptr<TrayMenuEntry>, Error> DesktopTray::create_separator() {
    auto xembed = xembed_.create_separator();
    if (!xembed) return std::unexpected(xembed.error());
    return std::make_shared<PlainEntry>(*std::move(xembed), StatusNotifierMenuEntry{Kind::separator}, items_);
}

std::expected<std::shared_ptr<TrayMenu>, Error> DesktopTray::create_menu(
    std::vector<std::shared_ptr<TrayMenuEntry>> entries) {
    std::vector<std::shared_ptr<TrayMenuEntry>> xembed_entries;
    for (const auto& entry : entries) {
        const auto* dual = dynamic_cast<const DualEntry*>(entry.get());
        if (dual == nullptr) return fail("tray: a menu entry that this tray did not make");
        xembed_entries.push_back(dual->xembed());
    }
    auto xembed = xembed_.create_menu(std::move(xembed_entries));
    if (!xembed) return std::unexpected(xembed.error());
    return std::make_shared<DualMenu>(*std::move(xembed), std::move(entries));
}

std::shared_ptr<const TrayImage> DesktopTray::default_window_icon() {
    auto xembed = xembed_.default_window_icon();
    if (!xembed) return nullptr;
    GList* list = gtk_window_get_default_icon_list();
    std::vector<GObjectPtr<GdkPixbuf>> sizes;
    for (GList* node = list; node != nullptr; node = node->next) {
        sizes.emplace_back(GDK_PIXBUF(g_object_ref(node->data)));
    }
    g_list_free(list);
    return std::make_shared<DualImage>(std::move(xembed), std::move(sizes));
}

void DesktopTray::on_menu_opening(std::function<void()> opening) {
    menu_opening_ = opening;
    xembed_.on_menu_opening(std::move(opening));
}

Outcome DesktopTray::create_tray_icon(TrayIconOptions options) {
    auto menu = std::dynamic_pointer_cast<DualMenu>(options.menu);
    if (!menu) return fail("tray: a menu that this tray did not make");
    auto image = std::dynamic_pointer_cast<const DualImage>(options.image);
    if (!image) return fail("tray: an image that this tray did not make");

    StatusNotifierItem::Options item;
    item.id = g_get_prgname() != nullptr ? g_get_prgname() : options.id;
    item.title = g_get_application_name() != nullptr ? g_get_application_name() : "";
    item.tooltip = options.tooltip;
    item.icon_sizes = image->sizes();
    item.menu = menu->menu_entries();
    item.on_menu_event = options.on_menu_event;
    item.on_icon_event = options.on_icon_event;
    item.on_menu_opening = [this] {
        if (menu_opening_) menu_opening_();
    };
    item.on_activation_token = [this](const std::string& token) {
        if (activation_token_) activation_token_(token);
    };

    if (hosts_ == Hosts::status_notifier_only) {
        // Without a bus there is no tray to show an icon in: the program
        // runs on, reached by starting it again (the hand-over needs no bus).
        if (auto bus = session_bus(); !bus) {
            std::fprintf(stderr, "%s: no tray icon: %s\n", application_name(), bus.error().message.c_str());
            return {};
        }
        // A host without a menu of its own gets none: GTK's popup menus need
        // a window of ours to hang from on Wayland.
        auto started = StatusNotifierItem::start(std::move(item));
        if (!started) return std::unexpected(started.error());
        items_->shown.push_back(*std::move(started));
        return {};
    }

    TrayIconOptions xembed_options = std::move(options);
    xembed_options.menu = menu->xembed();
    xembed_options.image = image->xembed();
    // Hidden until we know whether a watcher takes the item; shown at once
    // when there is no bus to ask.
    if (auto shown = xembed_.create_hidden_tray_icon(std::move(xembed_options)); !shown) return shown;
    item.on_context_menu = [this] { xembed_.popup_menu(); };
    item.on_watched = [this](bool watched) { xembed_.set_visible(!watched); };
    auto started = StatusNotifierItem::start(std::move(item));
    if (!started) {
        xembed_.set_visible(true);
        return {};
    }
    items_->shown.push_back(*std::move(started));
    return {};
}

}  // namespace quorvel::gtk
