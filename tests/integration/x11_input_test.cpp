// System-wide hotkeys and simulated input against a private Xvfb server.

// gtest first: Xlib defines macros (None, Bool) that clash with its names.
#include <gtest/gtest.h>

#include "support/private_xvfb.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11/x11_hotkeys.h"
#include "platform/linux/x11/xtest_input.h"

namespace quorvel::gtk {
namespace {

using namespace std::chrono_literals;

std::string& display_name() {
    static std::string name;
    return name;
}

// A client of its own, as another program on the desktop would be.
class OtherClient {
public:
    OtherClient() : display_(XOpenDisplay(display_name().c_str())) {}
    OtherClient(const OtherClient&) = delete;
    OtherClient& operator=(const OtherClient&) = delete;
    ~OtherClient() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }

    Display* get() const { return display_; }

    KeyCode keycode(KeySym sym) const { return XKeysymToKeycode(display_, sym); }

    void key(KeySym sym, bool press) const {
        XTestFakeKeyEvent(display_, keycode(sym), press ? True : False, CurrentTime);
        XSync(display_, False);
    }

    bool is_down(KeySym sym) const {
        char keys[32] = {};
        XQueryKeymap(display_, keys);
        const KeyCode code = keycode(sym);
        return (keys[code / 8] & (1 << (code % 8))) != 0;
    }

private:
    Display* display_;
};

// Connected before GTK: when both have requests waiting, the server tends to
// serve this one first.
std::unique_ptr<OtherClient>& first_client() {
    static std::unique_ptr<OtherClient> client;
    return client;
}

// Starts an Xvfb of our own, then GTK on it.
class XvfbEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        XInitThreads();
        ASSERT_TRUE(server_.start(640, 480)) << "no Xvfb could be started";
        display_name() = server_.name();
        setenv("DISPLAY", display_name().c_str(), 1);
        first_client() = std::make_unique<OtherClient>();
        ASSERT_NE(first_client()->get(), nullptr);
        gdk_set_allowed_backends("x11");
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }

    void TearDown() override {
        first_client().reset();
        server_.stop();
    }

private:
    quorvel::testing::PrivateXvfb server_;
};

const auto* const xvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

struct Step {
    KeySym sym;
    bool press;
};

constexpr Step down(KeySym sym) { return {sym, true}; }
constexpr Step up(KeySym sym) { return {sym, false}; }

void play(const OtherClient& client, const std::vector<Step>& steps) {
    for (const Step& step : steps) client.key(step.sym, step.press);
}

// Runs the GTK main loop until done() holds or a deadline passes.
template <class Done>
bool pump_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!done()) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (done()) break;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// For checks that something does NOT arrive: gives stray events time to show up.
void pump_for(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(2ms);
    }
}

struct Delivered {
    Hotkey hotkey;
    HotkeyState state;
    friend bool operator==(const Delivered&, const Delivered&) = default;
};

std::ostream& operator<<(std::ostream& out, const Delivered& d) {
    return out << "{mods " << d.hotkey.modifiers << " '" << d.hotkey.key << "' "
               << (d.state == HotkeyState::pressed ? "pressed" : "released") << "}";
}

constexpr Hotkey ctrl_alt(char key) { return {modifier_control | modifier_alt, key}; }

class X11Hotkeys : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(other_.get(), nullptr);
        service_ = std::make_unique<X11HotkeyService>(
            [this](const Hotkey& hotkey, HotkeyState state) { events_.push_back({hotkey, state}); });
    }

    void TearDown() override {
        for (KeySym sym : {XK_r, XK_s, XK_p, XK_c, XK_Control_L, XK_Control_R, XK_Alt_L, XK_Alt_R, XK_Shift_L,
                           XK_Shift_R, XK_Super_L, XK_Super_R}) {
            other_.key(sym, false);
        }
        service_.reset();
        XSync(other_.get(), False);
    }

    bool wait_for_events(std::size_t count) {
        return pump_until([&] { return events_.size() >= count; });
    }

    // Press and release of `hotkey` as a pair, nothing else.
    std::vector<Delivered> one_press(Hotkey hotkey) {
        return {{hotkey, HotkeyState::pressed}, {hotkey, HotkeyState::released}};
    }

    OtherClient other_;
    std::vector<Delivered> events_;
    std::unique_ptr<X11HotkeyService> service_;
};

