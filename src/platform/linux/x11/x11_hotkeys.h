#pragma once

#include <gdk/gdk.h>

#include <atomic>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "reading/facilities.h"

namespace quorvel::gtk {

// System-wide hotkeys as passive key grabs on the root window, made through
// GDK's own X connection so the grabbed keys arrive with GDK's events.
// Everything but grab_active() belongs to the GTK main thread (the thread
// that constructs the service).
class X11HotkeyService final : public HotkeyService {
public:
    using Delivery = std::function<void(const Hotkey&, HotkeyState)>;

    explicit X11HotkeyService(Delivery deliver);
    X11HotkeyService(const X11HotkeyService&) = delete;
    X11HotkeyService& operator=(const X11HotkeyService&) = delete;
    ~X11HotkeyService() override;

    // Fails, without a word on the error stream, when another program already
    // holds any CapsLock/NumLock variant of the combination.
    Outcome register_hotkey(const Hotkey& hotkey) override;

    // Main thread. Drops every grab and stops listening; later registrations
    // fail. The destructor does the same, so it must run on the main thread
    // unless this was called before.
    void release();

    // Any thread. True while one of our hotkeys is held down: the server then
    // hands the whole keyboard to our grab, so simulated keys would land in it.
    bool grab_active() const;

private:
    struct Registered {
        Hotkey hotkey;
        unsigned keycode = 0;
        unsigned modifiers = 0;  // X modifier mask
        bool down = false;
    };

    static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent* event, gpointer self);
    GdkFilterReturn handle(const void* xevent);
    // Drops every lock variant of each entry's grab and waits until the
    // server has, so the keys are free for others when this returns.
    void let_go(std::span<const Registered> entries);

    Delivery deliver_;
    GdkDisplay* display_ = nullptr;  // null when GDK is not on X11
    GdkWindow* root_ = nullptr;
    std::thread::id main_thread_;
    unsigned numlock_mask_ = 0;
    std::vector<Registered> registered_;
    std::atomic<int> keys_down_{0};
};

}  // namespace quorvel::gtk
