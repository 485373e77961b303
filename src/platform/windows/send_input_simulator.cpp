#include "platform/windows/send_input_simulator.h"

#include <windows.h>

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "platform/windows/win_error.h"

namespace quorvel::win {
namespace {

HKL foreground_layout() {
    const HWND foreground = GetForegroundWindow();
    const DWORD thread = foreground != nullptr ? GetWindowThreadProcessId(foreground, nullptr) : 0;
    // Thread 0 means the calling thread's layout.
    return GetKeyboardLayout(thread);
}

KeyStroke stroke_for(UINT virtual_key, HKL layout, bool extended = false,
                     ScanCodeOf scan_code_of = layout_scan_code) {
    return {static_cast<WORD>(virtual_key), static_cast<WORD>(scan_code_of(virtual_key, layout)), extended};
}

INPUT make_input(const KeyStroke& stroke, bool release) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = stroke.virtual_key;
    input.ki.wScan = stroke.scan_code;
    DWORD flags = 0;
    if (stroke.extended) flags |= KEYEVENTF_EXTENDEDKEY;
    if (release) flags |= KEYEVENTF_KEYUP;
    input.ki.dwFlags = flags;
    return input;
}

Outcome send_inputs(std::vector<INPUT>& inputs) {
    if (inputs.empty()) return {};
    const UINT count = static_cast<UINT>(inputs.size());
    const UINT sent = SendInput(count, inputs.data(), static_cast<int>(sizeof(INPUT)));
    if (sent == count) return {};
    // Another desktop or a program of higher integrity in front blocks
    // input without always setting an error code.
    if (GetLastError() == ERROR_SUCCESS) return fail("SendInput: the input was blocked");
    return fail_last_error("SendInput");
}

// The modifiers by side as GetAsyncKeyState names them, in the order
// held_modifiers() reports them.
struct SideKey {
    Key key;
    int virtual_key;
};
constexpr SideKey modifiers_by_side[] = {
    {Key::left_control, VK_LCONTROL}, {Key::right_control, VK_RCONTROL}, {Key::left_alt, VK_LMENU},
    {Key::right_alt, VK_RMENU},       {Key::left_shift, VK_LSHIFT},      {Key::right_shift, VK_RSHIFT},
    {Key::left_super, VK_LWIN},       {Key::right_super, VK_RWIN},
};

bool key_is_down(int virtual_key) { return (GetAsyncKeyState(virtual_key) & 0x8000) != 0; }

class SendInputSession final : public InputSession {
public:
    SendInputSession() : layout_(foreground_layout()) {}
    SendInputSession(const SendInputSession&) = delete;
    SendInputSession& operator=(const SendInputSession&) = delete;

    ~SendInputSession() override {
        std::vector<INPUT> inputs;
        for (auto it = pressed_.rbegin(); it != pressed_.rend(); ++it) inputs.push_back(make_input(*it, true));
        (void)send_inputs(inputs);
    }

    Outcome send(Key key, KeyDirection direction) override {
        const KeyEvent event{key, direction};
        return send_all(std::span(&event, 1));
    }

    // One SendInput call for all of them: Windows puts one call's events
    // into the input stream together, with no key of the user's in between.
    Outcome send_all(std::span<const KeyEvent> events) override {
        std::vector<INPUT> inputs;
        for (const KeyEvent& event : events) append_inputs(event, inputs);
        Outcome sent = send_inputs(inputs);
        if (sent) {
            for (const KeyEvent& event : events) note_sent(event);
        }
        return sent;
    }

    std::expected<Point, Error> pointer_position() override {
        POINT position{};
        if (!GetCursorPos(&position)) return fail_last_error("GetCursorPos");
        return Point{static_cast<std::int32_t>(position.x), static_cast<std::int32_t>(position.y)};
    }

    // The asynchronous key state: the keyboard's keys and any SendInput put
    // down, whichever program sent it.
    std::vector<Key> held_modifiers() override {
        std::vector<Key> held;
        for (const SideKey& side : modifiers_by_side) {
            if (key_is_down(side.virtual_key)) held.push_back(side.key);
        }
        return held;
    }

private:
    void append_inputs(const KeyEvent& event, std::vector<INPUT>& inputs) const {
        const KeyStroke stroke = primary_stroke(event.key);
        if (event.direction != KeyDirection::release) inputs.push_back(make_input(stroke, false));
        if (event.direction == KeyDirection::press || event.direction == KeyDirection::press_again) return;
        inputs.push_back(make_input(stroke, true));
        // Releasing Alt or Shift must free the right-hand key too when the
        // user holds that one; it is only sent when it is down, so the usual
        // sequence stays one event per step.
        if (const auto other = other_side(event.key); other && key_is_down(other->virtual_key)) {
            inputs.push_back(make_input(*other, true));
        }
    }

    // A key pressed again for the user is theirs: closing leaves it down.
    void note_sent(const KeyEvent& event) {
        const KeyStroke stroke = primary_stroke(event.key);
        if (event.direction == KeyDirection::press) {
            if (std::find(pressed_.begin(), pressed_.end(), stroke) == pressed_.end()) pressed_.push_back(stroke);
        } else if (event.direction != KeyDirection::press_again) {
            std::erase(pressed_, stroke);
        }
    }

    KeyStroke primary_stroke(Key key) const {
        return key_stroke(key, layout_);
    }

    std::optional<KeyStroke> other_side(Key key) const {
        switch (key) {
            case Key::alt: return stroke_for(VK_RMENU, layout_, true);
            case Key::shift: return stroke_for(VK_RSHIFT, layout_);
            default: return std::nullopt;
        }
    }

    HKL layout_;
    std::vector<KeyStroke> pressed_;
};

}  // namespace

UINT layout_scan_code(UINT virtual_key, HKL layout) { return MapVirtualKeyExW(virtual_key, MAPVK_VK_TO_VSC, layout); }

KeyStroke key_stroke(Key key, HKL layout, ScanCodeOf scan_code_of) {
    switch (key) {
        case Key::alt: return stroke_for(VK_MENU, layout, false, scan_code_of);
        case Key::shift: return stroke_for(VK_SHIFT, layout, false, scan_code_of);
        case Key::control: return stroke_for(VK_CONTROL, layout, false, scan_code_of);
        // 'C' is VK_C; VkKeyScanEx('c') would find no key on a layout
        // without a Latin c, where the virtual key is still there.
        case Key::letter_c: return stroke_for('C', layout, false, scan_code_of);
        case Key::insert: return stroke_for(VK_INSERT, layout, true, scan_code_of);
        // The right-hand Control and Alt and both Windows keys are extended
        // keys; the right Shift is not.
        case Key::left_control: return stroke_for(VK_LCONTROL, layout, false, scan_code_of);
        case Key::right_control: return stroke_for(VK_RCONTROL, layout, true, scan_code_of);
        case Key::left_alt: return stroke_for(VK_LMENU, layout, false, scan_code_of);
        case Key::right_alt: return stroke_for(VK_RMENU, layout, true, scan_code_of);
        case Key::left_shift: return stroke_for(VK_LSHIFT, layout, false, scan_code_of);
        case Key::right_shift: return stroke_for(VK_RSHIFT, layout, false, scan_code_of);
        case Key::left_super: return stroke_for(VK_LWIN, layout, true, scan_code_of);
        case Key::right_super: return stroke_for(VK_RWIN, layout, true, scan_code_of);
    }
    return {};
}

std::expected<std::unique_ptr<InputSession>, Error> SendInputSimulator::open() {
    return std::make_unique<SendInputSession>();
}

}  // namespace quorvel::win