TEST_F(X11Hotkeys, PressAndReleaseDeliverOnePressedThenOneReleasedWhateverTheOrderAndLocks) {
    ASSERT_TRUE(service_->register_hotkey(ctrl_alt('r')));
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"key up first",
         {down(XK_Control_L), down(XK_Alt_L), down(XK_r), up(XK_r), up(XK_Alt_L), up(XK_Control_L)}},
        {"key up while modifiers stay down",
         {down(XK_Control_L), down(XK_Alt_L), down(XK_r), up(XK_r)}},
        {"modifiers up first",
         {down(XK_Control_L), down(XK_Alt_L), down(XK_r), up(XK_Control_L), up(XK_Alt_L), up(XK_r)}},
        {"caps lock on",
         {down(XK_Caps_Lock), up(XK_Caps_Lock), down(XK_Control_L), down(XK_Alt_L), down(XK_r),
          up(XK_r), up(XK_Alt_L), up(XK_Control_L), down(XK_Caps_Lock), up(XK_Caps_Lock)}},
        {"num lock on",
         {down(XK_Num_Lock), up(XK_Num_Lock), down(XK_Control_L), down(XK_Alt_L), down(XK_r),
          up(XK_r), up(XK_Alt_L), up(XK_Control_L), down(XK_Num_Lock), up(XK_Num_Lock)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events_.clear();
        play(other_, c.steps);
        ASSERT_TRUE(wait_for_events(2));
        EXPECT_EQ(events_, one_press(ctrl_alt('r')));
        EXPECT_FALSE(service_->grab_active());
        play(other_, {up(XK_Alt_L), up(XK_Control_L)});
    }
}

TEST_F(X11Hotkeys, GrabIsActiveOnlyWhileTheHotkeyIsHeld) {
    ASSERT_TRUE(service_->register_hotkey(ctrl_alt('r')));
    play(other_, {down(XK_Control_L), down(XK_Alt_L), down(XK_r)});
    ASSERT_TRUE(wait_for_events(1));
    EXPECT_TRUE(service_->grab_active());
    play(other_, {up(XK_r)});
    ASSERT_TRUE(wait_for_events(2));
    EXPECT_FALSE(service_->grab_active());
}

TEST_F(X11Hotkeys, HoldingTheKeyDeliversOnePressed) {
    ASSERT_TRUE(service_->register_hotkey(ctrl_alt('r')));
    // The server repeats a held key after a delay; make that quick.
    ASSERT_TRUE(XkbSetAutoRepeatRate(other_.get(), XkbUseCoreKbd, 50, 10));
    XSync(other_.get(), False);
    play(other_, {down(XK_Control_L), down(XK_Alt_L), down(XK_r), down(XK_r)});
    pump_for(400ms);
    play(other_, {up(XK_r), down(XK_r), up(XK_r), up(XK_Alt_L), up(XK_Control_L)});
    ASSERT_TRUE(wait_for_events(4));
    pump_for(100ms);
    XkbSetAutoRepeatRate(other_.get(), XkbUseCoreKbd, 660, 40);  // the server's default
    std::vector<Delivered> expected = one_press(ctrl_alt('r'));
    expected.insert(expected.end(), expected.begin(), expected.end());
    EXPECT_EQ(events_, expected);
}

TEST_F(X11Hotkeys, HotkeysOnTheSameKeyAreToldApartByModifiers) {
    const Hotkey with_shift{modifier_control | modifier_alt | modifier_shift, 'r'};
    ASSERT_TRUE(service_->register_hotkey(ctrl_alt('r')));
    ASSERT_TRUE(service_->register_hotkey(with_shift));
    play(other_, {down(XK_Control_L), down(XK_Shift_L), down(XK_Alt_L), down(XK_r), up(XK_r),
                  up(XK_Shift_L), down(XK_r), up(XK_r), up(XK_Alt_L), up(XK_Control_L)});
    ASSERT_TRUE(wait_for_events(4));
    std::vector<Delivered> expected = one_press(with_shift);
    for (const Delivered& d : one_press(ctrl_alt('r'))) expected.push_back(d);
    EXPECT_EQ(events_, expected);
}

