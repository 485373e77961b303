#include "platform/linux/x11/xtest_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel::gtk {
namespace {

constexpr auto grab_poll_interval = std::chrono::milliseconds(5);
constexpr auto grab_wait_limit = std::chrono::milliseconds(500);

// The key a press goes to first; a release covers the other side too, since
// the user may be holding either.
struct KeySyms {
    KeySym primary;
    KeySym other;  // NoSymbol when the key has one side
};

KeySyms keysyms_for(Key key) {
    switch (key) {
        case Key::alt: return {XK_Alt_L, XK_Alt_R};
        case Key::shift: return {XK_Shift_L, XK_Shift_R};
        case Key::control: return {XK_Control_L, NoSymbol};
        case Key::letter_c: return {XK_c, NoSymbol};
        case Key::insert: return {XK_Insert, NoSymbol};
        case Key::left_control: return {XK_Control_L, NoSymbol};
        case Key::right_control: return {XK_Control_R, NoSymbol};
        case Key::left_alt: return {XK_Alt_L, NoSymbol};
        case Key::right_alt: return {XK_Alt_R, NoSymbol};
        case Key::left_shift: return {XK_Shift_L, NoSymbol};
        case Key::right_shift: return {XK_Shift_R, NoSymbol};
        case Key::left_super: return {XK_Super_L, NoSymbol};
        case Key::right_super: return {XK_Super_R, NoSymbol};
    }
    return {NoSymbol, NoSymbol};
}

// In the order held_modifiers() reports them.
constexpr Key modifiers_by_side[] = {Key::left_control, Key::right_control, Key::left_alt,   Key::right_alt,
                                     Key::left_shift,   Key::right_shift,   Key::left_super, Key::right_super};

using KeyMap = std::array<char, 32>;

// The core keyboard's keys down now: those of every keyboard, XTest's
// included.
KeyMap keys_down(Display* display) {
    KeyMap keys{};
    XQueryKeymap(display, keys.data());
    return keys;
}

bool is_down(const KeyMap& keys, KeyCode keycode) { return (keys[keycode / 8] & (1 << (keycode % 8))) != 0; }

}  // namespace

struct XTestInputSimulator::Connection {
    explicit Connection(Display* opened) : display(opened) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { XCloseDisplay(display); }

    // The server tells every client when the keyboard map changes; Xlib
    // brings its copy up to date as it reads those events. Read here, they
    // do not pile up in a queue nobody else empties; nothing else arrives,
    // since this connection selects no events.
    void catch_up_with_keymap() {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
        }
    }

    // The server keeps each keyboard's keys apart, XTest's among them, and
    // takes no second press of a key one keyboard already has down. A key
    // pressed again for the user stays down on XTest's keyboard after the
    // user lets go of it on theirs, where a later press through XTest, the
    // copy's Control, would then be lost. Once the key is up for everyone,
    // a release through XTest clears it there and reaches no client.
    void let_go_of_handed_back() {
        if (handed_back.empty()) return;
        const KeyMap keys = keys_down(display);
        const auto released = std::erase_if(handed_back, [&](KeyCode keycode) {
            if (is_down(keys, keycode)) return false;
            XTestFakeKeyEvent(display, keycode, False, CurrentTime);
            return true;
        });
        if (released > 0) XSync(display, False);
    }

    Display* display;
    // Keys pressed again for the user and not released through XTest since.
    std::vector<KeyCode> handed_back;
};

namespace {

class XTestSession final : public InputSession {
public:
    XTestSession(std::shared_ptr<XTestInputSimulator::Connection> connection, std::shared_ptr<std::mutex> mutex,
                 std::unique_lock<std::mutex> turn, std::function<bool()> grab_busy)
        : connection_(std::move(connection)), display_(connection_->display), mutex_(std::move(mutex)),
          turn_(std::move(turn)), grab_busy_(std::move(grab_busy)) {}
    XTestSession(const XTestSession&) = delete;
    XTestSession& operator=(const XTestSession&) = delete;

    ~XTestSession() override {
        // A sequence that let go of every key it pressed has nothing left to
        // wait for.
        if (pressed_.empty()) return;
        for (KeyCode keycode : pressed_) fake(keycode, false);
        XSync(display_, False);
    }

