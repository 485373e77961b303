#include "platform/windows/win_hotkeys.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>

#include "platform/windows/keyboard_layout_level.h"
#include "platform/windows/win_error.h"

namespace quorvel::win {
namespace {

// Short enough that the release is reported as the key goes up, long
// enough that a held key costs nothing noticeable.
constexpr auto key_watch_interval = std::chrono::milliseconds(10);

constexpr UINT_PTR layout_timer_id = 1;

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

KeyboardLayouts system_keyboard_layouts() {
    return {foreground_keyboard_layout, layout_typed_level, retype_level};
}

WinHotkeyService::WinHotkeyService(Delivery deliver, KeyboardLayouts layouts)
    : deliver_(std::move(deliver)), layouts_(std::move(layouts)), owner_thread_(std::this_thread::get_id()) {
    auto sink = MessageSink::create(
        [this](UINT message, WPARAM wparam, LPARAM lparam) { return handle(message, wparam, lparam); });
    if (!sink) {
        sink_error_ = sink.error();
        return;
    }
    sink_ = std::move(*sink);
    followed_layout_ = layouts_.foreground();
}

WinHotkeyService::~WinHotkeyService() { release(); }

void WinHotkeyService::release() {
    if (sink_) {
        if (timer_running_) KillTimer(sink_->handle(), layout_timer_id);
        timer_running_ = false;
        for (const Registered& entry : registered_) {
            if (entry.held) UnregisterHotKey(sink_->handle(), entry.id);
        }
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
    // Registered first, so that a combination another program holds is
    // reported whatever the layout; then let go at once if the layout in
    // front types with it.
    registered_.push_back({hotkey, id, virtual_key, true, std::make_shared<std::atomic<bool>>(false)});
    hold_as_layout_allows(registered_.back(), followed_layout_);
    watch_layout_while_needed();
    return {};
}

void WinHotkeyService::follow_foreground_layout() {
    if (std::this_thread::get_id() != owner_thread_ || !sink_) return;
    const HKL layout = layouts_.foreground();
    // With no window in front, the last layout stands.
    if (layout == nullptr || layout == followed_layout_) return;
    followed_layout_ = layout;
    for (Registered& entry : registered_) hold_as_layout_allows(entry, layout);
    watch_layout_while_needed();
}

void WinHotkeyService::watch_layout_while_needed() {
    // Keyboard layouts change per thread, and Windows tells only the
    // thread's own windows (WM_INPUTLANGCHANGE), so another program's
    // layout can only be looked at. That is needed only to take back what
    // was given back: while every combination is held, a press itself is
    // checked against the layout in front, and nothing runs in between.
    const bool needed = layouts_.poll_interval.count() > 0 &&
                        std::ranges::any_of(registered_, [](const Registered& entry) { return !entry.held; });
    if (needed == timer_running_) return;
    if (needed) {
        timer_running_ = SetTimer(sink_->handle(), layout_timer_id, static_cast<UINT>(layouts_.poll_interval.count()),
                                  nullptr) != 0;
    } else {
        KillTimer(sink_->handle(), layout_timer_id);
        timer_running_ = false;
    }
}

std::vector<Hotkey> WinHotkeyService::held() const {
    std::vector<Hotkey> hotkeys;
    for (const Registered& entry : registered_) {
        if (entry.held) hotkeys.push_back(entry.hotkey);
    }
    return hotkeys;
}

bool WinHotkeyService::layout_types_with(HKL layout, const Registered& entry) const {
    if (layout == nullptr || !modifiers_reach_typing_level(entry.hotkey.modifiers)) return false;
    return !may_hold_hotkey(entry.hotkey, layouts_.level(layout, entry.virtual_key, entry.hotkey.modifiers));
}

void WinHotkeyService::hold_as_layout_allows(Registered& entry, HKL layout) {
    const bool wanted = !layout_types_with(layout, entry);
    if (wanted == entry.held) return;
    if (wanted) {
        // Another program may have taken the combination meanwhile; then it
        // stays unavailable until the next change of layout.
        entry.held =
            RegisterHotKey(sink_->handle(), entry.id, win_modifiers(entry.hotkey.modifiers), entry.virtual_key) != 0;
    } else {
        UnregisterHotKey(sink_->handle(), entry.id);
        entry.held = false;
    }
}

std::optional<LRESULT> WinHotkeyService::handle(UINT message, WPARAM wparam, LPARAM) {
    if (message == WM_TIMER && wparam == layout_timer_id) {
        follow_foreground_layout();
        return 0;
    }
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
        if (entry.active->load()) return;
        // The layout may have changed since the timer last looked: where
        // the key types there, the press was the user typing.
        if (const HKL layout = layouts_.foreground();
            layout != nullptr && modifiers_reach_typing_level(entry.hotkey.modifiers)) {
            const TypedLevel level = layouts_.level(layout, entry.virtual_key, entry.hotkey.modifiers);
            if (!may_hold_hotkey(entry.hotkey, level)) {
                const UINT virtual_key = entry.virtual_key;
                followed_layout_ = layout;
                for (Registered& each : registered_) hold_as_layout_allows(each, layout);
                watch_layout_while_needed();
                // Given back first: the dead key's retyped key must not
                // come back here.
                layouts_.retype(layout, virtual_key, level);
                return;
            }
        }
        entry.active->store(true);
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
