#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/windows/win_message_sink.h"
#include "reading/facilities.h"

namespace quorvel::win {

// System-wide hotkeys through RegisterHotKey (with MOD_NOREPEAT) on a
// message-only window of our own, made on the thread that constructs the
// service. That thread's message loop delivers WM_HOTKEY, and with it the
// pressed notification.
//
// Windows reports only the press, so each activation starts a short-lived
// thread that watches the letter key (GetAsyncKeyState) and reports
// released, on that thread, once the key is up. Nothing runs while no
// hotkey is held.
class WinHotkeyService final : public HotkeyService {
public:
    using Delivery = std::function<void(const Hotkey&, HotkeyState)>;

    explicit WinHotkeyService(Delivery deliver);
    WinHotkeyService(const WinHotkeyService&) = delete;
    WinHotkeyService& operator=(const WinHotkeyService&) = delete;
    // Must run on the constructing thread unless release() already did.
    ~WinHotkeyService() override;

    // Constructing thread only. The key is a letter or a digit. Fails with
    // the system's reason when another program holds the combination;
    // registering the same hotkey again succeeds without a second
    // registration.
    Outcome register_hotkey(const Hotkey& hotkey) override;

    // Constructing thread. Unregisters everything, stops the key watchers (a
    // watcher that has not seen its key go up reports nothing) and destroys
    // the window. Later registrations fail.
    void release();

private:
    struct Registered {
        Hotkey hotkey;
        int id = 0;
        UINT virtual_key = 0;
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

    Delivery deliver_;
    std::thread::id owner_thread_;
    std::unique_ptr<MessageSink> sink_;
    Error sink_error_;
    std::vector<Registered> registered_;
    int next_id_ = 1;
    std::vector<Watcher> watchers_;
};

}  // namespace quorvel::win
