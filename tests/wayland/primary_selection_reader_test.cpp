// The selected text read with no key in a Wayland session, in real
// compositors: sway (data-control) and mutter (its XWayland bridge).
#include "platform/linux/wayland/primary_selection_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/clipboard_peers.h"
#include "support/fake_data_control_compositor.h"
#include "support/headless_mutter.h"
#include "support/headless_sway.h"
#include "support/scoped_variable.h"
#include "support/temp_folder.h"

namespace quorvel::gtk {
namespace {

using testing::ChildOptions;
using testing::ChildProcess;
using testing::HeadlessMutter;
using testing::HeadlessSway;
using testing::ScopedVariable;
using testing::wait_until;

// Generous: a busy two-core machine starts GTK slowly.
constexpr std::chrono::seconds settle{60};
constexpr std::chrono::milliseconds read_timeout{5000};
constexpr std::uint32_t control_keysym = 0xffe3;  // XK_Control_L
constexpr std::uint32_t shift_keysym = 0xffe1;    // XK_Shift_L
constexpr std::uint32_t a_keysym = 0x61;          // XK_a

std::vector<std::string> missing(std::vector<std::string> programs, const std::vector<std::string>& tools) {
    for (const auto& tool : tools)
        if (!testing::run_and_capture({"sh", "-c", "command -v " + tool}, {})) programs.push_back(tool);
    return programs;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

std::string selection_window_path() {
    return (std::filesystem::path(QUORVEL_TEST_BINARY_DIR) / "selection_window").string();
}

// Text no test would find by chance: ASCII, accents and a character outside
// the Basic Multilingual Plane.
std::string sample_text(std::size_t size) {
    const std::string pattern = "Grüße aus dem Fenster 𝄞 ";
    std::string text;
    while (text.size() + pattern.size() <= size) text += pattern;
    while (text.size() < size) text += 'x';
    return text;
}

std::string read_state(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string state;
    std::getline(in, state);
    return state;
}

// The first read that gives `expected`, else the last answer once `settle`
// has passed: the owner announces its selection a moment after it says so.
std::expected<std::string, Error> read_until(FocusedProgram& program, const std::string& expected) {
    std::expected<std::string, Error> last = fail("not read");
    wait_until(
        [&] {
            last = program.selected_text();
            return last && *last == expected;
        },
        settle);
    return last;
}

// A native GTK window (GDK on Wayland, never XWayland) showing `text`, for
// the user to select with Ctrl+A.
struct SelectionWindow {
    std::filesystem::path ready;
    ChildProcess process;

    std::string state() const { return read_state(ready); }
};

std::expected<SelectionWindow, std::string> open_window(const test_support::TempFolder& folder,
                                                        const std::string& name, const std::string& text,
                                                        std::vector<std::string> environment) {
    const auto text_file = folder.path() / (name + ".txt");
    std::ofstream(text_file, std::ios::binary) << text;
    SelectionWindow window{folder.path() / (name + ".state"), {}};
    environment.push_back("GDK_BACKEND=wayland");
    environment.push_back("NO_AT_BRIDGE=1");
    ChildOptions options{.environment = environment, .log_file = (folder.path() / (name + ".log")).string()};
    auto started =
        ChildProcess::start({selection_window_path(), text_file.string(), window.ready.string()}, options);
    if (!started) return std::unexpected(started.error());
    window.process = std::move(*started);
    return window;
}

class SwaySelectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto absent = missing(HeadlessSway::missing_programs(), {"wl-copy", "wl-paste", "wtype"}); !absent.empty())
            GTEST_SKIP() << "not installed: " << joined(absent);
        auto started = sway_.start();
        ASSERT_TRUE(started) << started.error();
        reader_ = open_primary_selection_reader({sway_.wayland_display(), sway_.x_display(), read_timeout});
    }

    std::unique_ptr<FocusedProgram> program() {
        auto focused = reader_->focused_program();
        EXPECT_TRUE(focused) << focused.error().message;
        return focused ? std::move(*focused) : nullptr;
    }

    // wl-copy serving `text` until the test ends; PRIMARY or CLIPBOARD.
    ChildProcess copy(const std::string& text, bool primary, const std::string& type = "text/plain;charset=utf-8") {
        const auto file = folder_.path() / (primary ? "primary.txt" : "clipboard.txt");
        std::ofstream(file, std::ios::binary) << text;
        std::vector<std::string> argv = {"wl-copy", "--foreground", "--type", type};
        if (primary) argv.push_back("--primary");
        ChildOptions options{.environment = sway_.environment(), .input_file = file.string()};
        auto started = ChildProcess::start(argv, options);
        EXPECT_TRUE(started) << started.error();
        return started ? std::move(*started) : ChildProcess{};
    }

