#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/fake_application.h"
#include "reading/action_serializer.h"
#include "reading/facilities.h"

namespace quorvel::testing {

// One ordered record shared by the reading fakes, so a test sees the
// clipboard, keys, pauses and capture steps interleaved as they happened.
class Journal {
public:
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

// Answers each get_text from `texts` in order, then "no text" once they run
// out. The other operations answer what their members say.
class FakeClipboard final : public Clipboard {
public:
    explicit FakeClipboard(Journal& journal) : journal_(journal) {}

    std::deque<std::expected<std::string, Error>> texts;
    std::expected<ClipboardSnapshot, Error> snapshot = ClipboardSnapshot{{{"text/plain", "earlier"}, {"image/png", "\x89PNG"}}};
    Outcome clear_result;
    Outcome restore_result;
    std::vector<ClipboardSnapshot> restored;
    std::function<void()> on_restore;  // runs inside restore_all

    std::expected<std::string, Error> get_text() override {
        journal_.add("clipboard:get_text");
        std::lock_guard lock(mutex_);
        if (texts.empty()) return fail("no text");
        auto answer = std::move(texts.front());
        texts.pop_front();
        return answer;
    }
    Outcome clear() override {
        journal_.add("clipboard:clear");
        return clear_result;
    }
    Outcome set_text(std::string_view) override {
        journal_.add("clipboard:set_text");
        return {};
    }
    std::expected<ClipboardSnapshot, Error> save_all() override {
        journal_.add("clipboard:save_all");
        return snapshot;
    }
    Outcome restore_all(const ClipboardSnapshot& saved) override {
        journal_.add("clipboard:restore_all");
        if (on_restore) on_restore();
        std::lock_guard lock(mutex_);
        restored.push_back(saved);
        return restore_result;
    }

private:
    Journal& journal_;
    std::mutex mutex_;
};

inline std::string key_name(Key key) {
    switch (key) {
        case Key::alt: return "alt";
        case Key::shift: return "shift";
        case Key::control: return "control";
        case Key::letter_c: return "c";
        case Key::insert: return "insert";
        case Key::left_control: return "left_control";
        case Key::right_control: return "right_control";
        case Key::left_alt: return "left_alt";
        case Key::right_alt: return "right_alt";
        case Key::left_shift: return "left_shift";
        case Key::right_shift: return "right_shift";
        case Key::left_super: return "left_super";
        case Key::right_super: return "right_super";
    }
    return "?";
}

inline std::string direction_name(KeyDirection direction) {
    switch (direction) {
        case KeyDirection::press: return "press";
        case KeyDirection::release: return "release";
        case KeyDirection::click: return "click";
        case KeyDirection::press_again: return "press_again";
    }
    return "?";
}

// Each held_modifiers() answers the front of `held` and drops it, except
// the last answer, which stays: what the user holds at the end they hold
// from then on. With none, nothing is held.
class FakeInputSession final : public InputSession {
public:
    FakeInputSession(Journal& journal, bool keys_fail, std::expected<Point, Error> pointer,
                     std::deque<std::vector<Key>>& held)
        : journal_(journal), keys_fail_(keys_fail), pointer_(std::move(pointer)), held_(held) {}
    ~FakeInputSession() override { journal_.add("input:close"); }

    Outcome send(Key key, KeyDirection direction) override {
        journal_.add("key:" + key_name(key) + ":" + direction_name(direction));
        if (keys_fail_) return fail("key event refused");
        return {};
    }
    // Marked in the journal, so a test sees which keys went out as one batch.
    Outcome send_all(std::span<const KeyEvent> events) override {
        journal_.add("input:send_all");
        return InputSession::send_all(events);
    }
    std::expected<Point, Error> pointer_position() override {
        journal_.add("input:pointer");
        return pointer_;
    }
    std::vector<Key> held_modifiers() override {
        journal_.add("input:held");
        if (held_.empty()) return {};
        std::vector<Key> answer = held_.front();
        if (held_.size() > 1) held_.pop_front();
        return answer;
    }

private:
    Journal& journal_;
    bool keys_fail_;
    std::expected<Point, Error> pointer_;
    std::deque<std::vector<Key>>& held_;
};

class FakeInput final : public InputSimulator {
public:
    explicit FakeInput(Journal& journal) : journal_(journal) {}

    bool open_fails = false;
    bool keys_fail = false;
    std::expected<Point, Error> pointer = Point{};
    // The modifiers down at each check, shared by every session.
    std::deque<std::vector<Key>> held;

    std::expected<std::unique_ptr<InputSession>, Error> open() override {
        journal_.add("input:open");
        if (open_fails) return fail("no input");
        return std::make_unique<FakeInputSession>(journal_, keys_fail, pointer, held);
    }

private:
    Journal& journal_;
};

// Captures give an image the size of the monitor asked for.
class FakeScreen final : public ScreenCapture {
public:
    explicit FakeScreen(Journal& journal) : journal_(journal) {}

    std::expected<std::vector<Monitor>, Error> monitor_list = std::vector<Monitor>{{0, 0, 1920, 1080}};
    bool capture_fails = false;

    std::expected<std::vector<Monitor>, Error> monitors() override {
        journal_.add("screen:monitors");
        return monitor_list;
    }
    std::expected<Image, Error> capture(const Monitor& m) override {
        journal_.add("screen:capture:" + std::to_string(m.x) + "," + std::to_string(m.y) + "," +
                     std::to_string(m.width) + "x" + std::to_string(m.height));
        if (capture_fails) return fail("capture refused");
        Image image;
        image.width = m.width;
        image.height = m.height;
        image.stride = static_cast<std::size_t>(m.width) * 4;
        return image;
    }

private:
    Journal& journal_;
};

class FakeJpeg final : public JpegEncoder {
public:
    explicit FakeJpeg(Journal& journal) : journal_(journal) {}

