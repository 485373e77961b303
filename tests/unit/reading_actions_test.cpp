#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_application.h"
#include "fakes/fake_reading.h"
#include "reading/action_serializer.h"
#include "reading/reading_actions.h"
#include "reading/white_space.h"

namespace quorvel {
namespace {

using testing::ReadingRig;
using Calls = std::vector<std::string>;

const std::string page = "eval:window.quorvelDesktop && window.quorvelDesktop.";
const std::string read_image = page + R"(readImage("/9j/2Q=="))";
const std::string screenshot_notice = page + R"(notify("Couldn't take a screenshot. Try again."))";

Calls page_then_show(const std::string& eval) { return {eval, "show", "unminimize", "focus"}; }

std::unexpected<Error> busy() { return std::unexpected(Error{"clipboard busy"}); }

Calls& operator+=(Calls& calls, const Calls& more) {
    calls.insert(calls.end(), more.begin(), more.end());
    return calls;
}

// ---- White space ---------------------------------------------------------

std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

TEST(WhiteSpace, ExactlyTheUnicodeWhiteSpaceCharactersAreBlank) {
    const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,
                              0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    // Neighbours of each range, and look-alikes that are not White_Space.
    const char32_t other[] = {0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,   0x9F,   0xA1,
                              0x167F, 0x1681, 0x180E, 0x1FFF, 0x200B, 0x2027, 0x202A, 0x202E,
                              0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0x1F600};
    for (char32_t c : white) {
        EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
        EXPECT_TRUE(is_blank(utf8(c) + " " + utf8(c))) << std::hex << static_cast<unsigned>(c);
    }
    for (char32_t c : other) {
        EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
        EXPECT_FALSE(is_blank(" " + utf8(c) + "\t")) << std::hex << static_cast<unsigned>(c);
    }
}

TEST(WhiteSpace, TextAndMalformedBytesAreContent) {
    struct Case {
        std::string_view text;
        bool blank;
    };
    const Case cases[] = {
        {"", true},
        {" \r\n\t ", true},
        {"  a  ", false},
        {"\xE3\x80\x80x", false},
        {"\xFF", false},          // not UTF-8
        {"\xE2\x80", false},      // U+2000 cut short
        {"\xC0\xA0", false},      // overlong space
        {"\xE0\x80\xA0", false},  // overlong space
    };
    for (const Case& c : cases) EXPECT_EQ(is_blank(c.text), c.blank) << ::testing::PrintToString(c.text);
}

// ---- Read selected text ----------------------------------------------------

enum class InputSeen { absent, refused, opened };

// What the journal of read_selected_text holds for a run with these facts.
Calls selection_steps(bool clipboard, InputSeen input, int polls, bool restore) {
    Calls steps;
    if (clipboard) steps += {"clipboard:save_all", "clipboard:clear"};
    steps.push_back("sleep:120");
    if (input != InputSeen::absent) steps.push_back("input:open");
    if (input == InputSeen::opened) {
        steps += {"input:held",         "input:send_all", "key:alt:release",     "key:shift:release",
                  "key:control:press", "key:c:click",    "key:control:release", "input:close"};
    }
    for (int i = 0; i < polls; ++i) {
        steps.push_back("sleep:50");
        if (clipboard) steps.push_back("clipboard:get_text");
    }
    if (restore) steps.push_back("clipboard:restore_all");
    return steps;
}

TEST(ReadSelectedText, CopiesTheSelectionRestoresTheClipboardAndShowsTheWindow) {
    ReadingRig rig;
    rig.clipboard->texts = {busy(), busy(), "word"};
    read_selected_text(rig.app);

    EXPECT_EQ(rig.journal.entries(),
              (Calls{"clipboard:save_all", "clipboard:clear", "sleep:120", "input:open", "input:held",
                     "input:send_all", "key:alt:release", "key:shift:release", "key:control:press", "key:c:click",
                     "key:control:release", "input:close", "sleep:50", "clipboard:get_text", "sleep:50", "clipboard:get_text",
                     "sleep:50", "clipboard:get_text", "clipboard:restore_all"}));
    ASSERT_EQ(rig.clipboard->restored.size(), 1u);
    // Every format comes back, not only the text.
    EXPECT_EQ(rig.clipboard->restored[0].formats,
              (std::vector<ClipboardFormat>{{"text/plain", "earlier"}, {"image/png", "\x89PNG"}}));
    EXPECT_EQ(rig.app->window.calls, page_then_show(page + R"(readText("word"))"));
}

// Notes each step into the rig's journal, between the calls it follows.
class JournalStageLog final : public StageLog {
public:
    explicit JournalStageLog(testing::Journal& journal) : journal_(journal) {}
    void note(std::string_view stage) override { journal_.add("stage:" + std::string(stage)); }

private:
    testing::Journal& journal_;
};

TEST(ReadSelectedText, NotesEachStepRightAfterItWhenAskedTo) {
    ReadingRig rig;
    rig.facilities.stages = std::make_shared<JournalStageLog>(rig.journal);
    rig.clipboard->texts = {busy(), "word"};
    read_selected_text(rig.app);
    rig.settle();

    EXPECT_EQ(rig.journal.entries(),
              (Calls{"stage:focus found", "clipboard:save_all", "stage:clipboard saved", "clipboard:clear",
                     "stage:clipboard cleared", "sleep:120", "stage:pause before the copy over", "input:open",
                     "input:held", "input:send_all", "key:alt:release", "key:shift:release", "key:control:press", "key:c:click",
                     "key:control:release", "input:close", "stage:keys sent", "sleep:50", "stage:poll pause over",
                     "clipboard:get_text", "sleep:50", "stage:poll pause over", "clipboard:get_text",
                     "stage:copy read", "stage:restore and page call posted", "clipboard:restore_all",
                     "stage:page call handed to the web view"}));
    EXPECT_EQ(rig.app->window.calls, page_then_show(page + R"(readText("word"))"));
}

TEST(ReadSelectedText, RestoresTheClipboardBeforeCallingThePage) {
    ReadingRig rig;
    rig.clipboard->texts = {"word"};
    std::optional<std::size_t> window_calls_at_restore;
    rig.clipboard->on_restore = [&] { window_calls_at_restore = rig.app->window.calls.size(); };
    read_selected_text(rig.app);
    EXPECT_EQ(window_calls_at_restore, 0u);
    EXPECT_EQ(rig.app->window.calls.size(), 4u);
}

TEST(ReadSelectedText, EachFailureStillEndsWithReadTextAndTheWindow) {
    struct Case {
        const char* name;
        std::function<void(ReadingRig&)> arrange;
        Calls journal;
        std::string text_literal;  // the argument of readText
    };
    const std::vector<Case> cases = {
        {"text with quote and backslash is escaped",
         [](ReadingRig& r) { r.clipboard->texts = {"say \"hi\"\\"}; },
         selection_steps(true, InputSeen::opened, 1, true), R"("say \"hi\"\\")"},
        {"nothing copied gives up after sixteen checks", [](ReadingRig&) {},
         selection_steps(true, InputSeen::opened, 16, true), R"("")"},
        {"white space only counts as nothing",
         [](ReadingRig& r) { r.clipboard->texts = {" \r\n\t", "\u00A0\u2003\u3000", "\u2028 \u202F"}; },
         selection_steps(true, InputSeen::opened, 16, true), R"("")"},
        {"white space around text is kept", [](ReadingRig& r) { r.clipboard->texts = {"  a  "}; },
         selection_steps(true, InputSeen::opened, 1, true), R"("  a  ")"},
        {"text that is not UTF-8 is sent as empty", [](ReadingRig& r) { r.clipboard->texts = {"\xFF abc"}; },
         selection_steps(true, InputSeen::opened, 1, true), R"("")"},
        {"unreadable clipboard at the start restores nothing",
         [](ReadingRig& r) {
             r.clipboard->snapshot = busy();
             r.clipboard->texts = {"x"};
         },
         selection_steps(true, InputSeen::opened, 1, false), R"("x")"},
        {"empty clipboard at the start restores nothing",
         [](ReadingRig& r) {
             r.clipboard->snapshot = ClipboardSnapshot{};
             r.clipboard->texts = {"x"};
         },
         selection_steps(true, InputSeen::opened, 1, false), R"("x")"},
        {"failed clear lets the earlier text through",
         [](ReadingRig& r) {
             r.clipboard->clear_result = busy();
             r.clipboard->texts = {"earlier"};
         },
         selection_steps(true, InputSeen::opened, 1, true), R"("earlier")"},
        {"failed restore is ignored",
         [](ReadingRig& r) {
             r.clipboard->restore_result = busy();
             r.clipboard->texts = {busy(), "x"};
         },
         selection_steps(true, InputSeen::opened, 2, true), R"("x")"},
        {"input that fails to open sends no keys", [](ReadingRig& r) { r.input->open_fails = true; },
         selection_steps(true, InputSeen::refused, 16, true), R"("")"},
        {"refused key events do not stop the sequence",
         [](ReadingRig& r) {
             r.input->keys_fail = true;
             r.clipboard->texts = {"x"};
         },
         selection_steps(true, InputSeen::opened, 1, true), R"("x")"},
        {"no input facility sends no keys", [](ReadingRig& r) { r.facilities.input = nullptr; },
         selection_steps(true, InputSeen::absent, 16, true), R"("")"},
        {"no clipboard facility finds nothing", [](ReadingRig& r) { r.facilities.clipboard = nullptr; },
         selection_steps(false, InputSeen::opened, 16, false), R"("")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadingRig rig;
        c.arrange(rig);
        read_selected_text(rig.app);
        EXPECT_EQ(rig.journal.entries(), c.journal);
        EXPECT_EQ(rig.app->window.calls, page_then_show(page + "readText(" + c.text_literal + ")"));
    }
}

// ---- Keys the user still holds ------------------------------------------------

// The checks for held modifiers: the first at once, each further one after
// a pause.
Calls held_checks(int pauses) {
    Calls steps{"input:held"};
    for (int i = 0; i < pauses; ++i) steps += {"sleep:25", "input:held"};
    return steps;
}

// The copy's keys as one batch: Ctrl+`letter` with Alt and Shift let go of
// first, `middle` right after Control goes down and `after` at the end.
Calls copy_batch(const Calls& middle = {}, const Calls& after = {}, const std::string& letter = "c") {
    Calls steps{"input:send_all", "key:alt:release", "key:shift:release", "key:control:press"};
    steps += middle;
    steps += {"key:" + letter + ":click", "key:control:release"};
    steps += after;
    return steps;
}

TEST(ReadSelectedTextWithHeldKeys, WaitsForTheModifiersAndPressesAgainThoseStillHeld) {
    using enum Key;
    struct Case {
        const char* name;
        std::deque<std::vector<Key>> held;  // at each check
        bool keys_fail;
        Calls input;  // between opening and closing the input session
    };
    const std::vector<Key> ctrl_alt = {left_control, left_alt};
    const auto held_for = [](int checks, const std::vector<Key>& keys, const std::vector<Key>& then) {
        std::deque<std::vector<Key>> answers(static_cast<std::size_t>(checks), keys);
        answers.push_back(then);
        return answers;
    };
    const Calls ctrl_alt_again = {"key:left_control:press_again", "key:left_alt:press_again"};
    const auto concat = [](std::initializer_list<Calls> parts) {
        Calls all;
        for (const Calls& part : parts) all += part;
        return all;
    };
    const std::vector<Case> cases = {
        {"nothing held: no wait", {}, false, concat({held_checks(0), copy_batch()})},
        {"let go during the wait: the usual keys once they are up",
         {ctrl_alt, ctrl_alt, {left_control}, {}}, false, concat({held_checks(3), copy_batch()})},
        {"let go at the last check: nothing pressed again", held_for(40, ctrl_alt, {}), false,
         concat({held_checks(40), copy_batch()})},
        {"held through the wait: Ctrl and Alt pressed again after the copy", {ctrl_alt}, false,
         concat({held_checks(40), copy_batch({}, ctrl_alt_again)})},
        {"right-hand keys, Shift and the Windows key come back as held",
         {{right_control, right_alt, left_shift, right_super}}, false,
         concat({held_checks(40),
                 copy_batch({"key:right_super:release"},
                            {"key:right_control:press_again", "key:right_alt:press_again",
                             "key:left_shift:press_again", "key:right_super:press_again"})})},
        {"both Windows keys go up once Control is down", {{left_super, right_super}}, false,
         concat({held_checks(40), copy_batch({"key:left_super:release", "key:right_super:release"},
                                             {"key:left_super:press_again", "key:right_super:press_again"})})},
        {"what is held at the last check is what comes back", held_for(40, {left_control, left_alt, left_shift}, {left_alt}),
         false, concat({held_checks(40), copy_batch({}, {"key:left_alt:press_again"})})},
        {"refused key events still give back every held key", {ctrl_alt}, true,
         concat({held_checks(40), copy_batch({}, ctrl_alt_again)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadingRig rig;
        rig.input->held = c.held;
        rig.input->keys_fail = c.keys_fail;
        rig.clipboard->texts = {"word"};
        read_selected_text(rig.app);
        EXPECT_EQ(rig.journal.entries(),
                  concat({{"clipboard:save_all", "clipboard:clear", "sleep:120", "input:open"}, c.input,
                          {"input:close", "sleep:50", "clipboard:get_text", "clipboard:restore_all"}}));
        EXPECT_EQ(rig.app->window.calls, page_then_show(page + R"(readText("word"))"));
    }
}

// ---- Read selected text where the focused program is known -----------------

const Calls copy_keys = {"input:open",        "input:held",  "input:send_all",      "key:alt:release",
                         "key:shift:release", "key:control:press", "key:c:click", "key:control:release",
                         "input:close"};
// Where Ctrl+C would interrupt (a terminal) or start a command (an editor).
const Calls insert_keys = {"input:open",        "input:held",        "input:send_all",   "key:alt:release",
                           "key:shift:release", "key:control:press", "key:insert:click", "key:control:release",
                           "input:close"};

// One poll of the copy: the owner is asked before the read and, when the
// read gave text, after it.
Calls owned_poll(bool owns_before, bool read_text) {
    Calls steps{"sleep:50", "focus:owns_clipboard"};
    if (!owns_before) return steps;
    steps.push_back("clipboard:get_text");
    if (read_text) steps.push_back("focus:owns_clipboard");
    return steps;
}

TEST(ReadSelectedTextOfFocusedProgram, OnlyTheFocusedProgramsCopyOrSelectionIsRead) {
    struct Case {
        const char* name;
        std::function<void(ReadingRig&)> arrange;
        Calls journal;
        std::string text_literal;
        bool restored;
    };
    const auto copy_start = [](const Calls& keys = copy_keys) {
        Calls steps{"focus:query", "clipboard:save_all", "clipboard:clear", "sleep:120"};
        steps += keys;
        return steps;
    };
    const auto unowned_polls = [](Calls steps) {
        for (int i = 0; i < 16; ++i) steps += owned_poll(false, false);
        return steps;
    };
    const std::vector<Case> cases = {
        {"a terminal gets no key and its selection is read, the clipboard untouched",
         [](ReadingRig& r) {
             r.focus->way = CopyWay::no_key;
             r.focus->selection = "ls -l";
             r.clipboard->texts = {"earlier"};
         },
         {"focus:query", "focus:selected_text"}, R"("ls -l")", false},
        {"a terminal with nothing selected gives an empty text",
         [](ReadingRig& r) { r.focus->way = CopyWay::no_key; }, {"focus:query", "focus:selected_text"}, R"("")", false},
        {"a terminal selection of white space counts as nothing",
         [](ReadingRig& r) {
             r.focus->way = CopyWay::no_key;
             r.focus->selection = " \n\t";
         },
         {"focus:query", "focus:selected_text"}, R"("")", false},
        {"the focused program's copy is read",
         [](ReadingRig& r) { r.clipboard->texts = {"word"}; },
         [&] {
             Calls steps = copy_start();
             steps += owned_poll(true, true);
             steps.push_back("clipboard:restore_all");
             return steps;
         }(),
         R"("word")", true},
        {"a program whose Ctrl+C is not copy gets Ctrl+Insert and its copy is read",
         [](ReadingRig& r) {
             r.focus->way = CopyWay::ctrl_insert;
             r.clipboard->texts = {"git log"};
         },
         [&] {
             Calls steps = copy_start(insert_keys);
             steps += owned_poll(true, true);
             steps.push_back("clipboard:restore_all");
             return steps;
         }(),
         R"("git log")", true},
        {"Ctrl+Insert with Ctrl+Alt still held goes out in one batch and gives the keys back",
         [](ReadingRig& r) {
             r.focus->way = CopyWay::ctrl_insert;
             r.input->held = {{Key::left_control, Key::right_alt}};
             r.clipboard->texts = {"git log"};
         },
         [&] {
             Calls steps{"focus:query", "clipboard:save_all", "clipboard:clear", "sleep:120", "input:open"};
             steps += held_checks(40);
             steps += copy_batch({}, {"key:left_control:press_again", "key:right_alt:press_again"}, "insert");
             steps.push_back("input:close");
             steps += owned_poll(true, true);
             steps.push_back("clipboard:restore_all");
             return steps;
         }(),
         R"("git log")", true},
        {"Ctrl+Insert that copies nothing gives an empty text, never Ctrl+C",
         [](ReadingRig& r) {
             r.focus->way = CopyWay::ctrl_insert;
             r.focus->owns = {false};
         },
         [&] {
             Calls steps = unowned_polls(copy_start(insert_keys));
             steps += {"clipboard:restore_all", "focus:selected_text"};
             return steps;
         }(),
         R"("")", true},
        {"a manager's refill is never read and nothing selected gives an empty text",
         [](ReadingRig& r) {
             r.focus->owns = {false};
             r.clipboard->texts = {"refilled", "refilled"};
         },
         [&] {
             Calls steps = unowned_polls(copy_start());
             steps += {"clipboard:restore_all", "focus:selected_text"};
             return steps;
         }(),
         R"("")", true},
        {"text read while the owner changed is dropped and the next poll reads the copy",
         [](ReadingRig& r) {
             r.focus->owns = {true, false, true, true};
             r.clipboard->texts = {"refilled", "word"};
         },
         [&] {
             Calls steps = copy_start();
             steps += owned_poll(true, true);
             steps += owned_poll(true, true);
             steps.push_back("clipboard:restore_all");
             return steps;
         }(),
         R"("word")", true},
        {"a program that copies nothing has its selection read after the restore",
         [](ReadingRig& r) {
             r.focus->owns = {false};
             r.focus->selection = "held";
         },
         [&] {
             Calls steps = unowned_polls(copy_start());
             steps += {"clipboard:restore_all", "focus:selected_text"};
             return steps;
         }(),
         R"("held")", true},
        {"a selection held by another program is not read",
         [](ReadingRig& r) {
             r.focus->owns = {false};
             r.focus->selection = std::unexpected(Error{"PRIMARY belongs to another program"});
         },
         [&] {
             Calls steps = unowned_polls(copy_start());
             steps += {"clipboard:restore_all", "focus:selected_text"};
             return steps;
         }(),
         R"("")", true},
        {"an unknown focus copies as before and takes any owner's text",
         [](ReadingRig& r) {
             r.focus->unknown = true;
             r.clipboard->texts = {"anyone's"};
         },
         [] {
             Calls steps{"focus:query"};
             steps += selection_steps(true, InputSeen::opened, 1, true);
             return steps;
         }(),
         R"("anyone's")", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadingRig rig;
        rig.facilities.focus = rig.focus;
        c.arrange(rig);
        read_selected_text(rig.app);
        EXPECT_EQ(rig.journal.entries(), c.journal);
        EXPECT_EQ(rig.clipboard->restored.size(), c.restored ? 1u : 0u);
        EXPECT_EQ(rig.app->window.calls, page_then_show(page + "readText(" + c.text_literal + ")"));
    }
}

// ---- Read my screen -----------------------------------------------------

const std::vector<Monitor> side_by_side = {{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}};
// The primary monitor, the one holding (0, 0), enumerated second.
const std::vector<Monitor> primary_second = {{-1920, 0, 1920, 1080}, {0, 0, 1280, 720}};

const Calls pointer_read = {"input:open", "input:pointer", "input:close"};

TEST(ReadScreen, EachCaseCapturesTheRightMonitorOrSendsTheNotice) {
    struct Case {
        const char* name;
        std::function<void(ReadingRig&)> arrange;
        Calls journal;
        Calls window;
    };
    const Calls right_monitor = {"screen:monitors", "screen:capture:1920,0,2560x1440", "jpeg:2560x1440:q85"};
    const Calls left_monitor = {"screen:monitors", "screen:capture:0,0,1920x1080", "jpeg:1920x1080:q85"};
    const Calls primary = {"screen:monitors", "screen:capture:0,0,1280x720", "jpeg:1280x720:q85"};
    const auto concat = [](std::initializer_list<Calls> parts) {
        Calls all;
        for (const Calls& part : parts) all += part;
        return all;
    };
    const std::vector<Case> cases = {
        {"visible window is hidden, then the monitor under the pointer is taken",
         [](ReadingRig& r) {
             r.app->window.visible = true;
             r.input->pointer = Point{2000, 500};
         },
         concat({{"sleep:300"}, pointer_read, right_monitor}), concat({{"hide"}, page_then_show(read_image)})},
        {"failed hide still pauses",
         [](ReadingRig& r) {
             r.app->window.visible = true;
             r.app->window.failing = {"hide"};
         },
         concat({{"sleep:300"}, pointer_read, left_monitor}), concat({{"hide"}, page_then_show(read_image)})},
        {"hidden window: no hide and no pause", [](ReadingRig& r) { r.input->pointer = Point{1919, 1079}; },
         concat({pointer_read, left_monitor}), page_then_show(read_image)},
        {"no window: no pause, and the calls are lost", [](ReadingRig& r) { r.app->window_exists = false; },
         concat({pointer_read, left_monitor}), {}},
        {"pointer on no monitor takes the first",
         [](ReadingRig& r) {
             r.screen->monitor_list = primary_second;
             r.input->pointer = Point{-5000, 0};
         },
         concat({pointer_read, {"screen:monitors", "screen:capture:-1920,0,1920x1080", "jpeg:1920x1080:q85"}}),
         page_then_show(read_image)},
        {"unreadable pointer means the origin",
         [](ReadingRig& r) {
             r.screen->monitor_list = primary_second;
             r.input->pointer = std::unexpected(Error{"no pointer"});
         },
         concat({pointer_read, primary}), page_then_show(read_image)},
        {"input that fails to open means the origin",
         [](ReadingRig& r) {
             r.screen->monitor_list = primary_second;
             r.input->open_fails = true;
         },
         concat({{"input:open"}, primary}), page_then_show(read_image)},
        {"no input facility means the origin",
         [](ReadingRig& r) {
             r.screen->monitor_list = primary_second;
             r.facilities.input = nullptr;
         },
         concat({primary}), page_then_show(read_image)},
        {"failed enumeration", [](ReadingRig& r) { r.screen->monitor_list = std::unexpected(Error{"x"}); },
         concat({pointer_read, {"screen:monitors"}}), page_then_show(screenshot_notice)},
        {"no monitor at all", [](ReadingRig& r) { r.screen->monitor_list = std::vector<Monitor>{}; },
         concat({pointer_read, {"screen:monitors"}}), page_then_show(screenshot_notice)},
        {"failed capture", [](ReadingRig& r) { r.screen->capture_fails = true; },
         concat({pointer_read, {"screen:monitors", "screen:capture:0,0,1920x1080"}}),
         page_then_show(screenshot_notice)},
        {"failed encoding", [](ReadingRig& r) { r.jpeg->fails = true; }, concat({pointer_read, left_monitor}),
         page_then_show(screenshot_notice)},
        {"no capture facility", [](ReadingRig& r) { r.facilities.screen = nullptr; }, concat({pointer_read}),
         page_then_show(screenshot_notice)},
        {"no encoder", [](ReadingRig& r) { r.facilities.jpeg = nullptr; }, concat({pointer_read}),
         page_then_show(screenshot_notice)},
        {"no reading facilities", [](ReadingRig& r) { r.app->reading = nullptr; }, {},
         page_then_show(screenshot_notice)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadingRig rig;
        rig.screen->monitor_list = side_by_side;
        c.arrange(rig);
        read_screen(rig.app);
        EXPECT_EQ(rig.journal.entries(), c.journal);
        EXPECT_EQ(rig.app->window.calls, c.window);
    }
}

TEST(ReadScreen, SendsTheWholeJpegAsBase64) {
    ReadingRig rig;
    // Eleven bytes: three full groups and a last one of two bytes (one "=").
    rig.jpeg->bytes = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11);
    read_screen(rig.app);
    EXPECT_EQ(rig.app->window.calls, page_then_show(page + R"(readImage("/9j/4AAQSkZJRgA="))"));
}

// ---- Playback control -------------------------------------------------------

TEST(PlaybackControl, EveryCallSendsItsOwnScriptAndLeavesTheWindowAlone) {
    struct Case {
        void (*action)(const AppHandle&);
        std::string eval;
    };
    const Case cases[] = {{toggle_playback, page + "toggle()"}, {stop_reading, page + "stop()"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.eval);
        ReadingRig rig;
        for (int i = 0; i < 3; ++i) c.action(rig.app);
        EXPECT_EQ(rig.app->window.calls, (Calls{c.eval, c.eval, c.eval}));
        EXPECT_TRUE(rig.journal.entries().empty());

        // From another thread the call is handed to the main thread, not run.
        rig.app->window.calls.clear();
        std::thread([&] { c.action(rig.app); }).join();
        EXPECT_TRUE(rig.app->window.calls.empty());
        rig.app->run_posted();
        EXPECT_EQ(rig.app->window.calls, Calls{c.eval});
    }
}

// ---- One action at a time --------------------------------------------------

bool wait_for(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(ActionSerializer, RunsWaitingActionsOneAtATimeInArrivalOrder) {
    ActionSerializer serializer;
    std::optional<ActionSerializer::Turn> running(serializer.wait_for_turn());
    EXPECT_EQ(serializer.pending(), 1u);

    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    std::vector<std::thread> threads;
    for (int i = 1; i <= 4; ++i) {
        threads.emplace_back([&, i] {
            serializer.run([&] {
                const int now = ++inside;
                if (now > most_inside) most_inside = now;
                std::this_thread::yield();
                {
                    std::lock_guard lock(mutex);
                    order.push_back(i);
                }
                --inside;
            });
        });
        // The next one arrives only once this one is queued.
        const auto expected = static_cast<std::size_t>(i) + 1;
        EXPECT_TRUE(wait_for([&] { return serializer.pending() == expected; })) << i;
    }
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(order.empty());  // all held behind the running turn
    }
    running.reset();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(most_inside.load(), 1);
    EXPECT_EQ(serializer.pending(), 0u);
}

TEST(StartActionWorker, OverlappingReadsRunOneAfterAnotherAndAllComplete) {
    ReadingRig rig;
    rig.clipboard->texts = {"one", "two"};
    rig.sleeper->hold_next();  // keeps the first read in its pause before the copy

    start_action_worker(rig.app, read_selected_text);
    ASSERT_TRUE(rig.sleeper->wait_until_holding(std::chrono::seconds(10)));
    start_action_worker(rig.app, read_screen);
    EXPECT_TRUE(wait_for([&] { return rig.serializer->pending() == 2; }));
    start_action_worker(rig.app, read_selected_text);
    EXPECT_TRUE(wait_for([&] { return rig.serializer->pending() == 3; }));
    EXPECT_EQ(rig.journal.entries(), (Calls{"clipboard:save_all", "clipboard:clear", "sleep:120"}));

    rig.sleeper->release();
    ASSERT_TRUE(rig.settle());

    Calls journal = selection_steps(true, InputSeen::opened, 1, true);
    journal += pointer_read;
    journal += {"screen:monitors", "screen:capture:0,0,1920x1080", "jpeg:1920x1080:q85"};
    journal += selection_steps(true, InputSeen::opened, 1, true);
    EXPECT_EQ(rig.journal.entries(), journal);

    Calls window = page_then_show(page + R"(readText("one"))");
    window += page_then_show(read_image);
    window += page_then_show(page + R"(readText("two"))");
    EXPECT_EQ(rig.app->window.calls, window);
    EXPECT_EQ(rig.serializer->pending(), 0u);
}

TEST(StartActionWorker, ReturnsAtOnceAndRunsTheActionWithItsOwnHandle) {
    ReadingRig rig;
    rig.sleeper->hold_next();
    start_action_worker(rig.app, read_selected_text);
    ASSERT_TRUE(rig.sleeper->wait_until_holding(std::chrono::seconds(10)));
    EXPECT_EQ(rig.app.use_count(), 2);  // the worker's copy
    rig.sleeper->release();
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(rig.app->window.calls, page_then_show(page + R"(readText(""))"));
}

TEST(StartActionWorker, RunsWithoutASerializer) {
    ReadingRig rig;
    rig.facilities.serializer = nullptr;
    rig.clipboard->texts = {"x"};
    start_action_worker(rig.app, read_selected_text);
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(rig.app->window.calls, page_then_show(page + R"(readText("x"))"));
}

}  // namespace
}  // namespace quorvel
