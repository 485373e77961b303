#include "platform/linux/x11/x11_hotkeys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include <array>
#include <span>
#include <string>

namespace quorvel::gtk {
namespace {

unsigned x_modifiers(unsigned modifiers) {
    unsigned mask = 0;
    if (modifiers & modifier_control) mask |= ControlMask;
    if (modifiers & modifier_alt) mask |= Mod1Mask;
    if (modifiers & modifier_shift) mask |= ShiftMask;
    if (modifiers & modifier_super) mask |= Mod4Mask;
    return mask;
}

// Which modifier bit NumLock sits on depends on the keymap; Mod2 is the
// usual place when the map does not say.
unsigned find_numlock_mask(Display* display) {
    const KeyCode numlock = XKeysymToKeycode(display, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(display);
    if (map == nullptr) return Mod2Mask;
    unsigned mask = 0;
    if (numlock != 0) {
        for (int modifier = 0; modifier < 8 && mask == 0; ++modifier) {
            for (int i = 0; i < map->max_keypermod; ++i) {
                if (map->modifiermap[modifier * map->max_keypermod + i] == numlock) {
                    mask = 1u << modifier;
                    break;
                }
            }
        }
    }
    XFreeModifiermap(map);
    return mask != 0 ? mask : Mod2Mask;
}

// The grab must hold whatever the lock keys' state, so each hotkey is
// grabbed once per CapsLock/NumLock combination.
std::array<unsigned, 4> lock_variants(unsigned numlock_mask) {
    return {0u, static_cast<unsigned>(LockMask), numlock_mask, LockMask | numlock_mask};
}

}  // namespace

X11HotkeyService::X11HotkeyService(Delivery deliver)
    : deliver_(std::move(deliver)), main_thread_(std::this_thread::get_id()) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
    display_ = display;
    root_ = gdk_get_default_root_window();
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display_);
    numlock_mask_ = find_numlock_mask(xdisplay);
    // Held keys then repeat as presses alone, so a release always means the
    // key really went up.
    XkbSetDetectableAutoRepeat(xdisplay, True, nullptr);
    gdk_window_add_filter(root_, &X11HotkeyService::filter, this);
}

X11HotkeyService::~X11HotkeyService() { release(); }

void X11HotkeyService::release() {
    if (display_ == nullptr) return;
    gdk_window_remove_filter(root_, &X11HotkeyService::filter, this);
    let_go(registered_);
    registered_.clear();
    keys_down_ = 0;
    display_ = nullptr;
}

Outcome X11HotkeyService::register_hotkey(const Hotkey& hotkey) {
    if (std::this_thread::get_id() != main_thread_) {
        return fail("hotkeys can only be registered on the main thread");
    }
    if (display_ == nullptr) return fail("hotkeys need an X11 display");
    const auto character = static_cast<unsigned char>(hotkey.key);
    // Printable ASCII characters share their value with their X keysym.
    if (character < 0x20 || character > 0x7e) {
        return fail("hotkey key is not a printable character");
    }
    for (const Registered& entry : registered_) {
        if (entry.hotkey == hotkey) return {};
    }

    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display_);
    Registered entry;
    entry.hotkey = hotkey;
    entry.keycode = XKeysymToKeycode(xdisplay, character);
    if (entry.keycode == 0) {
        return fail(std::string("no key types '") + hotkey.key + "' in the current keymap");
    }
    entry.modifiers = x_modifiers(hotkey.modifiers);
    numlock_mask_ = find_numlock_mask(xdisplay);

    const ::Window root = DefaultRootWindow(xdisplay);
    gdk_x11_display_error_trap_push(display_);
    for (unsigned variant : lock_variants(numlock_mask_)) {
        XGrabKey(xdisplay, static_cast<int>(entry.keycode), entry.modifiers | variant, root, False,
                 GrabModeAsync, GrabModeAsync);
    }
    // Popping waits for the server, so a BadAccess from any variant shows up here.
    if (gdk_x11_display_error_trap_pop(display_) != 0) {
        // Ungrabbing a variant some other client holds does nothing to theirs.
        let_go({&entry, 1});
        return fail("another program holds that key combination");
    }
    registered_.push_back(entry);
    return {};
}

bool X11HotkeyService::grab_active() const { return keys_down_.load() > 0; }

void X11HotkeyService::let_go(std::span<const Registered> entries) {
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display_);
    const ::Window root = DefaultRootWindow(xdisplay);
    gdk_x11_display_error_trap_push(display_);
    for (const Registered& entry : entries) {
        for (unsigned variant : lock_variants(numlock_mask_)) {
            XUngrabKey(xdisplay, static_cast<int>(entry.keycode), entry.modifiers | variant, root);
        }
    }
    // A flush alone leaves the server free to serve another client's grab of
    // the same keys before our ungrabs; once it has answered, they are free.
    XSync(xdisplay, False);
    gdk_x11_display_error_trap_pop_ignored(display_);
}

GdkFilterReturn X11HotkeyService::filter(GdkXEvent* xevent, GdkEvent*, gpointer self) {
    return static_cast<X11HotkeyService*>(self)->handle(xevent);
}

GdkFilterReturn X11HotkeyService::handle(const void* raw) {
    const auto* event = static_cast<const XEvent*>(raw);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const XKeyEvent& key = event->xkey;

    if (event->type == KeyPress) {
        // Only the eight modifier bits count; the rest carry buttons and the
        // keyboard group.
        const unsigned state = key.state & 0xffu & ~(LockMask | numlock_mask_);
        for (std::size_t i = 0; i < registered_.size(); ++i) {
            Registered& entry = registered_[i];
            if (entry.keycode != key.keycode || entry.modifiers != state) continue;
            if (entry.down) return GDK_FILTER_REMOVE;  // auto-repeat
            entry.down = true;
            ++keys_down_;
            const Hotkey hotkey = entry.hotkey;  // the callback may register more
            deliver_(hotkey, HotkeyState::pressed);
            return GDK_FILTER_REMOVE;
        }
        return GDK_FILTER_CONTINUE;
    }

    // The modifiers may already be up when the key itself goes up.
    for (std::size_t i = 0; i < registered_.size(); ++i) {
        Registered& entry = registered_[i];
        if (entry.keycode != key.keycode || !entry.down) continue;
        entry.down = false;
        --keys_down_;
        const Hotkey hotkey = entry.hotkey;
        deliver_(hotkey, HotkeyState::released);
        return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
}

}  // namespace quorvel::gtk