TEST_F(X11Hotkeys, OtherModifierCombinationsDeliverNothing) {
    ASSERT_TRUE(service_->register_hotkey(ctrl_alt('r')));
    const std::vector<Step> others[] = {
        {down(XK_Control_L), down(XK_Shift_L), down(XK_Alt_L), down(XK_r), up(XK_r), up(XK_Alt_L),
         up(XK_Shift_L), up(XK_Control_L)},
        {down(XK_Control_L), down(XK_r), up(XK_r), up(XK_Control_L)},
        {down(XK_Alt_L), down(XK_r), up(XK_r), up(XK_Alt_L)},
        {down(XK_r), up(XK_r)},
    };
    for (const auto& steps : others) play(other_, steps);
    // The real hotkey afterwards marks the point by which any stray event
    // would have arrived.
    play(other_, {down(XK_Control_L), down(XK_Alt_L), down(XK_r), up(XK_r), up(XK_Alt_L),
                  up(XK_Control_L)});
    ASSERT_TRUE(wait_for_events(2));
    pump_for(200ms);
    EXPECT_EQ(events_, one_press(ctrl_alt('r')));
}

int last_x_error = 0;
int record_x_error(Display*, XErrorEvent* event) {
    last_x_error = event->error_code;
    return 0;
}

// Grabs on behalf of another program; returns the X error code (0 when granted).
// Every use of a client here ends in a round trip, so errors from earlier
// requests are in by now; the grabs go out with nothing ahead of them.
int grab_elsewhere(const OtherClient& client, KeySym sym, std::initializer_list<unsigned> masks) {
    last_x_error = 0;
    XErrorHandler previous = XSetErrorHandler(record_x_error);
    for (unsigned mask : masks) {
        XGrabKey(client.get(), client.keycode(sym), mask, DefaultRootWindow(client.get()), False,
                 GrabModeAsync, GrabModeAsync);
    }
    XSync(client.get(), False);
    XSetErrorHandler(previous);
    return last_x_error;
}

TEST_F(X11Hotkeys, CombinationHeldByAnotherProgramFailsAndOthersStillWork) {
    const unsigned ctrl_alt_mask = ControlMask | Mod1Mask;
    ASSERT_EQ(grab_elsewhere(other_, XK_s,
                             {ctrl_alt_mask, ctrl_alt_mask | LockMask, ctrl_alt_mask | Mod2Mask,
                              ctrl_alt_mask | LockMask | Mod2Mask}),
              0);
    EXPECT_FALSE(service_->register_hotkey(ctrl_alt('s')));

    ASSERT_TRUE(service_->register_hotkey(ctrl_alt('p')));
    play(other_, {down(XK_Control_L), down(XK_Alt_L), down(XK_p), up(XK_p), up(XK_Alt_L),
                  up(XK_Control_L)});
    ASSERT_TRUE(wait_for_events(2));
    EXPECT_EQ(events_, one_press(ctrl_alt('p')));
}

void ungrab_elsewhere(const OtherClient& client, KeySym sym) {
    XUngrabKey(client.get(), client.keycode(sym), AnyModifier, DefaultRootWindow(client.get()));
    XSync(client.get(), False);
}

// The keys must be free the moment our call returns, not once the server
// gets round to our connection: another program may grab them next. Repeated
// because the server only now and then serves the other client first.
constexpr int rounds_for_ordering = 200;

TEST_F(X11Hotkeys, FailedRegistrationLetsGoOfTheVariantsItDidGet) {
    const unsigned ctrl_alt_mask = ControlMask | Mod1Mask;
    for (int round = 0; round < rounds_for_ordering; ++round) {
        SCOPED_TRACE(round);
        // Only the CapsLock variant is taken, so our other three grabs succeed first.
        ASSERT_EQ(grab_elsewhere(*first_client(), XK_s, {ctrl_alt_mask | LockMask}), 0);
        EXPECT_FALSE(service_->register_hotkey(ctrl_alt('s')));
        ASSERT_EQ(grab_elsewhere(*first_client(), XK_s, {ctrl_alt_mask, ctrl_alt_mask | Mod2Mask}), 0);
        ungrab_elsewhere(*first_client(), XK_s);
    }
}

