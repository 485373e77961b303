// The simulated copy shortcut against a real edit control in another
// process, with the user's clipboard saved and put back around it.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/send_input_simulator.h"
#include "platform/windows/win_clipboard.h"
#include "windows/child_process.h"
#include "windows/clipboard_fixture.h"

namespace quorvel::win {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::clipboard_seen_by_another_program;
using testing::put_on_clipboard;
using testing::unicode_text_bytes;

bool key_down(int virtual_key) { return (GetAsyncKeyState(virtual_key) & 0x8000) != 0; }

void send_key(WORD virtual_key, bool release, bool extended = false) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = virtual_key;
    input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(virtual_key, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = (release ? KEYEVENTF_KEYUP : 0) | (extended ? KEYEVENTF_EXTENDEDKEY : 0);
    SendInput(1, &input, sizeof(input));
}

// Whatever a case left held goes up before the next.
void release_all_modifiers() {
    for (const int key : {VK_LCONTROL, VK_LMENU, VK_LSHIFT, VK_RSHIFT}) send_key(static_cast<WORD>(key), true);
    send_key(VK_RCONTROL, true, true);
    send_key(VK_RMENU, true, true);
    std::this_thread::sleep_for(50ms);
}

struct EditWindow {
    ChildProcess process;
    HWND window = nullptr;
};

// Starts the edit control program and waits until its window is in front.
std::optional<EditWindow> open_edit_window(const std::wstring& text, int start, int end) {
    auto process = ChildProcess::start(
        L"edit_control_app.exe", {L"--text", text, L"--select", std::to_wstring(start), std::to_wstring(end)});
    if (!process) return std::nullopt;
    const auto ready = process->read_line(30s);
    if (!ready || ready->rfind("ready ", 0) != 0) return std::nullopt;
    const auto window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(std::stoull(ready->substr(6), nullptr, 16)));
    for (int i = 0; i < 200 && GetForegroundWindow() != window; ++i) std::this_thread::sleep_for(10ms);
    if (GetForegroundWindow() != window) return std::nullopt;
    return EditWindow{std::move(*process), window};
}

// The reading action's copy, step for step, with this back-end's facilities.
std::string copy_selection(WinClipboard& clipboard) {
    (void)clipboard.clear();
    std::this_thread::sleep_for(120ms);
    SendInputSimulator input;
    if (auto session = input.open()) {
        EXPECT_TRUE((*session)->send(Key::alt, KeyDirection::release));
        EXPECT_TRUE((*session)->send(Key::shift, KeyDirection::release));
        EXPECT_TRUE((*session)->send(Key::control, KeyDirection::press));
        EXPECT_TRUE((*session)->send(Key::letter_c, KeyDirection::click));
        EXPECT_TRUE((*session)->send(Key::control, KeyDirection::release));
    } else {
        ADD_FAILURE() << session.error().message;
    }
    for (int check = 0; check < 16; ++check) {
        std::this_thread::sleep_for(50ms);
        if (auto text = clipboard.get_text(); text && !text->empty()) return *text;
    }
    return {};
}

// Runs `work` on a worker, as the reading actions run, while this thread
// keeps its message loop going as the program's main thread does: the
// clipboard's owner window lives here, and a program that empties the
// clipboard waits for that window to answer.
template <class F>
auto on_worker_while_pumping(F work) {
    decltype(work()) result{};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result = work();
        done = true;
    });
    while (!done) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
    worker.join();
    return result;
}

struct HeldKeys {
    const char* name;
    std::vector<std::pair<WORD, bool>> keys;  // virtual key, extended
};

void PrintTo(const HeldKeys& held, std::ostream* out) { *out << held.name; }

class WinCopyTest : public ::testing::TestWithParam<HeldKeys> {
protected:
    void TearDown() override { release_all_modifiers(); }
};