    HeadlessSway sway_;
    test_support::TempFolder folder_;
    std::shared_ptr<FocusTracker> reader_;
};

TEST_F(SwaySelectionTest, NeverCopiesNorOwnsTheClipboard) {
    auto focused = program();
    ASSERT_TRUE(focused);
    EXPECT_EQ(focused->way_of_copying(), CopyWay::no_key);
    EXPECT_FALSE(focused->owns_clipboard());
}

TEST_F(SwaySelectionTest, ReadsTheSelectionOfAnUnfocusedGtkWindow) {
    const std::string text = sample_text(200);
    auto window = open_window(folder_, "window", text, sway_.environment());
    ASSERT_TRUE(window) << window.error();
    ASSERT_TRUE(wait_until(
        [&] {
            auto tree = sway_.query("get_tree");
            return tree && tree->find("\"selection window\"") != std::string::npos;
        },
        settle))
        << "the window never appeared";
    // A keyboard for the seat (wtype's virtual one) gives the window the
    // focus; Ctrl+A selects its text as a user's keys would.
    ASSERT_TRUE(wait_until(
        [&] {
            (void)testing::run_and_capture({"wtype", "-M", "ctrl", "a", "-m", "ctrl"}, sway_.environment());
            return window->state() == "selected";
        },
        settle))
        << "the window never selected its text: " << window->state();
    // The user moves on: an empty workspace takes the focus.
    ASSERT_TRUE(sway_.swaymsg({"workspace", "elsewhere"}));

    auto focused = program();
    ASSERT_TRUE(focused);
    auto read = read_until(*focused, text);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, text);
}

TEST_F(SwaySelectionTest, ReadsAMegabyteSelection) {
    const std::string text = sample_text(1024 * 1024);
    ChildProcess owner = copy(text, true);
    auto focused = program();
    ASSERT_TRUE(focused);
    auto read = read_until(*focused, text);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->size(), text.size());
    EXPECT_TRUE(*read == text);
}

TEST_F(SwaySelectionTest, NoSelectionIsAnError) {
    auto focused = program();
    ASSERT_TRUE(focused);
    auto read = focused->selected_text();
    EXPECT_FALSE(read) << "read: " << read.value_or("");
}

// A selection the page could not read out is an error, never bytes passed
// on as if they were text.
TEST_F(SwaySelectionTest, ASelectionThatIsNotUtf8TextIsAnError) {
    struct Case {
        std::string name;
        std::string type;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"a picture", "image/png", "\x89PNG\r\n\x1a\n picture bytes"},
        {"text that is not UTF-8", "text/plain;charset=utf-8", "caf\xe9 au lait"},
        {"a lone continuation byte", "text/plain;charset=utf-8", "a\x80" "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess owner = copy(c.bytes, true, c.type);
        ASSERT_TRUE(wait_until(
            [&] {
                auto offered = testing::run_and_capture(
                    {"wl-paste", "--primary", "--no-newline", "--type", c.type}, sway_.environment());
                return offered && *offered == c.bytes;
            },
            settle))
            << "the selection was never offered";
        auto focused = program();
        ASSERT_TRUE(focused);
        auto read = focused->selected_text();
        EXPECT_FALSE(read) << "read: " << read.value_or("");
    }
}

// An old clipboard may hold a password: with nothing selected, nothing is
// read, however much the clipboard holds.
TEST_F(SwaySelectionTest, NeverReadsTheClipboardInsteadOfTheSelection) {
    const std::string secret = "clipboard secret " + sample_text(40);
    ChildProcess owner = copy(secret, false);
    ASSERT_TRUE(wait_until(
        [&] {
            auto pasted = testing::run_and_capture({"wl-paste", "--no-newline"}, sway_.environment());
            return pasted && *pasted == secret;
        },
        settle))
        << "the clipboard never held the text";

    auto focused = program();
    ASSERT_TRUE(focused);
    auto read = focused->selected_text();
    EXPECT_FALSE(read) << "read: " << read.value_or("");
}