TEST_F(X11Hotkeys, ReleasedHotkeysAreFreeForAnotherProgramAtOnce) {
    const unsigned ctrl_alt_mask = ControlMask | Mod1Mask;
    for (int round = 0; round < rounds_for_ordering; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(service_->register_hotkey(ctrl_alt('r')));
        service_->release();
        ASSERT_EQ(grab_elsewhere(*first_client(), XK_r,
                                 {ctrl_alt_mask, ctrl_alt_mask | LockMask, ctrl_alt_mask | Mod2Mask,
                                  ctrl_alt_mask | LockMask | Mod2Mask}),
                  0);
        ungrab_elsewhere(*first_client(), XK_r);
        service_ = std::make_unique<X11HotkeyService>([](const Hotkey&, HotkeyState) {});
    }
}

TEST_F(X11Hotkeys, RegisteringOffTheMainThreadFails) {
    Outcome outcome;
    std::thread([&] { outcome = service_->register_hotkey(ctrl_alt('r')); }).join();
    EXPECT_FALSE(outcome);
}

class XTestInput : public X11Hotkeys {};

TEST_F(XTestInput, PointerPositionIsWhereThePointerWentLast) {
    XTestInputSimulator simulator(display_name(), {});
    auto session = simulator.open();
    ASSERT_TRUE(session) << session.error().message;
    for (const Point target : {Point{123, 45}, Point{7, 300}}) {
        XTestFakeMotionEvent(other_.get(), -1, target.x, target.y, CurrentTime);
        XSync(other_.get(), False);
        const auto position = (*session)->pointer_position();
        ASSERT_TRUE(position);
        EXPECT_EQ(position->x, target.x);
        EXPECT_EQ(position->y, target.y);
    }
}

TEST_F(XTestInput, ClosingTheSessionReleasesKeysLeftDown) {
    XTestInputSimulator simulator(display_name(), {});
    const std::pair<Key, KeySym> keys[] = {{Key::alt, XK_Alt_L},
                                           {Key::shift, XK_Shift_L},
                                           {Key::control, XK_Control_L},
                                           {Key::letter_c, XK_c}};
    auto session = simulator.open();
    ASSERT_TRUE(session);
    for (const auto& [key, sym] : keys) {
        ASSERT_TRUE((*session)->send(key, KeyDirection::press));
        EXPECT_TRUE(other_.is_down(sym)) << sym;
    }
    session->reset();
    for (const auto& [key, sym] : keys) EXPECT_FALSE(other_.is_down(sym)) << sym;
}

TEST_F(XTestInput, ReleaseAndClickLeaveTheKeyUp) {
    XTestInputSimulator simulator(display_name(), {});
    auto session = simulator.open();
    ASSERT_TRUE(session);
    ASSERT_TRUE((*session)->send(Key::shift, KeyDirection::press));
    ASSERT_TRUE((*session)->send(Key::shift, KeyDirection::release));
    EXPECT_FALSE(other_.is_down(XK_Shift_L));
    // The user's own right Alt goes up too.
    other_.key(XK_Alt_R, true);
    ASSERT_TRUE(other_.is_down(XK_Alt_R));
    ASSERT_TRUE((*session)->send(Key::alt, KeyDirection::click));
    EXPECT_FALSE(other_.is_down(XK_Alt_L));
    EXPECT_FALSE(other_.is_down(XK_Alt_R));
}

TEST_F(XTestInput, ControlAndClickedCReachAHotkeyGrab) {
    const Hotkey ctrl_c{modifier_control, 'c'};
    ASSERT_TRUE(service_->register_hotkey(ctrl_c));
    XTestInputSimulator simulator(display_name(), {});
    auto session = simulator.open();
    ASSERT_TRUE(session);
    ASSERT_TRUE((*session)->send(Key::control, KeyDirection::press));
    ASSERT_TRUE((*session)->send(Key::letter_c, KeyDirection::click));
    ASSERT_TRUE((*session)->send(Key::control, KeyDirection::release));
    ASSERT_TRUE(wait_for_events(2));
    EXPECT_EQ(events_, one_press(ctrl_c));
}