    std::string bytes = "\xFF\xD8\xFF\xD9";  // Base64: /9j/2Q==
    bool fails = false;

    std::expected<std::string, Error> encode(const Image& image, int quality) override {
        journal_.add("jpeg:" + std::to_string(image.width) + "x" + std::to_string(image.height) + ":q" +
                     std::to_string(quality));
        if (fails) return fail("encoder failed");
        return bytes;
    }

private:
    Journal& journal_;
};

// Records each pause and returns at once. hold_next() makes the next pause
// block until release(), so a test can keep an action in the middle.
class FakeSleeper final : public Sleeper {
public:
    explicit FakeSleeper(Journal& journal) : journal_(journal) {}

    void sleep_for(std::chrono::milliseconds duration) override {
        journal_.add("sleep:" + std::to_string(duration.count()));
        std::unique_lock lock(mutex_);
        if (!hold_next_) return;
        hold_next_ = false;
        holding_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !holding_; });
    }

    void hold_next() {
        std::lock_guard lock(mutex_);
        hold_next_ = true;
    }
    bool wait_until_holding(std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return holding_; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            holding_ = false;
        }
        changed_.notify_all();
    }

private:
    Journal& journal_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool hold_next_ = false;
    bool holding_ = false;
};

// Refuses the combinations in `refused`, as when another program holds them.
// Names the keys of `triggers` where a test sets them (a desktop's own
// choice, or nothing bound), else the service's default.
class FakeHotkeyService final : public HotkeyService {
public:
    std::vector<Hotkey> attempts;
    std::vector<Hotkey> refused;
    std::vector<std::pair<Hotkey, std::optional<std::string>>> triggers;
    std::function<void()> triggers_changed;

    std::optional<std::string> trigger_label(const Hotkey& hotkey) const override {
        for (const auto& [bound, keys] : triggers) {
            if (bound == hotkey) return keys;
        }
        return HotkeyService::trigger_label(hotkey);
    }
    void on_triggers_changed(std::function<void()> changed) override { triggers_changed = std::move(changed); }

    Outcome register_hotkey(const Hotkey& hotkey) override {
        attempts.push_back(hotkey);
        for (const Hotkey& taken : refused) {
            if (taken == hotkey) return fail("already registered by another program");
        }
        return {};
    }
};

// The focused program as the fake focus tracker names it. Answers from the
// tracker's members at the time of each call.
class FakeFocus;

class FakeFocusedProgram final : public FocusedProgram {
public:
    explicit FakeFocusedProgram(FakeFocus& focus) : focus_(focus) {}
    CopyWay way_of_copying() const override;
    bool owns_clipboard() override;
    std::expected<std::string, Error> selected_text() override;

private:
    FakeFocus& focus_;
};

class FakeFocus final : public FocusTracker {
public:
    explicit FakeFocus(Journal& journal) : journal_(journal) {}

    bool unknown = false;  // no program can be named
    CopyWay way = CopyWay::ctrl_c;
    // Answers to owns_clipboard in order; the last one repeats.
    std::deque<bool> owns = {true};
    std::expected<std::string, Error> selection = std::unexpected(Error{"no selection"});

    std::expected<std::unique_ptr<FocusedProgram>, Error> focused_program() override {
        journal_.add("focus:query");
        if (unknown) return std::unexpected(Error{"no focus"});
        return std::make_unique<FakeFocusedProgram>(*this);
    }

private:
    friend class FakeFocusedProgram;
    Journal& journal_;
    std::mutex mutex_;
};

inline CopyWay FakeFocusedProgram::way_of_copying() const { return focus_.way; }

inline bool FakeFocusedProgram::owns_clipboard() {
    focus_.journal_.add("focus:owns_clipboard");
    std::lock_guard lock(focus_.mutex_);
    const bool answer = focus_.owns.front();
    if (focus_.owns.size() > 1) focus_.owns.pop_front();
    return answer;
}

inline std::expected<std::string, Error> FakeFocusedProgram::selected_text() {
    focus_.journal_.add("focus:selected_text");
    return focus_.selection;
}

// An application with every reading facility faked, all recording into one
// journal. Members may be swapped or nulled before the action runs.
struct ReadingRig {
    Journal journal;
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>(journal);
    std::shared_ptr<FakeInput> input = std::make_shared<FakeInput>(journal);
    std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>(journal);
    std::shared_ptr<FakeJpeg> jpeg = std::make_shared<FakeJpeg>(journal);
    std::shared_ptr<FakeSleeper> sleeper = std::make_shared<FakeSleeper>(journal);
    std::shared_ptr<FakeHotkeyService> hotkeys = std::make_shared<FakeHotkeyService>();
    std::shared_ptr<ActionSerializer> serializer = std::make_shared<ActionSerializer>();
    // Not in the facilities unless a test puts it there: without it every
    // program copies on Ctrl+C and any clipboard owner counts.
    std::shared_ptr<FakeFocus> focus = std::make_shared<FakeFocus>(journal);
    ReadingFacilities facilities{hotkeys, clipboard, input, screen, jpeg, sleeper, serializer, nullptr};
    std::shared_ptr<FakeApplication> app = std::make_shared<FakeApplication>();

    ReadingRig() { app->reading = &facilities; }
    ReadingRig(const ReadingRig&) = delete;
    ReadingRig& operator=(const ReadingRig&) = delete;

    // Waits until every worker has let go of the application, answering its
    // main-thread requests meanwhile, then runs what they left queued.
    // False on timeout.
    bool settle(std::chrono::seconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (app.use_count() > 1) {
            app->run_posted();
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        app->run_posted();
        return true;
    }
};

}  // namespace quorvel::testing