// The user may still hold the hotkey's modifiers, on either side, when the
// copy starts: Alt and Shift must go up first or the program sees another
// shortcut.
INSTANTIATE_TEST_SUITE_P(
    Modifiers, WinCopyTest,
    ::testing::Values(HeldKeys{"nothing_held", {}},
                      HeldKeys{"ctrl_and_alt_held", {{VK_LCONTROL, false}, {VK_LMENU, false}}},
                      HeldKeys{"right_alt_and_shift_held", {{VK_RCONTROL, true}, {VK_RMENU, true}, {VK_RSHIFT, false}}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_P(WinCopyTest, CopiesTheSelectionAndPutsTheClipboardBack) {
    const std::wstring text = L"Alpha beta\r\ngamma \u03b4\u03ad\u03bb\u03c4\u03b1 end";
    auto edit = open_edit_window(text, 6, 23);  // "beta\r\ngamma δέλτα"
    ASSERT_TRUE(edit) << "the edit control program did not come up in front";

    WinClipboard clipboard;
    const UINT custom = RegisterClipboardFormatW(L"Quorvel Test Binary");
    ASSERT_TRUE(put_on_clipboard({{CF_UNICODETEXT, unicode_text_bytes(L"the user's text")},
                                  {custom, std::string("\x00\x01\xfe\xff", 4)}}));
    const std::vector<std::string> before = clipboard_seen_by_another_program();
    const auto saved = clipboard.save_all();
    ASSERT_TRUE(saved) << saved.error().message;

    for (const auto& [key, extended] : GetParam().keys) send_key(key, false, extended);
    std::this_thread::sleep_for(50ms);

    const std::string copied = on_worker_while_pumping([&] { return copy_selection(clipboard); });
    EXPECT_EQ(copied, "beta\r\ngamma \xCE\xB4\xCE\xAD\xCE\xBB\xCF\x84\xCE\xB1");
    // Only the keys the user holds are still down; nothing of ours.
    EXPECT_FALSE(key_down('C'));
    EXPECT_FALSE(key_down(VK_MENU));
    EXPECT_FALSE(key_down(VK_SHIFT));

    const auto restored = on_worker_while_pumping([&] { return clipboard.restore_all(*saved); });
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(clipboard_seen_by_another_program(), before);
}

TEST(SendInputSession, ClosingReleasesWhatItPressed) {
    release_all_modifiers();
    SendInputSimulator input;
    {
        auto session = input.open();
        ASSERT_TRUE(session) << session.error().message;
        ASSERT_TRUE((*session)->send(Key::control, KeyDirection::press));
        ASSERT_TRUE((*session)->send(Key::shift, KeyDirection::press));
        ASSERT_TRUE((*session)->send(Key::shift, KeyDirection::release));
        std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(key_down(VK_CONTROL));
        EXPECT_FALSE(key_down(VK_SHIFT));
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(key_down(VK_CONTROL));
}

TEST(SendInputSession, HeldModifiersNameEachSideThatIsDown) {
    using enum Key;
    struct Case {
        const char* name;
        std::vector<std::pair<WORD, bool>> down;  // virtual key, extended
        std::vector<Key> held;
    };
    // The Windows keys only beside another key: alone, their release opens
    // the Start menu. Wine counts a right Shift sent through SendInput as
    // the left one, so that key is not among them.
    const Case cases[] = {
        {"nothing", {}, {}},
        {"the hotkey's modifiers", {{VK_LCONTROL, false}, {VK_LMENU, false}}, {left_control, left_alt}},
        {"right-hand keys", {{VK_RCONTROL, true}, {VK_RMENU, true}}, {right_control, right_alt}},
        {"Shift and both Windows keys", {{VK_LSHIFT, false}, {VK_LWIN, true}, {VK_RWIN, true}},
         {left_shift, left_super, right_super}},
        {"keys that are no modifiers", {{'R', false}, {VK_INSERT, true}}, {}},
    };
    SendInputSimulator input;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        release_all_modifiers();
        for (const auto& [key, extended] : c.down) send_key(key, false, extended);
        std::this_thread::sleep_for(50ms);
        {
            auto session = input.open();
            ASSERT_TRUE(session) << session.error().message;
            EXPECT_EQ((*session)->held_modifiers(), c.held);
        }
        for (const auto& [key, extended] : c.down) send_key(key, true, extended);
    }
    for (const WORD key : {static_cast<WORD>(VK_LWIN), static_cast<WORD>(VK_RWIN)}) send_key(key, true, true);
    release_all_modifiers();
}

// The reading action's copy over the Ctrl+Alt the user still holds after
// Ctrl+Alt+R: the edit control gets Ctrl+C, and the user's next letter is
// still the hotkey Ctrl+Alt+P, not a P typed over the selection.
TEST(SendInputSession, KeysPressedAgainKeepTheUsersNextLetterAHotkey) {
    release_all_modifiers();
    const std::wstring text = L"keep this sentence as it is";
    auto edit = open_edit_window(text, 5, 9);  // "this"
    ASSERT_TRUE(edit) << "the edit control program did not come up in front";
    constexpr int hotkey_id = 1;
    ASSERT_TRUE(RegisterHotKey(nullptr, hotkey_id, MOD_CONTROL | MOD_ALT | MOD_NOREPEAT, 'P'));

    send_key(VK_LCONTROL, false);
    send_key(VK_LMENU, false);
    std::this_thread::sleep_for(50ms);
    const KeyEvent copy[] = {{Key::alt, KeyDirection::release},          {Key::shift, KeyDirection::release},
                             {Key::control, KeyDirection::press},        {Key::letter_c, KeyDirection::click},
                             {Key::control, KeyDirection::release},      {Key::left_control, KeyDirection::press_again},
                             {Key::left_alt, KeyDirection::press_again}};
    WinClipboard clipboard;
    const std::string copied = on_worker_while_pumping([&] {
        (void)clipboard.clear();
        SendInputSimulator input;
        auto session = input.open();
        if (!session) return std::string("no session: ") + session.error().message;
        if (auto sent = (*session)->send_all(copy); !sent) return std::string("not sent: ") + sent.error().message;
        session->reset();
        for (int check = 0; check < 16; ++check) {
            std::this_thread::sleep_for(50ms);
            if (auto got = clipboard.get_text(); got && !got->empty()) return *got;
        }
        return std::string();
    });
    EXPECT_EQ(copied, "this");
    EXPECT_TRUE(key_down(VK_LCONTROL));
    EXPECT_TRUE(key_down(VK_LMENU));
    EXPECT_FALSE(key_down('C'));

    send_key('P', false);
    send_key('P', true);
    bool hotkey = false;
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!hotkey && std::chrono::steady_clock::now() < deadline) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_HOTKEY && message.wParam == hotkey_id) hotkey = true;
            DispatchMessageW(&message);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    release_all_modifiers();
    UnregisterHotKey(nullptr, hotkey_id);
    EXPECT_TRUE(hotkey) << "Ctrl+Alt+P did not arrive as the hotkey";

    // The control says its text as it closes.
    ASSERT_TRUE(PostMessageW(edit->window, WM_CLOSE, 0, 0));
    const auto said = edit->process.read_to_exit(15s);
    ASSERT_TRUE(said);
    std::string expected = "text ";
    for (const wchar_t unit : text) {
        char hex[3];
        std::snprintf(hex, sizeof(hex), "%02x", static_cast<unsigned>(unit));
        expected += hex;
    }
    EXPECT_NE(said->find(expected), std::string::npos) << *said;
}

TEST(SendInputSession, ReportsThePointerPosition) {
    // Wine sizes its desktop for a process once it makes a window; until
    // then every pointer position is clipped to (0, 0).
    const HWND window = CreateWindowExW(0, L"STATIC", L"pointer", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(SetCursorPos(321, 123));
    std::this_thread::sleep_for(50ms);
    SendInputSimulator input;
    auto session = input.open();
    ASSERT_TRUE(session) << session.error().message;
    const auto position = (*session)->pointer_position();
    ASSERT_TRUE(position) << position.error().message;
    EXPECT_EQ(position->x, 321);
    EXPECT_EQ(position->y, 123);
    DestroyWindow(window);
}

}  // namespace
}  // namespace quorvel::win