// Which data-control protocol is used where a compositor offers both, one,
// or only the version without the primary selection.
TEST(DataControlChoiceTest, PrefersExtThenWlrWithThePrimarySelection) {
    struct Case {
        std::string name;
        testing::FakeDataControlOffer offer;
        std::optional<std::string> expected;  // nullopt: an error
    };
    const std::vector<Case> cases = {
        {"ext only", {1, "ext text", 0, ""}, "ext text"},
        {"wlr version 2 only", {0, "", 2, "wlr text"}, "wlr text"},
        {"both: ext", {1, "ext text", 2, "wlr text"}, "ext text"},
        // Version 1 has no primary selection, and no X bridge is given.
        {"wlr version 1 only", {0, "", 1, "wlr text"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempFolder folder;
        testing::FakeDataControlCompositor compositor;
        auto started = compositor.start(folder.path().string(), c.offer);
        ASSERT_TRUE(started) << started.error();
        auto reader = open_primary_selection_reader({compositor.socket(), "", read_timeout});
        auto focused = reader->focused_program();
        ASSERT_TRUE(focused) << focused.error().message;
        auto read = (*focused)->selected_text();
        if (c.expected) {
            ASSERT_TRUE(read) << read.error().message;
            EXPECT_EQ(*read, *c.expected);
        } else {
            EXPECT_FALSE(read) << "read: " << read.value_or("");
        }
    }
}

class MutterSelectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto absent = HeadlessMutter::missing_programs(); !absent.empty())
            GTEST_SKIP() << "not installed: " << joined(absent);
        auto started = mutter_.start();
        ASSERT_TRUE(started) << started.error();
        // The X bridge finds XWayland's cookie as every X client does.
        cookie_.emplace("XAUTHORITY", mutter_.x_authority());
        reader_ = open_primary_selection_reader({mutter_.wayland_display(), mutter_.x_display(), read_timeout});
    }

    HeadlessMutter mutter_;
    std::optional<ScopedVariable> cookie_;
    test_support::TempFolder folder_;
    std::shared_ptr<FocusTracker> reader_;
};

// mutter offers no data-control: its XWayland bridge serves X clients the
// selection of native windows.
TEST_F(MutterSelectionTest, ReadsTheSelectionOfAnUnfocusedGtkWindowThroughXWayland) {
    const std::string text = sample_text(200);
    auto keyboard = mutter_.add_keyboard();
    ASSERT_TRUE(keyboard) << keyboard.error();
    auto window = open_window(folder_, "window", text, mutter_.environment());
    ASSERT_TRUE(window) << window.error();
    // The seat has a keyboard once it is first used: a Shift press, until the
    // new window has the keyboard focus mutter gives it.
    ASSERT_TRUE(wait_until(
        [&] {
            (void)mutter_.key(shift_keysym, true);
            (void)mutter_.key(shift_keysym, false);
            return window->state() == "focused";
        },
        settle))
        << "the window never got the focus";
    // Ctrl+A, as the user selects the text.
    for (const auto& [keysym, pressed] : {std::pair{control_keysym, true}, std::pair{a_keysym, true},
                                          std::pair{a_keysym, false}, std::pair{control_keysym, false}}) {
        auto sent = mutter_.key(keysym, pressed);
        ASSERT_TRUE(sent) << sent.error();
    }
    ASSERT_TRUE(wait_until([&] { return window->state() == "selected"; }, settle))
        << "the window never selected its text: " << window->state();
    // Another window takes the focus, as the user moves on.
    auto other = open_window(folder_, "other", "", mutter_.environment());
    ASSERT_TRUE(other) << other.error();
    ASSERT_TRUE(wait_until([&] { return other->state() == "focused"; }, settle)) << "the focus never moved";

    auto focused = reader_->focused_program();
    ASSERT_TRUE(focused) << focused.error().message;
    auto read = read_until(**focused, text);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, text);
}

TEST_F(MutterSelectionTest, NoSelectionIsAnError) {
    auto focused = reader_->focused_program();
    ASSERT_TRUE(focused) << focused.error().message;
    auto read = (*focused)->selected_text();
    EXPECT_FALSE(read) << "read: " << read.value_or("");
}

// An owner that never answers costs one bounded wait, not a hung action.
TEST_F(MutterSelectionTest, AnOwnerThatNeverAnswersIsAnError) {
    testing::SilentOwner owner(mutter_.x_display(), "PRIMARY");
    ASSERT_TRUE(owner.owns());
    auto focused = reader_->focused_program();
    ASSERT_TRUE(focused) << focused.error().message;
    auto read = (*focused)->selected_text();
    EXPECT_FALSE(read) << "read: " << read.value_or("");
}

// Through the bridge a large selection comes in pieces (INCR); here its
// owner is an X client, as a program under XWayland is.
TEST_F(MutterSelectionTest, ReadsAMegabyteSelectionInPieces) {
    const std::string text = sample_text(1024 * 1024);
    testing::SelectionOwner owner(mutter_.x_display(), "PRIMARY", {{"UTF8_STRING", {"UTF8_STRING", 8, text}}});
    ASSERT_TRUE(owner.owns());
    auto focused = reader_->focused_program();
    ASSERT_TRUE(focused) << focused.error().message;
    auto read = read_until(**focused, text);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->size(), text.size());
    EXPECT_TRUE(*read == text);
}

}  // namespace
}  // namespace quorvel::gtk