    Outcome send(Key key, KeyDirection direction) override {
        wait_for_grab();
        Outcome outcome = queue(key, direction);
        // Waits until the server has dealt the events out, so whatever the
        // caller does next (reading the clipboard) sees their effect.
        XSync(display_, False);
        return outcome;
    }

    // The server deals out one connection's events in the order they came,
    // so one wait at the end has the same effect as one after each.
    Outcome send_all(std::span<const KeyEvent> events) override {
        wait_for_grab();
        Outcome all;
        for (const KeyEvent& event : events) {
            if (auto queued = queue(event.key, event.direction); !queued && all) all = std::move(queued);
        }
        XSync(display_, False);
        return all;
    }

    std::vector<Key> held_modifiers() override {
        const KeyMap keys = keys_down(display_);
        std::vector<Key> held;
        for (Key modifier : modifiers_by_side) {
            const KeyCode keycode = XKeysymToKeycode(display_, keysyms_for(modifier).primary);
            if (keycode != 0 && is_down(keys, keycode)) held.push_back(modifier);
        }
        return held;
    }

    std::expected<Point, Error> pointer_position() override {
        ::Window root = 0;
        ::Window child = 0;
        int root_x = 0;
        int root_y = 0;
        int window_x = 0;
        int window_y = 0;
        unsigned mask = 0;
        if (!XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &root_x, &root_y,
                           &window_x, &window_y, &mask)) {
            return fail("the pointer is on another screen");
        }
        return Point{root_x, root_y};
    }

private:
    Outcome queue(Key key, KeyDirection direction) {
        const KeySyms syms = keysyms_for(key);
        const KeyCode primary = XKeysymToKeycode(display_, syms.primary);
        if (primary == 0) return fail("no key for that symbol in the current keymap");
        const KeyCode other = syms.other == NoSymbol ? 0 : XKeysymToKeycode(display_, syms.other);
        if (direction == KeyDirection::press_again) {
            fake(primary, true);
            if (std::ranges::find(connection_->handed_back, primary) == connection_->handed_back.end()) {
                connection_->handed_back.push_back(primary);
            }
            return {};
        }
        if (direction != KeyDirection::release) {
            fake(primary, true);
            if (std::find(pressed_.begin(), pressed_.end(), primary) == pressed_.end()) {
                pressed_.push_back(primary);
            }
        }
        if (direction != KeyDirection::press) {
            release(primary);
            if (other != 0 && other != primary) release(other);
        }
        return {};
    }

    void fake(KeyCode keycode, bool press) { XTestFakeKeyEvent(display_, keycode, press ? True : False, CurrentTime); }

    void release(KeyCode keycode) {
        fake(keycode, false);
        std::erase(pressed_, keycode);
        std::erase(connection_->handed_back, keycode);
    }

    // Gives up after a while: a stuck grab must not stop the action for good.
    void wait_for_grab() {
        if (!grab_busy_) return;
        const auto deadline = std::chrono::steady_clock::now() + grab_wait_limit;
        while (grab_busy_() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(grab_poll_interval);
        }
    }

    std::shared_ptr<XTestInputSimulator::Connection> connection_;
    Display* display_;
    std::shared_ptr<std::mutex> mutex_;  // outlives the lock on it, whatever the simulator does
    std::unique_lock<std::mutex> turn_;
    std::function<bool()> grab_busy_;
    std::vector<KeyCode> pressed_;
};

}  // namespace

XTestInputSimulator::XTestInputSimulator(std::string display_name, std::function<bool()> grab_busy)
    : display_name_(std::move(display_name)), grab_busy_(std::move(grab_busy)) {}

XTestInputSimulator::~XTestInputSimulator() = default;

std::expected<std::unique_ptr<InputSession>, Error> XTestInputSimulator::open() {
    std::unique_lock turn(*turn_);
    if (!connection_) {
        Display* display = XOpenDisplay(display_name_.empty() ? nullptr : display_name_.c_str());
        if (display == nullptr) return fail("cannot open X display '" + display_name_ + "'");
        int event_base = 0;
        int error_base = 0;
        int major = 0;
        int minor = 0;
        if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
            XCloseDisplay(display);
            return fail("the X server has no XTest extension");
        }
        connection_ = std::make_shared<Connection>(display);
    }
    connection_->catch_up_with_keymap();
    connection_->let_go_of_handed_back();
    return std::make_unique<XTestSession>(connection_, turn_, std::move(turn), grab_busy_);
}

}  // namespace quorvel::gtk