TEST_F(XTestInput, ControlCCopiesTheSelectionOfTheFocusedTextView) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* view = gtk_text_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    gtk_text_buffer_set_text(buffer, "read this aloud", -1);
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_iter_at_offset(buffer, &start, 5);
    gtk_text_buffer_get_iter_at_offset(buffer, &end, 9);
    gtk_text_buffer_select_range(buffer, &start, &end);
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    gtk_widget_grab_focus(view);
    ASSERT_TRUE(pump_until([&] { return gdk_window_is_viewable(gtk_widget_get_window(window)); }));
    // No window manager here to hand out the focus.
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    XSetInputFocus(GDK_WINDOW_XDISPLAY(gdk_window), GDK_WINDOW_XID(gdk_window), RevertToParent,
                   CurrentTime);
    ASSERT_TRUE(pump_until([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(window)); }));

    XTestInputSimulator simulator(display_name(), {});
    auto session = simulator.open();
    ASSERT_TRUE(session);
    ASSERT_TRUE((*session)->send(Key::control, KeyDirection::press));
    ASSERT_TRUE((*session)->send(Key::letter_c, KeyDirection::click));
    ASSERT_TRUE((*session)->send(Key::control, KeyDirection::release));
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    std::string copied;
    pump_until([&] {
        gchar* text = gtk_clipboard_wait_for_text(clipboard);
        copied = text != nullptr ? text : "";
        g_free(text);
        return copied == "this";
    });
    EXPECT_EQ(copied, "this");
    gtk_widget_destroy(window);
}

TEST_F(XTestInput, SendWaitsUntilOurGrabLetsGo) {
    std::vector<bool> down_while_busy;
    XTestInputSimulator simulator(display_name(), [&] {
        down_while_busy.push_back(other_.is_down(XK_c));
        return down_while_busy.size() <= 3;
    });
    auto session = simulator.open();
    ASSERT_TRUE(session);
    ASSERT_TRUE((*session)->send(Key::letter_c, KeyDirection::press));
    EXPECT_EQ(down_while_busy, std::vector<bool>(4, false));
    EXPECT_TRUE(other_.is_down(XK_c));
}

TEST_F(XTestInput, SendGoesAheadWhenTheGrabNeverLetsGo) {
    XTestInputSimulator simulator(display_name(), [] { return true; });
    auto session = simulator.open();
    ASSERT_TRUE(session);
    ASSERT_TRUE((*session)->send(Key::letter_c, KeyDirection::press));
    EXPECT_TRUE(other_.is_down(XK_c));
}

TEST_F(XTestInput, SendAllHasEveryKeyDealtOutWhenItReturns) {
    XTestInputSimulator simulator(display_name(), {});
    auto session = simulator.open();
    ASSERT_TRUE(session);
    const KeyEvent sequence[] = {{Key::shift, KeyDirection::press},
                                 {Key::control, KeyDirection::press},
                                 {Key::letter_c, KeyDirection::click},
                                 {Key::alt, KeyDirection::press}};
    ASSERT_TRUE((*session)->send_all(sequence));
    // No waiting here: the server has them all by the time send_all returns.
    EXPECT_TRUE(other_.is_down(XK_Shift_L));
    EXPECT_TRUE(other_.is_down(XK_Control_L));
    EXPECT_TRUE(other_.is_down(XK_Alt_L));
    EXPECT_FALSE(other_.is_down(XK_c));
    session->reset();
    for (const KeySym sym : {XK_Shift_L, XK_Control_L, XK_Alt_L}) EXPECT_FALSE(other_.is_down(sym)) << sym;
}

