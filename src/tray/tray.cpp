#include "tray/tray.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/reader_window.h"
#include "reading/facilities.h"
#include "reading/hotkeys.h"
#include "reading/reading_actions.h"
#include "tray/start_at_login.h"
#include "update/update_check.h"

namespace quorvel {
namespace {

struct ItemText {
    std::string_view id;
    std::string_view label;
    // The hotkey of the same action, named after the label.
    std::optional<Hotkey> hotkey = std::nullopt;
};

// The hotkey hints are plain text: the hotkeys are registered system-wide,
// not by the menu.
constexpr ItemText actions[] = {
    {"open", "Open Quorvel Read"},
    {"read_sel", "Read selected text", read_selection_hotkey},
    {"read_scr", "Read my screen", read_screen_hotkey},
    {"play", "Play / pause", play_pause_hotkey},
    {"stop", "Stop reading"},
};
constexpr std::string_view start_at_login_id = "autostart";
constexpr ItemText program[] = {
    {"update", "Check for updates"},
    {"quit", "Quit Quorvel Read"},
};
constexpr std::string_view icon_id = "main";
constexpr std::string_view tooltip = "Quorvel Read: Ctrl+Alt+R reads selected text";

using Entry = std::shared_ptr<TrayMenuEntry>;

// The label with the keys that really start the action, two spaces before
// the parenthesis; with no key where none does (a session with no hotkey
// service). Without any reading facilities there is nothing to ask: the
// combination is named as registered.
std::string label_of(const AppHandle& app, const ItemText& item) {
    std::string label(item.label);
    if (!item.hotkey) return label;
    const ReadingFacilities* facilities = app->reading_facilities();
    std::optional<std::string> keys = hotkey_label(*item.hotkey);
    if (facilities != nullptr) keys = facilities->hotkeys ? facilities->hotkeys->trigger_label(*item.hotkey) : std::nullopt;
    if (keys && !keys->empty()) label += "  (" + *keys + ")";
    return label;
}

// A desktop that binds the keys after the menu was built, or lets the user
// choose others, has the labels follow.
void follow_triggers(const AppHandle& app, const std::vector<Entry>& action_items) {
    const ReadingFacilities* facilities = app->reading_facilities();
    if (facilities == nullptr || !facilities->hotkeys) return;
    std::vector<std::weak_ptr<TrayMenuEntry>> entries(action_items.begin(), action_items.end());
    facilities->hotkeys->on_triggers_changed([weak_app = std::weak_ptr<Application>(app), entries] {
        const AppHandle live = weak_app.lock();
        if (!live) return;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!actions[i].hotkey) continue;
            // A label that cannot change keeps the one it had.
            if (const auto entry = entries[i].lock()) (void)entry->set_label(label_of(live, actions[i]));
        }
    });
}

}  // namespace

Outcome build_tray(const AppHandle& app) {
    TrayFacility* tray = app->tray_facility();
    if (tray == nullptr) return fail("tray: this platform offers no tray");

    std::vector<Entry> action_items;
    for (const ItemText& item : actions) {
        auto created = tray->create_item(item.id, label_of(app, item));
        if (!created) return std::unexpected(created.error());
        action_items.push_back(*std::move(created));
    }
    // An unreadable state only means the mark starts off.
    const bool registered = is_start_with_windows_enabled(app).value_or(false);
    auto start_at_login = tray->create_check_item(start_at_login_id, tray->start_at_login_label(), registered);
    if (!start_at_login) return std::unexpected(start_at_login.error());
    std::vector<Entry> program_items;
    for (const ItemText& item : program) {
        auto created = tray->create_item(item.id, item.label);
        if (!created) return std::unexpected(created.error());
        program_items.push_back(*std::move(created));
    }
    Entry separators[2];
    for (Entry& separator : separators) {
        auto created = tray->create_separator();
        if (!created) return std::unexpected(created.error());
        separator = *std::move(created);
    }

    std::vector<Entry> entries{action_items[0], separators[0]};
    entries.insert(entries.end(), action_items.begin() + 1, action_items.end());
    entries.push_back(separators[1]);
    entries.push_back(*start_at_login);
    entries.insert(entries.end(), program_items.begin(), program_items.end());
    auto menu = tray->create_menu(std::move(entries));
    if (!menu) return std::unexpected(menu.error());

    auto image = tray->default_window_icon();
    if (!image) return fail("app icon");

    // The facility keeps the handlers for the life of the program, and the
    // application owns the facility: a strong handle here would keep the
    // application alive forever.
    const std::weak_ptr<Application> weak_app = app;
    TrayIconOptions options{
        .id = std::string(icon_id),
        .image = std::move(image),
        .tooltip = std::string(tooltip),
        .menu = *std::move(menu),
        .menu_on_left_click = false,
        .on_menu_event =
            [weak_app, item = *std::move(start_at_login)](std::string_view entry_id) {
                if (const AppHandle live = weak_app.lock()) on_tray_menu_event(live, entry_id, *item);
            },
        .on_icon_event =
            [weak_app](const TrayIconEvent& event) {
                if (const AppHandle live = weak_app.lock()) on_tray_icon_event(live, event);
            },
    };
    if (auto shown = tray->create_tray_icon(std::move(options)); !shown) return shown;
    follow_triggers(app, action_items);
    return {};
}

void on_tray_icon_event(const AppHandle& app, const TrayIconEvent& event) {
    // A double click shows the window through the releases it contains.
    if (event.kind == TrayIconEvent::Kind::click && event.button == TrayMouseButton::left &&
        event.state == TrayButtonState::up) {
        show_reader_window(app);
    }
}

void on_tray_menu_event(const AppHandle& app, std::string_view entry_id, TrayCheckItem& start_at_login_item) {
    if (entry_id == "open") {
        show_reader_window(app);
    } else if (entry_id == "read_sel") {
        start_action_worker(app, read_selected_text);
        retry_reader_page(app);
    } else if (entry_id == "read_scr") {
        start_action_worker(app, read_screen);
        retry_reader_page(app);
    } else if (entry_id == "play") {
        toggle_playback(app);
        retry_reader_page(app);
    } else if (entry_id == "stop") {
        stop_reading(app);
        retry_reader_page(app);
    } else if (entry_id == "autostart") {
        // The mark shows what the system recorded, not what was asked for;
        // a mark that cannot be set is left as it is.
        (void)start_at_login_item.set_checked(toggle_start_with_windows(app));
    } else if (entry_id == "update") {
        app->spawn_background([app] { check_for_updates(app, /*user_initiated=*/true); });
    } else if (entry_id == "quit") {
        app->request_exit(0);
    }
}

}  // namespace quorvel
