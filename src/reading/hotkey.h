#pragma once

#include <functional>
#include <string>

#include "app/application.h"

namespace quorvel {

enum HotkeyModifier : unsigned {
    modifier_control = 1u << 0,
    modifier_alt = 1u << 1,
    modifier_shift = 1u << 2,
    modifier_super = 1u << 3,
};

// A system-wide key combination: modifiers plus one key, named by the
// lower-case character it types on a US layout ('r', 's', 'p').
struct Hotkey {
    unsigned modifiers = 0;
    char key = 0;

    friend bool operator==(const Hotkey&, const Hotkey&) = default;
};

// The combination as menus write it: "Ctrl+Alt+R".
std::string hotkey_label(const Hotkey& hotkey);

enum class HotkeyState { pressed, released };

using HotkeyHandler = std::function<void(const AppHandle&, const Hotkey&, HotkeyState)>;

}  // namespace quorvel