TEST_F(XTestInput, HeldModifiersNameEachSideThatIsDown) {
    using enum Key;
    struct Case {
        const char* name;
        std::vector<KeySym> down;
        std::vector<Key> held;
    };
    const Case cases[] = {
        {"nothing", {}, {}},
        {"the hotkey's modifiers", {XK_Control_L, XK_Alt_L}, {left_control, left_alt}},
        {"right-hand keys", {XK_Control_R, XK_Alt_R, XK_Shift_R, XK_Super_R},
         {right_control, right_alt, right_shift, right_super}},
        {"both sides of one", {XK_Shift_L, XK_Shift_R, XK_Super_L}, {left_shift, right_shift, left_super}},
        {"keys that are no modifiers", {XK_r, XK_Caps_Lock, XK_Insert}, {}},
    };
    XTestInputSimulator simulator(display_name(), {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (KeySym sym : c.down) other_.key(sym, true);
        {
            auto session = simulator.open();
            ASSERT_TRUE(session);
            EXPECT_EQ((*session)->held_modifiers(), c.held);
        }
        for (KeySym sym : c.down) other_.key(sym, false);
    }
}

// The copy as the reading action sends it over Ctrl+Alt the user still
// holds: the program gets Ctrl+C, and the user's next letter is still the
// hotkey, not a letter typed.
TEST_F(XTestInput, KeysPressedAgainStayDownForTheUsersNextLetter) {
    const Hotkey ctrl_c{modifier_control, 'c'};
    ASSERT_TRUE(service_->register_hotkey(ctrl_c));
    ASSERT_TRUE(service_->register_hotkey(ctrl_alt('p')));
    XTestInputSimulator simulator(display_name(), {});
    const KeyEvent copy[] = {{Key::alt, KeyDirection::release},          {Key::shift, KeyDirection::release},
                             {Key::control, KeyDirection::press},        {Key::letter_c, KeyDirection::click},
                             {Key::control, KeyDirection::release},      {Key::left_control, KeyDirection::press_again},
                             {Key::left_alt, KeyDirection::press_again}};
    play(other_, {down(XK_Control_L), down(XK_Alt_L)});
    {
        auto session = simulator.open();
        ASSERT_TRUE(session);
        ASSERT_TRUE((*session)->send_all(copy));
    }
    EXPECT_TRUE(other_.is_down(XK_Control_L));
    EXPECT_TRUE(other_.is_down(XK_Alt_L));
    EXPECT_FALSE(other_.is_down(XK_c));
    play(other_, {down(XK_p), up(XK_p), up(XK_Alt_L), up(XK_Control_L)});
    ASSERT_TRUE(wait_for_events(4));
    std::vector<Delivered> expected = one_press(ctrl_c);
    for (const Delivered& d : one_press(ctrl_alt('p'))) expected.push_back(d);
    EXPECT_EQ(events_, expected);

    // Once the user has let go, the next copy is Ctrl+C as before.
    events_.clear();
    {
        auto session = simulator.open();
        ASSERT_TRUE(session);
        EXPECT_TRUE((*session)->held_modifiers().empty());
        ASSERT_TRUE((*session)->send_all(std::span(copy).first(5)));
    }
    ASSERT_TRUE(wait_for_events(2));
    EXPECT_EQ(events_, one_press(ctrl_c));
    for (KeySym sym : {XK_Control_L, XK_Alt_L, XK_c}) EXPECT_FALSE(other_.is_down(sym)) << sym;
}

TEST_F(XTestInput, ASecondSessionWaitsUntilTheFirstIsClosed) {
    XTestInputSimulator simulator(display_name(), {});
    auto first = simulator.open();
    ASSERT_TRUE(first);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> order;
    std::thread second([&] {
        auto session = simulator.open();
        std::lock_guard lock(mutex);
        order.push_back(session ? "second opened" : "second failed");
        changed.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        // Long enough for a second session that does not wait to open.
        changed.wait_for(lock, std::chrono::seconds(2), [&] { return !order.empty(); });
        order.push_back("first closing");
    }
    first->reset();
    second.join();
    EXPECT_EQ(order, (std::vector<std::string>{"first closing", "second opened"}));
}

TEST(XTestInputOpen, FailsWithoutAServer) {
    XTestInputSimulator simulator(":59999", {});
    EXPECT_FALSE(simulator.open());
}

}  // namespace
}  // namespace quorvel::gtk
