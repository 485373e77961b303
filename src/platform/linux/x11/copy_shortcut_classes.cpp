/*
 * Decides by a list of exceptions whether Ctrl+C copies: a class that matches no entry, an empty
 * one included, counts as copying.
 */
#include "platform/linux/x11/copy_shortcut_classes.h"

#include <algorithm>
#include <array>

namespace quorvel::gtk {
namespace {

// WM_CLASS classes as the programs set them.
constexpr std::array<std::string_view, 19> ctrl_c_is_not_copy = {
    "XTerm",       "UXTerm",      "URxvt",       "Rxvt",          "Gnome-terminal",
    "konsole",     "Xfce4-terminal", "Alacritty", "kitty",        "Tilix",
    "Terminator",  "st-256color", "st",          "org.wezfurlong.wezterm", "Lxterminal",
    "Mate-terminal", "qterminal", "terminology", "Emacs",
};

// Folds ASCII letters only, so the result does not depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whole names are compared, lengths included: "xterm" matches "XTerm", "xterm2" does not.
bool same_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

bool ctrl_c_copies_in(std::string_view window_class) {
    return std::ranges::none_of(ctrl_c_is_not_copy,
                                [&](std::string_view name) { return same_ignoring_case(name, window_class); });
}

}  // namespace quorvel::gtk
