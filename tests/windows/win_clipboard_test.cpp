// The clipboard facility against Wine's real clipboard, checked through
// another process's eyes.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/win_clipboard.h"
#include "windows/clipboard_fixture.h"

namespace quorvel::win {
namespace {

using testing::clipboard_seen_by_another_program;
using testing::put_on_clipboard;
using testing::RawFormat;
using testing::small_dib;
using testing::unicode_text_bytes;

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
    WinClipboard clipboard;
    ASSERT_TRUE(put_on_clipboard({{CF_UNICODETEXT, unicode_text_bytes(earlier_text)},
                                  {custom_format(), binary_bytes()},
                                  {CF_DIB, small_dib()}}));
    const std::vector<std::string> before = clipboard_seen_by_another_program();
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
    // Made again from the Unicode text on request; never GDI handles.
    for (const char* left_out : {"#1", "#7", "#2", "#9", "#3", "#14"}) {
        EXPECT_EQ(find_format(*snapshot, left_out), nullptr) << left_out;
    }

    ASSERT_TRUE(clipboard.clear());
    EXPECT_TRUE(clipboard_seen_by_another_program().empty());
    ASSERT_TRUE(clipboard.set_text("copied words"));
    EXPECT_EQ(clipboard.get_text().value_or("<none>"), "copied words");

    const auto restored = clipboard.restore_all(*snapshot);
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(clipboard_seen_by_another_program(), before);
}

TEST(WinClipboard, TextRoundTripsExactly) {
    WinClipboard clipboard;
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
    WinClipboard clipboard;
    ASSERT_TRUE(clipboard.set_text("kept"));
    const std::vector<std::string> before = clipboard_seen_by_another_program();

    EXPECT_FALSE(clipboard.set_text("broken \xFF utf-8"));
    EXPECT_FALSE(clipboard.set_text(std::string("nul\0inside", 10)));
    for (const char* name : {"#2", "#14", "#0", "#70000", "#49152", ""}) {
        SCOPED_TRACE(name);
        const auto result = clipboard.restore_all({{{"#13", unicode_text_bytes(L"lost"), {}, 8}, {name, "x", {}, 8}}});
        ASSERT_FALSE(result);
        EXPECT_FALSE(result.error().message.empty());
    }
    EXPECT_EQ(clipboard.get_text().value_or("<none>"), "kept");
    EXPECT_EQ(clipboard_seen_by_another_program(), before);
}

TEST(WinClipboard, EmptyClipboardStaysEmptyAndHasNoText) {
    WinClipboard clipboard;
    ASSERT_TRUE(clipboard.clear());
    const auto snapshot = clipboard.save_all();
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    EXPECT_TRUE(snapshot->formats.empty());
    EXPECT_FALSE(clipboard.get_text());

    ASSERT_TRUE(clipboard.set_text("copied"));
    ASSERT_TRUE(clipboard.restore_all(*snapshot));
    EXPECT_TRUE(clipboard_seen_by_another_program().empty());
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

TEST(WinClipboard, WaitsBrieflyForAnotherHolderThenGivesUp) {
    // Patient enough that a loaded machine cannot make the holder outlast
    // it: what counts is that it waits at all.
    WinClipboard clipboard(200, std::chrono::milliseconds(10));
    ASSERT_TRUE(clipboard.set_text("shared"));
    {
        const ClipboardHolder holder(std::chrono::milliseconds(60));
        ASSERT_TRUE(holder.opened());
        // From a worker thread, as the reading actions call it.
        std::string read;
        std::thread worker([&] { read = clipboard.get_text().value_or("<failed>"); });
        worker.join();
        EXPECT_EQ(read, "shared");
    }

    // A holder that never lets go on its own: the call gives up by itself
    // (or the test hangs and fails on its time limit).
    WinClipboard impatient(3, std::chrono::milliseconds(10));
    ClipboardHolder holder(std::chrono::hours(1));
    ASSERT_TRUE(holder.opened());
    const auto cleared = impatient.clear();
    holder.release();
    ASSERT_FALSE(cleared);
    EXPECT_NE(cleared.error().message.find("OpenClipboard"), std::string::npos) << cleared.error().message;
}

TEST(WinClipboard, FailsClearlyAfterShutDown) {
    WinClipboard clipboard;
    clipboard.shut_down();
    const auto text = clipboard.set_text("late");
    ASSERT_FALSE(text);
    EXPECT_NE(text.error().message.find("shut down"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::win
