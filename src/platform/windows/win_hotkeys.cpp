#include "platform/windows/win_hotkeys.h"

#include <chrono>
#include <string>
#include <system_error>

#include "platform/windows/win_error.h"

namespace quorvel::win {
namespace {

// Short enough that the release is reported as the key goes up, long
// enough that a held key costs nothing noticeable.
constexpr auto key_watch_interval = std::chrono::milliseconds(10);

UINT win_modifiers(unsigned modifiers) {
    UINT flags = MOD_NOREPEAT;
    if (modifiers & modifier_control) flags |= MOD_CONTROL;
    if (modifiers & modifier_alt) flags |= MOD_ALT;
    if (modifiers & modifier_shift) flags |= MOD_SHIFT;
    if (modifiers & modifier_super) flags |= MOD_WIN;
    return flags;
}

// Letters and digits have virtual-key codes equal to their upper-case
// ASCII value, on every layout.
UINT virtual_key_for(char key) {
    if (key >= 'a' && key <= 'z') return static_cast<UINT>(key - 'a' + 'A');
    if ((key >= 'A' && key <= 'Z') || (key >= '0' && key <= '9')) return static_cast<UINT>(key);
    return 0;
}

std::string describe(const Hotkey& hotkey) {
    std::string text;
    if (hotkey.modifiers & modifier_control) text += "Ctrl+";
    if (hotkey.modifiers & modifier_alt) text += "Alt+";
    if (hotkey.modifiers & modifier_shift) text += "Shift+";
    if (hotkey.modifiers & modifier_super) text += "Win+";
    const UINT key = virtual_key_for(hotkey.key);
    text += key != 0 ? static_cast<char>(key) : hotkey.key;
    return text;
}

bool key_down(UINT virtual_key) { return (GetAsyncKeyState(static_cast<int>(virtual_key)) & 0x8000) != 0; }

}  // namespace

WinHotkeyService::WinHotkeyService(Delivery deliver)
    : deliver_(std::move(deliver)), owner_thread_(std::this_thread::get_id()) {
    auto sink = MessageSink::create(
        [this](UINT message, WPARAM wparam, LPARAM lparam) { return handle(message, wparam, lparam); });
    if (sink) {
        sink_ = std::move(*sink);
    } else {
        sink_error_ = sink.error();
    }
}

WinHotkeyService::~WinHotkeyService() { release(); }

void WinHotkeyService::release() {
    if (sink_) {
        for (const Registered& entry : registered_) UnregisterHotKey(sink_->handle(), entry.id);
    }
    registered_.clear();
    // jthread asks each watcher to stop and joins it.
    watchers_.clear();
    sink_.reset();
    sink_error_ = Error{"the hotkey service has been shut down"};
}

Outcome WinHotkeyService::register_hotkey(const Hotkey& hotkey) {
    if (std::this_thread::get_id() != owner_thread_) {
        return fail("hotkeys can only be registered on the thread that made the hotkey service");
    }
    if (!sink_) return std::unexpected(sink_error_);
    const UINT virtual_key = virtual_key_for(hotkey.key);
    if (virtual_key == 0) return fail("hotkey key is not a letter or a digit");
    for (const Registered& entry : registered_) {
        if (entry.hotkey == hotkey) return {};
    }
    const int id = next_id_;
    if (!RegisterHotKey(sink_->handle(), id, win_modifiers(hotkey.modifiers), virtual_key)) {
        const DWORD code = GetLastError();
        if (code == ERROR_HOTKEY_ALREADY_REGISTERED) {
            return fail("another program holds " + describe(hotkey) + " (" + system_message(code) + ")");
        }
        return fail_code("RegisterHotKey " + describe(hotkey), code);
    }
    ++next_id_;
    registered_.push_back({hotkey, id, virtual_key, std::make_shared<std::atomic<bool>>(false)});
    return {};
}

std::optional<LRESULT> WinHotkeyService::handle(UINT message, WPARAM wparam, LPARAM) {
    if (message != WM_HOTKEY) return std::nullopt;
    on_hotkey_message(static_cast<int>(wparam));
    return 0;
}

void WinHotkeyService::on_hotkey_message(int id) {
    join_finished_watchers();
    for (const Registered& entry : registered_) {
        if (entry.id != id) continue;
        // MOD_NOREPEAT stops auto-repeat; this also covers a press that
        // comes while the last activation's key is still being watched.
        if (entry.active->exchange(true)) return;
        const Hotkey hotkey = entry.hotkey;
        deliver_(hotkey, HotkeyState::pressed);

        auto done = std::make_shared<std::atomic<bool>>(false);
        Watcher watcher{done, {}};
        try {
            watcher.thread = std::jthread([deliver = deliver_, hotkey, virtual_key = entry.virtual_key,
                                           active = entry.active, done](std::stop_token stop) {
                while (key_down(virtual_key)) {
                    if (stop.stop_requested()) {
                        active->store(false);
                        done->store(true);
                        return;
                    }
                    std::this_thread::sleep_for(key_watch_interval);
                }
                if (!stop.stop_requested()) deliver(hotkey, HotkeyState::released);
                active->store(false);
                done->store(true);
            });
        } catch (const std::system_error&) {
            // Without a watcher the activation still gets its release, if
            // early: losing it would lose the action.
            deliver_(hotkey, HotkeyState::released);
            entry.active->store(false);
            return;
        }
        watchers_.push_back(std::move(watcher));
        return;
    }
}

void WinHotkeyService::join_finished_watchers() {
    std::erase_if(watchers_, [](const Watcher& watcher) { return watcher.done->load(); });
}

}  // namespace quorvel::win
