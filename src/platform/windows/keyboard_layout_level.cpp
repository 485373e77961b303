#include "platform/windows/keyboard_layout_level.h"

#include <array>
#include <vector>

namespace quorvel::win {
namespace {

// Bit 2 of ToUnicodeEx's flags: translate without changing the keyboard
// state.
constexpr UINT keep_keyboard_state = 1u << 2;

constexpr BYTE key_down = 0x80;

INPUT key_input(WORD virtual_key, WORD scan_code, DWORD flags) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = virtual_key;
    input.ki.wScan = scan_code;
    input.ki.dwFlags = flags;
    return input;
}

}  // namespace

HKL foreground_keyboard_layout() {
    const HWND window = GetForegroundWindow();
    if (window == nullptr) return nullptr;
    const DWORD thread = GetWindowThreadProcessId(window, nullptr);
    if (thread == 0) return nullptr;
    return GetKeyboardLayout(thread);
}

TypedLevel layout_typed_level(HKL layout, UINT virtual_key, unsigned modifiers) {
    std::array<BYTE, 256> state{};
    if (modifiers & modifier_control) state[VK_CONTROL] = state[VK_LCONTROL] = key_down;
    if (modifiers & modifier_alt) state[VK_MENU] = state[VK_RMENU] = key_down;
    if (modifiers & modifier_shift) state[VK_SHIFT] = state[VK_LSHIFT] = key_down;
    const UINT scan_code = MapVirtualKeyExW(virtual_key, MAPVK_VK_TO_VSC, layout);
    std::array<wchar_t, 8> buffer{};
    const int result = ToUnicodeEx(virtual_key, scan_code, state.data(), buffer.data(), static_cast<int>(buffer.size()),
                                   keep_keyboard_state, layout);
    std::u16string written;
    for (const wchar_t unit : buffer) written.push_back(static_cast<char16_t>(unit));
    return typed_level_from(result, written);
}

void retype_level(HKL layout, UINT virtual_key, const TypedLevel& level) {
    std::vector<INPUT> inputs;
    if (level.kind == TypedLevel::Kind::characters) {
        for (const char16_t unit : level.text) {
            inputs.push_back(key_input(0, static_cast<WORD>(unit), KEYEVENTF_UNICODE));
            inputs.push_back(key_input(0, static_cast<WORD>(unit), KEYEVENTF_UNICODE | KEYEVENTF_KEYUP));
        }
    } else if (level.kind == TypedLevel::Kind::dead_key) {
        const auto scan_code = static_cast<WORD>(MapVirtualKeyExW(virtual_key, MAPVK_VK_TO_VSC, layout));
        inputs.push_back(key_input(static_cast<WORD>(virtual_key), scan_code, 0));
        inputs.push_back(key_input(static_cast<WORD>(virtual_key), scan_code, KEYEVENTF_KEYUP));
    }
    if (!inputs.empty()) SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

}  // namespace quorvel::win
