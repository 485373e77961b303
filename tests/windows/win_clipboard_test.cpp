// The clipboard facility against Wine's real clipboard, checked through
// another process's eyes.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/win_clipboard.h"
#include "windows/clipboard_fixture.h"

namespace quorvel::win {
namespace {

using namespace std::chrono_literals;
using testing::call_on_worker_while_pumping;
using testing::clipboard_dump_by_another_program;
using testing::clipboard_seen_by_another_program;
using testing::ClipboardListener;
using testing::put_handles_on_clipboard;
using testing::put_on_clipboard;
using testing::RawFormat;
using testing::small_dib;
using testing::unicode_text_bytes;
using testing::with_our_exclusion_marks;

// Time enough for any save, so that a test about what is saved never
// depends on the machine's speed.
constexpr std::chrono::milliseconds unhurried_save = std::chrono::minutes(1);

const std::wstring earlier_text = L"Gr\u00fc\u00dfe, \u043c\u0438\u0440 \u2713 \U0001F389\r\nsecond line\r\n";

std::string binary_bytes() {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    bytes += std::string(5, '\0');  // trailing zeros belong to the data too
    return bytes;
}

UINT custom_format() { return RegisterClipboardFormatW(L"Quorvel Test Binary"); }

const ClipboardFormat* find_format(const ClipboardSnapshot& snapshot, const std::string& name) {
    const auto it = std::find_if(snapshot.formats.begin(), snapshot.formats.end(),
                                 [&](const ClipboardFormat& format) { return format.name == name; });
    return it == snapshot.formats.end() ? nullptr : &*it;
}

TEST(WinClipboard, SavedFormatsComeBackByteForByteAfterTextWasSet) {
    WinClipboard clipboard(WinClipboard::default_open_wait, unhurried_save);
    ASSERT_TRUE(put_on_clipboard({{CF_UNICODETEXT, unicode_text_bytes(earlier_text)},
                                  {custom_format(), binary_bytes()},
                                  {CF_DIB, small_dib()}}));
    const std::vector<std::string> before = clipboard_dump_by_another_program();
    ASSERT_FALSE(before.empty());

    const auto snapshot = clipboard.save_all();
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    // The three formats as their owner put them, in the owner's order.
    std::vector<std::string> names;
    for (const ClipboardFormat& format : snapshot->formats) names.push_back(format.name);
    const auto text = std::find(names.begin(), names.end(), "#13");
    const auto custom = std::find(names.begin(), names.end(), "Quorvel Test Binary");
    const auto dib = std::find(names.begin(), names.end(), "#8");
    ASSERT_NE(text, names.end());
    ASSERT_NE(custom, names.end());
    ASSERT_NE(dib, names.end());
    EXPECT_LT(text, custom);
    EXPECT_LT(custom, dib);
    EXPECT_EQ(find_format(*snapshot, "#13")->bytes, unicode_text_bytes(earlier_text));
    EXPECT_EQ(find_format(*snapshot, "Quorvel Test Binary")->bytes, binary_bytes());
    EXPECT_EQ(find_format(*snapshot, "#8")->bytes, small_dib());
    // Made again on request: the ANSI texts from the Unicode text, the
    // bitmap from the DIB.
    for (const char* left_out : {"#1", "#7", "#2", "#9", "#3", "#14"}) {
        EXPECT_EQ(find_format(*snapshot, left_out), nullptr) << left_out;
    }

    ASSERT_TRUE(clipboard.clear());
    EXPECT_EQ(clipboard_dump_by_another_program(), with_our_exclusion_marks({}));
    ASSERT_TRUE(clipboard.set_text("copied words"));
    EXPECT_EQ(clipboard.get_text().value_or("<none>"), "copied words");

    const auto restored = clipboard.restore_all(*snapshot);
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(clipboard_dump_by_another_program(), with_our_exclusion_marks(before));
}

TEST(WinClipboard, TextRoundTripsExactly) {
    WinClipboard clipboard(WinClipboard::default_open_wait, unhurried_save);
    const std::string cases[] = {
        "",
        "plain",
        "line one\r\nline two\r\n",
        "bare\nLF and bare\rCR stay as given",
        "  a  ",
        "tab\tquote\" backslash\\",
        "\xC3\x9C" "ber \xE6\x97\xA5\xE6\x9C\xAC \xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A \xF0\x9F\x8E\x89",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(clipboard.set_text(text));
        const auto read = clipboard.get_text();
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(*read, text);
    }
    // What other programs read: the UTF-16 text and its terminator.
    ASSERT_TRUE(clipboard.set_text("\xC3\xA9\r\n\xF0\x9F\x8E\x89"));
    const std::string expected_hex = "13 - 12 e9000d000a003cd889df0000";
    const std::vector<std::string> seen = clipboard_seen_by_another_program();
    EXPECT_NE(std::find(seen.begin(), seen.end(), expected_hex), seen.end()) << ::testing::PrintToString(seen);
}

TEST(WinClipboard, BadInputIsRefusedAndTheClipboardKept) {
    WinClipboard clipboard(WinClipboard::default_open_wait, unhurried_save);
    ASSERT_TRUE(clipboard.set_text("kept"));
    const std::vector<std::string> before = clipboard_seen_by_another_program();

    EXPECT_FALSE(clipboard.set_text("broken \xFF utf-8"));
    EXPECT_FALSE(clipboard.set_text(std::string("nul\0inside", 10)));
    // Bitmaps are kept as DIBs; formats only their owner understands are
    // never kept; bytes that make no picture are no picture.
    for (const char* name : {"#2", "#130", "#128", "#512", "#767", "#768", "#1023", "#3", "#9", "#14", "#0", "#70000",
                             "#49152", ""}) {
        SCOPED_TRACE(name);
        const auto result = clipboard.restore_all({{{"#13", unicode_text_bytes(L"lost"), {}, 8}, {name, "x", {}, 8}}});
        ASSERT_FALSE(result);
        EXPECT_FALSE(result.error().message.empty());
    }
    EXPECT_EQ(clipboard.get_text().value_or("<none>"), "kept");
    EXPECT_EQ(clipboard_seen_by_another_program(), before);
}

TEST(WinClipboard, EmptyClipboardStaysEmptyAndHasNoText) {
    WinClipboard clipboard(WinClipboard::default_open_wait, unhurried_save);
    ASSERT_TRUE(put_on_clipboard({}));
    const auto snapshot = clipboard.save_all();
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    EXPECT_TRUE(snapshot->formats.empty());
    EXPECT_FALSE(clipboard.get_text());

    ASSERT_TRUE(clipboard.set_text("copied"));
    ASSERT_TRUE(clipboard.restore_all(*snapshot));
    // Nothing but the marks that keep it out of clipboard history.
    EXPECT_EQ(clipboard_dump_by_another_program(), with_our_exclusion_marks({}));
    EXPECT_FALSE(clipboard.get_text());

    // Something without text is no text either.
    ASSERT_TRUE(put_on_clipboard({{custom_format(), binary_bytes()}}));
    const auto text = clipboard.get_text();
    ASSERT_FALSE(text);
    EXPECT_NE(text.error().message.find("no text"), std::string::npos) << text.error().message;
}

// Another thread holding the clipboard open is, to the clipboard, another
// program. It lets go after `hold`, or when release() is called.
class ClipboardHolder {
public:
    explicit ClipboardHolder(std::chrono::milliseconds hold) {
        thread_ = std::thread([this, hold] {
            opened_ = OpenClipboard(nullptr) != FALSE;
            ready_ = true;
            if (!opened_) return;
            std::unique_lock lock(mutex_);
            released_.wait_for(lock, hold, [this] { return release_; });
            CloseClipboard();
        });
        while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ClipboardHolder() {
        release();
        thread_.join();
    }
    bool opened() const { return opened_; }
    void release() {
        {
            std::lock_guard lock(mutex_);
            release_ = true;
        }
        released_.notify_all();
    }

private:
    std::atomic<bool> ready_{false};
    std::atomic<bool> opened_{false};
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;  // under mutex_
    std::thread thread_;
};

// Listeners hold the clipboard for a moment after each change; half a
// second is long for one, and half the time the clipboard waits.
TEST(WinClipboard, WaitsForAHolderOfHalfASecond) {
    WinClipboard clipboard(WinClipboard::default_open_wait, unhurried_save);
    ASSERT_TRUE(clipboard.set_text("shared"));
    const ClipboardHolder holder(500ms);
    ASSERT_TRUE(holder.opened());
    // From a worker thread, as the reading actions call it.
    std::string read;
    std::thread worker([&] { read = clipboard.get_text().value_or("<failed>"); });
    worker.join();
    EXPECT_EQ(read, "shared");
}

// A holder that never lets go: each call gives up by itself after about a
// second (or the test hangs and fails on its time limit), and a restore
// changes nothing.
TEST(WinClipboard, GivesUpAfterAboutASecond) {
    WinClipboard clipboard(WinClipboard::default_open_wait, unhurried_save);
    ASSERT_TRUE(put_on_clipboard({{CF_UNICODETEXT, unicode_text_bytes(L"the user's")}}));
    const auto snapshot = clipboard.save_all();
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    ASSERT_TRUE(clipboard.set_text("copied"));
    const std::vector<std::string> before = clipboard_dump_by_another_program();

    ClipboardHolder holder(std::chrono::hours(1));
    ASSERT_TRUE(holder.opened());
    for (const char* operation : {"clear", "restore_all"}) {
        SCOPED_TRACE(operation);
        const auto start = std::chrono::steady_clock::now();
        const Outcome result = std::string(operation) == "clear" ? clipboard.clear() : clipboard.restore_all(*snapshot);
        const auto waited = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().message.find("OpenClipboard"), std::string::npos) << result.error().message;
        EXPECT_GE(waited, 1s);
        // Generous: a loaded machine may oversleep the last pause.
        EXPECT_LT(waited, 5s);
    }
    EXPECT_EQ(clipboard.sequence_after_last_clear(), 0u);
    holder.release();
    EXPECT_EQ(clipboard_dump_by_another_program(), before);
}

// clear() empties the clipboard and marks it, and the number it keeps is
// the clipboard's after that: nobody else changed it here.
TEST(WinClipboard, ClearLeavesOnlyTheExclusionMarks) {
    WinClipboard clipboard(WinClipboard::default_open_wait, unhurried_save);
    ASSERT_TRUE(put_on_clipboard({{CF_UNICODETEXT, unicode_text_bytes(L"the user's")}, {CF_DIB, small_dib()}}));
    const DWORD before = GetClipboardSequenceNumber();
    ASSERT_TRUE(clipboard.clear());
    EXPECT_NE(clipboard.sequence_after_last_clear(), 0u);
    EXPECT_NE(clipboard.sequence_after_last_clear(), before);
    EXPECT_EQ(clipboard.sequence_after_last_clear(), GetClipboardSequenceNumber());
    EXPECT_EQ(clipboard_dump_by_another_program(), with_our_exclusion_marks({}));
    EXPECT_FALSE(clipboard.get_text());
}

// A user's clipboard that carried marks of its own gets them back as they
// were; only the missing one is ours.
TEST(WinClipboard, MarksTheUserHadComeBackAsTheyWere) {
    WinClipboard clipboard(WinClipboard::default_open_wait, unhurried_save);
    const UINT exclude = RegisterClipboardFormatW(L"ExcludeClipboardContentFromMonitorProcessing");
    const UINT history = RegisterClipboardFormatW(L"CanIncludeInClipboardHistory");
    ASSERT_TRUE(put_on_clipboard({{CF_UNICODETEXT, unicode_text_bytes(L"a password")},
                                  {exclude, std::string("\x01\x02\x03", 3)},
                                  {history, std::string("\x01\x00\x00\x00", 4)}}));
    const std::vector<std::string> before = clipboard_dump_by_another_program();
    const auto snapshot = clipboard.save_all();
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    ASSERT_TRUE(clipboard.clear());
    ASSERT_TRUE(clipboard.set_text("copied"));

    ASSERT_TRUE(clipboard.restore_all(*snapshot));
    std::vector<std::string> expected = before;
    expected.push_back(testing::exclusion_mark_line(L"CanUploadToCloudClipboard"));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(clipboard_dump_by_another_program(), expected);
}

// Pictures held as GDI objects, each with text beside it. What another
// program reads afterwards is what it read before: the same metafile bits,
// the same palette entries, the same pixels, also for the formats the
// system makes from them (CF_METAFILEPICT from CF_ENHMETAFILE and back,
// CF_DIB and CF_DIBV5 from CF_BITMAP).
struct PictureCase {
    const char* name;
    std::vector<UINT> formats;
};

void PrintTo(const PictureCase& picture_case, std::ostream* out) { *out << picture_case.name; }

class WinClipboardPictures : public ::testing::TestWithParam<PictureCase> {};

INSTANTIATE_TEST_SUITE_P(
    Pictures, WinClipboardPictures,
    ::testing::Values(PictureCase{"enhanced_metafile", {CF_ENHMETAFILE}},
                      PictureCase{"metafile_picture", {CF_METAFILEPICT}},
                      PictureCase{"display_enhanced_metafile", {CF_DSPENHMETAFILE}},
                      PictureCase{"display_metafile_picture", {CF_DSPMETAFILEPICT}},
                      PictureCase{"bitmap_without_dib", {CF_BITMAP}},
                      PictureCase{"bitmap_and_palette", {CF_BITMAP, CF_PALETTE}},
                      PictureCase{"every_picture", {CF_ENHMETAFILE, CF_METAFILEPICT, CF_BITMAP, CF_PALETTE}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

HANDLE make_picture(UINT format) {
    switch (format) {
        case CF_ENHMETAFILE:
        case CF_DSPENHMETAFILE: return testing::small_enhanced_metafile();
        case CF_METAFILEPICT:
        case CF_DSPMETAFILEPICT: return testing::small_metafile_picture();
        case CF_BITMAP: return testing::small_bitmap();
        case CF_PALETTE: return testing::small_palette();
        default: return nullptr;
    }
}

TEST_P(WinClipboardPictures, ComeBackFromTheirBits) {
    WinClipboard clipboard(WinClipboard::default_open_wait, unhurried_save);
    std::vector<std::pair<UINT, HANDLE>> handles;
    for (const UINT format : GetParam().formats) {
        HANDLE picture = make_picture(format);
        ASSERT_NE(picture, nullptr) << format;
        handles.emplace_back(format, picture);
    }
    HGLOBAL text = GlobalAlloc(GMEM_MOVEABLE, unicode_text_bytes(L"caption").size());
    std::memcpy(GlobalLock(text), unicode_text_bytes(L"caption").data(), unicode_text_bytes(L"caption").size());
    GlobalUnlock(text);
    handles.emplace_back(CF_UNICODETEXT, text);
    ASSERT_TRUE(put_handles_on_clipboard(handles));
    const std::vector<std::string> before = clipboard_dump_by_another_program();
    for (const std::string& line : before) {
        EXPECT_EQ(line.find("unreadable"), std::string::npos) << line;
        EXPECT_EQ(line.find("unavailable"), std::string::npos) << line;
    }

    const auto snapshot = clipboard.save_all();
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    // Never a bitmap handle: its picture is in the DIB.
    for (const ClipboardFormat& format : snapshot->formats) EXPECT_NE(format.name, "#2");
    ASSERT_TRUE(clipboard.clear());
    ASSERT_TRUE(clipboard.set_text("copied"));
    const auto restored = clipboard.restore_all(*snapshot);
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(clipboard_dump_by_another_program(), with_our_exclusion_marks(before));
}

// What is not put back, exactly: data only its owner understands. The
// owner-display format (the owner paints it), the private range and the
// GDI-object range.
TEST(WinClipboard, OnlyOwnerDataIsNotPutBack) {
    WinClipboard clipboard(WinClipboard::default_open_wait, unhurried_save);
    std::vector<std::pair<UINT, HANDLE>> handles;
    for (const UINT format : {UINT{CF_UNICODETEXT}, UINT{CF_PRIVATEFIRST}, UINT{CF_GDIOBJFIRST}}) {
        const std::string bytes = unicode_text_bytes(L"owner's");
        HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
        std::memcpy(GlobalLock(memory), bytes.data(), bytes.size());
        GlobalUnlock(memory);
        handles.emplace_back(format, memory);
    }
    ASSERT_TRUE(put_handles_on_clipboard(handles));
    const auto snapshot = clipboard.save_all();
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    std::vector<std::string> names;
    for (const ClipboardFormat& format : snapshot->formats) names.push_back(format.name);
    EXPECT_EQ(std::count(names.begin(), names.end(), "#13"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "#512"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "#768"), 0);
}

// The hex of UTF-16LE text, as clipboard_listener.exe reports it.
std::string text_hex(const std::wstring& text) {
    const std::string bytes = unicode_text_bytes(text).substr(0, text.size() * 2);
    std::string hex;
    for (const unsigned char byte : bytes) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

// "seen" fields by name.
std::map<std::string, std::string> fields_of(const std::string& seen) {
    std::map<std::string, std::string> fields;
    std::istringstream stream(seen);
    for (std::string word; stream >> word;) {
        const auto equals = word.find('=');
        if (equals != std::string::npos) fields[word.substr(0, equals)] = word.substr(equals + 1);
    }
    return fields;
}

void expect_our_marks(const std::string& seen) {
    const auto fields = fields_of(seen);
    EXPECT_EQ(fields.at("exclude"), "00000000") << seen;
    EXPECT_EQ(fields.at("history"), "00000000") << seen;
    EXPECT_EQ(fields.at("cloud"), "00000000") << seen;
}

const std::wstring users_text = L"the user's clipboard \u2713";
const std::wstring selection = L"the selected words";

// The clipboard side of a reading, with a listener (or a manager) that
// opens the clipboard after every change and holds it for half a second:
// every step of ours meets the clipboard held. The copy, made by "the
// foreground program" (put_on_clipboard), waits for it as any program
// would. Each step waits until the listener holds the clipboard, so the
// order never depends on the machine's speed; the holds are half the time
// the clipboard waits, and more than twice what it waited before.
struct ListenerCase {
    const char* mode;
};

void PrintTo(const ListenerCase& listener_case, std::ostream* out) { *out << listener_case.mode; }

class WinClipboardWithListener : public ::testing::TestWithParam<ListenerCase> {};

INSTANTIATE_TEST_SUITE_P(Listeners, WinClipboardWithListener,
                         ::testing::Values(ListenerCase{"listener"}, ListenerCase{"manager"}),
                         [](const auto& test_info) { return std::string(test_info.param.mode); });

TEST_P(WinClipboardWithListener, TheUsersClipboardComesBackAndStaysOutOfHistory) {
    WinClipboard clipboard(WinClipboard::default_open_wait, unhurried_save);
    const std::string mode = GetParam().mode;
    auto listener = ClipboardListener::start(std::wstring(mode.begin(), mode.end()), 500ms);
    ASSERT_TRUE(listener) << "clipboard_listener.exe did not start";

    // The user's clipboard; the listener records it.
    ASSERT_TRUE(put_on_clipboard(
        {{CF_UNICODETEXT, unicode_text_bytes(users_text)}, {custom_format(), binary_bytes()}, {CF_DIB, small_dib()}}));
    ASSERT_TRUE(listener->wait_for("holding"));
    const auto snapshot = call_on_worker_while_pumping([&] { return clipboard.save_all(); });
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    ASSERT_TRUE(listener->wait_for("released"));
    const std::vector<std::string> before = clipboard_dump_by_another_program();

    // Our clear: marked, no data; a manager refills it with the user's
    // clipboard.
    ASSERT_TRUE(call_on_worker_while_pumping([&] { return clipboard.clear(); }));
    const auto cleared = listener->wait_for("seen");
    ASSERT_TRUE(cleared);
    expect_our_marks(*cleared);
    EXPECT_EQ(fields_of(*cleared).at("data"), "0") << *cleared;
    if (mode == "manager") {
        EXPECT_TRUE(listener->wait_for("refilled"));
    }
    ASSERT_TRUE(listener->wait_for("holding"));

    // The foreground program's copy.
    ASSERT_TRUE(put_on_clipboard({{CF_UNICODETEXT, unicode_text_bytes(selection)}}));
    const auto copied = listener->wait_for("seen");
    ASSERT_TRUE(copied);
    EXPECT_EQ(fields_of(*copied).at("text"), text_hex(selection)) << *copied;
    ASSERT_TRUE(listener->wait_for("holding"));

    // Our restore, while the listener still holds the copy.
    const auto restored = call_on_worker_while_pumping([&] { return clipboard.restore_all(*snapshot); });
    ASSERT_TRUE(restored) << restored.error().message;
    const auto back = listener->wait_for("seen");
    ASSERT_TRUE(back);
    expect_our_marks(*back);
    EXPECT_EQ(fields_of(*back).at("text"), text_hex(users_text)) << *back;
    ASSERT_TRUE(listener->wait_for("released"));

    EXPECT_EQ(clipboard_dump_by_another_program(), with_our_exclusion_marks(before));
    // The history holds the user's clipboard once and the selection: never
    // a second copy of the user's clipboard, nor our empty clear.
    EXPECT_EQ(listener->recorded(), (std::vector<std::string>{text_hex(users_text), text_hex(selection)}))
        << ::testing::PrintToString(listener->lines());
}

// An owner that renders its formats only when asked and takes a second
// over each picture, as a spreadsheet does for a large range; it offers the
// pictures first. The text is asked for first, then formatted text, its own
// format, and the pictures last; with the program's budget nothing is asked
// for once it is over, so the second picture never is (the first, asked
// for in time, is kept). With all the time in the world every format comes.
// A clipboard holding nothing but pictures keeps the first.
struct SlowOwnerCase {
    const char* what;
    std::chrono::milliseconds budget;
    std::vector<std::wstring> offered;  // clipboard_slow_owner.exe's arguments
    std::vector<std::string> in_order;  // the order they are to be asked for in
    bool all_asked;                     // false: what was asked is where that order stops
};

void PrintTo(const SlowOwnerCase& slow_case, std::ostream* out) { *out << slow_case.what; }

class WinClipboardWithSlowOwner : public ::testing::TestWithParam<SlowOwnerCase> {};

const std::vector<std::wstring> slow_range = {L"#8=1000", L"PNG=1000", L"#13", L"HTML Format",
                                              L"Quorvel Test Binary"};
const std::vector<std::string> slow_range_order = {"#13", "HTML Format", "Quorvel Test Binary", "#8", "PNG"};

INSTANTIATE_TEST_SUITE_P(
    Budgets, WinClipboardWithSlowOwner,
    ::testing::Values(SlowOwnerCase{"programs_budget", clipboard_save_budget, slow_range, slow_range_order, false},
                      SlowOwnerCase{"unhurried", unhurried_save, slow_range, slow_range_order, true},
                      SlowOwnerCase{"only_pictures", clipboard_save_budget, {L"#8=1000", L"PNG=1000"}, {"#8", "PNG"},
                                    false}),
    [](const auto& test_info) { return std::string(test_info.param.what); });

TEST_P(WinClipboardWithSlowOwner, TextComesFirstAndNothingIsAskedForOnceTheBudgetIsOver) {
    static_assert(clipboard_save_budget < 1000ms, "the slow pictures must outlast the budget");
    const SlowOwnerCase& c = GetParam();
    WinClipboard clipboard(WinClipboard::default_open_wait, c.budget);
    auto owner = testing::ChildProcess::start(L"clipboard_slow_owner.exe", c.offered);
    ASSERT_TRUE(owner) << "clipboard_slow_owner.exe did not start";
    ASSERT_EQ(owner->read_line(30s), std::optional<std::string>("ready"));

    const auto snapshot = call_on_worker_while_pumping([&] { return clipboard.save_all(); });
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    // Emptying the clipboard tells the owner, after all it was asked for.
    ASSERT_TRUE(call_on_worker_while_pumping([&] { return clipboard.clear(); }));
    std::vector<std::string> asked;
    for (;;) {
        const auto line = owner->read_line(20s);
        ASSERT_TRUE(line) << "the owner never heard that the clipboard was emptied";
        if (*line == "destroyed") break;
        if (line->starts_with("render ")) asked.push_back(line->substr(7));
    }

    if (c.all_asked) {
        EXPECT_EQ(asked, c.in_order);
    } else {
        // How far it got before the first picture depends on the machine;
        // the picture after a second-long one is never reached.
        ASSERT_FALSE(asked.empty());
        ASSERT_LT(asked.size(), c.in_order.size()) << ::testing::PrintToString(asked);
        EXPECT_EQ(asked, std::vector<std::string>(c.in_order.begin(), c.in_order.begin() + asked.size()));
    }
    // What was asked for is saved, in the owner's order; the rest is not.
    std::vector<std::string> owners_order;
    for (const std::wstring& argument : c.offered) {
        const std::wstring name = argument.substr(0, argument.find(L'='));
        owners_order.emplace_back(name.begin(), name.end());
    }
    std::vector<std::string> expected;
    for (const std::string& name : owners_order) {
        if (std::ranges::find(asked, name) != asked.end()) expected.push_back(name);
    }
    std::vector<std::string> saved;
    for (const ClipboardFormat& format : snapshot->formats) {
        if (std::ranges::find(owners_order, format.name) != owners_order.end()) saved.push_back(format.name);
    }
    EXPECT_EQ(saved, expected);
    if (std::ranges::find(owners_order, "#13") != owners_order.end()) {
        const ClipboardFormat* text = find_format(*snapshot, "#13");
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->bytes, unicode_text_bytes(L"the slow owner's text"));
    }
}

TEST(WinClipboard, FailsClearlyAfterShutDown) {
    WinClipboard clipboard(WinClipboard::default_open_wait, unhurried_save);
    clipboard.shut_down();
    const auto text = clipboard.set_text("late");
    ASSERT_FALSE(text);
    EXPECT_NE(text.error().message.find("shut down"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::win
