#include "reading/hotkeys.h"

#include <array>

#include "app/reader_window.h"
#include "reading/facilities.h"
#include "reading/reading_actions.h"

namespace quorvel {
namespace {

constexpr std::array<Hotkey, 3> registration_order{read_selection_hotkey, read_screen_hotkey,
                                                   play_pause_hotkey};

}  // namespace

std::span<const Hotkey, 3> reading_hotkeys() { return registration_order; }

std::string hotkey_label(const Hotkey& hotkey) {
    std::string label;
    if (hotkey.modifiers & modifier_control) label += "Ctrl+";
    if (hotkey.modifiers & modifier_alt) label += "Alt+";
    if (hotkey.modifiers & modifier_shift) label += "Shift+";
    if (hotkey.modifiers & modifier_super) label += "Super+";
    const char key = hotkey.key;
    label += key >= 'a' && key <= 'z' ? static_cast<char>(key - 'a' + 'A') : key;
    return label;
}

void register_reading_hotkeys(const AppHandle& app) {
    const ReadingFacilities* facilities = app->reading_facilities();
    if (facilities == nullptr || !facilities->hotkeys) return;
    // A combination held by another program stays unavailable; its tray
    // entry still works, so there is nothing to tell the user.
    for (const Hotkey& hotkey : registration_order) (void)facilities->hotkeys->register_hotkey(hotkey);
}

void on_hotkey(const AppHandle& app, const Hotkey& hotkey, HotkeyState state) {
    // Acting on release means the letter key is up before Ctrl+C is sent.
    if (state == HotkeyState::pressed) return;
    if (hotkey == read_screen_hotkey) {
        start_action_worker(app, read_screen);
    } else if (hotkey == read_selection_hotkey) {
        start_action_worker(app, read_selected_text);
    } else if (hotkey == play_pause_hotkey) {
        toggle_playback(app);
    } else {
        return;
    }
    // Over the fallback page the action does nothing, but it is worth a
    // try of the reader page.
    retry_reader_page(app);
}

}  // namespace quorvel
