#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/windows/win_message_sink.h"
#include "reading/ctrl_alt_typing.h"
#include "reading/facilities.h"

namespace quorvel::win {

// What the hotkey service asks about keyboard layouts; the system's answers
// by default (keyboard_layout_level.h), others in tests.
struct KeyboardLayouts {
    // The layout the user types with now; nullptr when none can be named.
    std::function<HKL()> foreground;
    // What `layout` types for the key with the hotkey's modifiers.
    std::function<TypedLevel(HKL layout, UINT virtual_key, unsigned modifiers)> level;
    // Types what the key typed there, once no hotkey holds the key.
    std::function<void(HKL layout, UINT virtual_key, const TypedLevel&)> retype;
    // How often the foreground's layout is looked at while a combination
    // is given back; zero: only when a hotkey is pressed and when
    // follow_foreground_layout() is called.
    std::chrono::milliseconds poll_interval{200};
};
KeyboardLayouts system_keyboard_layouts();

// System-wide hotkeys through RegisterHotKey (with MOD_NOREPEAT) on a
// message-only window of our own, made on the thread that constructs the
// service. That thread's message loop delivers WM_HOTKEY, and with it the
// pressed notification.
//
// Windows reports only the press, so each activation starts a short-lived
// thread that watches the letter key (GetAsyncKeyState) and reports
// released, on that thread, once the key is up.
//
// Windows reports AltGr as Ctrl+Alt, and a layout translates a real
// Ctrl+Alt at AltGr's level too, so a Ctrl+Alt hotkey would take the
// letters that AltGr types (Polish ś, US-International ß). The service
// holds a Ctrl+Alt combination only while the foreground window's layout
// types nothing with it (asked of the layout itself, so layouts of any
// kind are covered). Each press is checked against the layout in front:
// where the key types there, nothing is reported, the combination is given
// back (UnregisterHotKey) and the character is typed on the user's behalf.
// While a combination is given back, a timer follows the foreground's
// layout and takes the combination again once that layout types nothing
// with it; while all are held, nothing runs.
//
// Why not a low-level keyboard hook that tells AltGr's made-up Ctrl from a
// real one: Windows removes such a hook silently once it takes longer than
// LowLevelHooksTimeout (a busy or paging machine), it does not see keys
// typed into programs of a higher integrity level (RegisterHotKey does),
// it runs for every key the user types, and where the layout types a
// character at Ctrl+Alt, a real Ctrl+Alt types it as well, so telling the
// two apart would only take that character from people who type it so.
class WinHotkeyService final : public HotkeyService {
public:
    using Delivery = std::function<void(const Hotkey&, HotkeyState)>;

    explicit WinHotkeyService(Delivery deliver, KeyboardLayouts layouts = system_keyboard_layouts());
    WinHotkeyService(const WinHotkeyService&) = delete;
    WinHotkeyService& operator=(const WinHotkeyService&) = delete;
    // Must run on the constructing thread unless release() already did.
    ~WinHotkeyService() override;

    // Constructing thread only. The key is a letter or a digit. Fails with
    // the system's reason when another program holds the combination;
    // registering the same hotkey again succeeds without a second
    // registration.
    Outcome register_hotkey(const Hotkey& hotkey) override;

    // Constructing thread. Looks at the foreground's layout now, and gives
    // back or takes again the combinations it types with or no longer does.
    // The service's timer calls it too.
    void follow_foreground_layout();

    // Constructing thread. The registered hotkeys the service holds with
    // the system now, in order of registration.
    std::vector<Hotkey> held() const;

    // Constructing thread. Unregisters everything, stops the key watchers (a
    // watcher that has not seen its key go up reports nothing) and destroys
    // the window. Later registrations fail.
    void release();

private:
    struct Registered {
        Hotkey hotkey;
        int id = 0;
        UINT virtual_key = 0;
        // Held with the system now; a registered hotkey is let go while the
        // layout in front types with it.
        bool held = false;
        // From the press until its release has been delivered, so a repeated
        // WM_HOTKEY cannot start a second watcher.
        std::shared_ptr<std::atomic<bool>> active;
    };

    struct Watcher {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;  // last: joined before `done` goes
    };

    std::optional<LRESULT> handle(UINT message, WPARAM wparam, LPARAM lparam);
    void on_hotkey_message(int id);
    void join_finished_watchers();
    bool layout_types_with(HKL layout, const Registered& entry) const;
    void hold_as_layout_allows(Registered& entry, HKL layout);
    void watch_layout_while_needed();

    Delivery deliver_;
    KeyboardLayouts layouts_;
    HKL followed_layout_ = nullptr;
    bool timer_running_ = false;
    std::thread::id owner_thread_;
    std::unique_ptr<MessageSink> sink_;
    Error sink_error_;
    std::vector<Registered> registered_;
    int next_id_ = 1;
    std::vector<Watcher> watchers_;
};

}  // namespace quorvel::win
