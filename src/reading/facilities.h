#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/error.h"
#include "reading/hotkey.h"

namespace quorvel {

// One format on the clipboard (an X11 target or a Windows clipboard format
// name) with its bytes. X11 also needs the property type and item size the
// owner delivered, to serve the format again exactly as it was.
struct ClipboardFormat {
    std::string name;
    std::string bytes;
    std::string type;  // empty: same as name
    int item_bits = 8;

    friend bool operator==(const ClipboardFormat&, const ClipboardFormat&) = default;
};

// Everything on the clipboard at one moment.
struct ClipboardSnapshot {
    std::vector<ClipboardFormat> formats;
};

// The system clipboard. Each call opens it, does its work and lets go; any
// call may fail (another program holds the clipboard, nobody answers).
class Clipboard {
public:
    virtual ~Clipboard() = default;
    // UTF-8; fails when the clipboard holds no text.
    virtual std::expected<std::string, Error> get_text() = 0;
    virtual Outcome clear() = 0;
    virtual Outcome set_text(std::string_view text) = 0;
    virtual std::expected<ClipboardSnapshot, Error> save_all() = 0;
    virtual Outcome restore_all(const ClipboardSnapshot& snapshot) = 0;
    // Restores, then runs `then`, whatever became of the restore; its result
    // is dropped. A back-end whose clipboard lives on another thread may run
    // both there, in this order, and return before either has run.
    virtual void restore_all_then(const ClipboardSnapshot& snapshot, std::move_only_function<void()> then) {
        (void)restore_all(snapshot);
        then();
    }
};

// letter_c: the key of the letter C (on Windows always virtual key C, which
// programs match for Ctrl+C whatever letter the layout prints on it);
// insert: the Insert key of the editing block, not the keypad's. alt and
// shift released let go of both sides; control is pressed on the left. The
// modifiers by side (left_control to right_super, super being the Windows
// key) are one key each: what the user holds, and what is pressed again.
enum class Key {
    alt,
    shift,
    control,
    letter_c,
    insert,
    left_control,
    right_control,
    left_alt,
    right_alt,
    left_shift,
    right_shift,
    left_super,
    right_super,
};
// press_again: a key the user still holds, pressed again after the copy let
// go of it. It is theirs, so closing the session leaves it down.
enum class KeyDirection { press, release, click, press_again };

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

struct KeyEvent {
    Key key;
    KeyDirection direction;
};

// One opening of the input-simulation facility. Closing (destruction)
// releases every key pressed through it and not yet released.
class InputSession {
public:
    virtual ~InputSession() = default;
    // Returns once the system has dealt the event out.
    virtual Outcome send(Key key, KeyDirection direction) = 0;
    // The events in order, each as send() would, every one tried whatever
    // became of the one before; fails when any failed. A back-end may hand
    // the system all of them before it waits for them to be dealt out.
    virtual Outcome send_all(std::span<const KeyEvent> events) {
        Outcome all;
        for (const KeyEvent& event : events) {
            if (auto sent = send(event.key, event.direction); !sent && all) all = std::move(sent);
        }
        return all;
    }
    virtual std::expected<Point, Error> pointer_position() = 0;
    // The modifiers by side (left_control to right_super) down at this
    // moment, in the order of Key. Keys pressed through a session count as
    // well, since the system cannot tell them from the user's. Empty where
    // the system cannot tell.
    virtual std::vector<Key> held_modifiers() { return {}; }
};

class InputSimulator {
public:
    virtual ~InputSimulator() = default;
    virtual std::expected<std::unique_ptr<InputSession>, Error> open() = 0;
};

struct Monitor {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;

    bool contains(Point p) const {
        return p.x >= x && p.y >= y && p.x - x < width && p.y - y < height;
    }
};

enum class PixelLayout { rgba, bgra, bgrx };

// A picture as the capture facility delivers it; the encoder reads the
// layout directly, with no conversion pass.
struct Image {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::size_t stride = 0;  // bytes per row
    PixelLayout layout = PixelLayout::rgba;
    std::vector<unsigned char> pixels;
    // When set, the pixels instead: memory the capture shares with the
    // display server, handed over without copying a whole screen. Holding it
    // keeps the bytes valid and unchanged.
    std::shared_ptr<const unsigned char> shared_pixels;
    std::size_t shared_size = 0;

    // The pixel bytes, wherever they are kept; readers use this.
    std::span<const unsigned char> bytes() const {
        if (shared_pixels) return {shared_pixels.get(), shared_size};
        return pixels;
    }
};

class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;
    // In the system's order of enumeration.
    virtual std::expected<std::vector<Monitor>, Error> monitors() = 0;
    virtual std::expected<Image, Error> capture(const Monitor& monitor) = 0;
};

class JpegEncoder {
public:
    virtual ~JpegEncoder() = default;
    // Baseline JPEG with a JFIF header; alpha is dropped.
    virtual std::expected<std::string, Error> encode(const Image& image, int quality) = 0;
};

// Every pause of the reading actions goes through this, so tests can see
// each wait and need not sleep.
class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// How a program is asked for its selection without harm.
enum class CopyWay {
    // Ctrl+C copies the selection to the clipboard.
    ctrl_c,
    // Ctrl+Insert copies it, where Ctrl+C would interrupt the running
    // command (a terminal) or start an editor command.
    ctrl_insert,
    // No key at all: the selection is read as the program already holds it
    // (selected_text()) and the clipboard is left alone.
    no_key,
};

// The program that had the keyboard focus when an action began. Where the
// system can tell programs apart, a copy counts only when it came from this
// program, not from whoever else may have taken the clipboard meanwhile (a
// clipboard manager refilling it, for one).
class FocusedProgram {
public:
    virtual ~FocusedProgram() = default;
    // No program ever gets Ctrl+C where Ctrl+C means something else (a
    // terminal's interrupt, an editor's prefix key).
    virtual CopyWay way_of_copying() const = 0;
    // Whether the clipboard holds a copy this program made since the
    // action cleared it.
    virtual bool owns_clipboard() = 0;
    // The text this program holds selected, read without any key (the X
    // PRIMARY selection; on Windows the clipboard of a terminal that copies
    // on select); fails when another program holds it or there is none.
    virtual std::expected<std::string, Error> selected_text() = 0;
};

class FocusTracker {
public:
    virtual ~FocusTracker() = default;
    // The program the action reads from. Fails when no program can be named
    // (no focus, or a focus this system cannot tie to a program). On
    // Windows, where the program's own tray menu or the shell holds the
    // foreground, it first gives the foreground back to the program the
    // user was in.
    virtual std::expected<std::unique_ptr<FocusedProgram>, Error> focused_program() = 0;
};

class HotkeyService {
public:
    virtual ~HotkeyService() = default;
    virtual Outcome register_hotkey(const Hotkey& hotkey) = 0;
    // The keys that start `hotkey`'s action, as a menu names them, or
    // nothing when no key does. A service that only knows whether its
    // registration succeeded names the combination itself, as asked.
    virtual std::optional<std::string> trigger_label(const Hotkey& hotkey) const { return hotkey_label(hotkey); }
    // `changed` runs on the main thread each time trigger_label may answer
    // otherwise (the desktop bound the keys later, or the user chose
    // others). Services whose keys never change never call it.
    virtual void on_triggers_changed(std::function<void()> changed) { (void)changed; }
};

// Notes the moment a reading action reaches each of its steps, for the
// benchmark that shows where the time after a hotkey goes. The platform
// makes one only when asked to at start; otherwise there is none and an
// action pays one pointer test per step.
class StageLog {
public:
    virtual ~StageLog() = default;
    // Any thread; never fails towards the caller.
    virtual void note(std::string_view stage) = 0;
};

class ActionSerializer;

// What the reading actions need of the platform. Any member may be null
// where the platform does not provide it yet.
struct ReadingFacilities {
    std::shared_ptr<HotkeyService> hotkeys;
    std::shared_ptr<Clipboard> clipboard;
    std::shared_ptr<InputSimulator> input;
    std::shared_ptr<ScreenCapture> screen;
    std::shared_ptr<JpegEncoder> jpeg;
    std::shared_ptr<Sleeper> sleeper;
    // One per application: runs reading actions one after another.
    std::shared_ptr<ActionSerializer> serializer;
    // Null where every program copies on Ctrl+C and any clipboard owner
    // counts.
    std::shared_ptr<FocusTracker> focus;
    // Null unless the steps' times were asked for.
    std::shared_ptr<StageLog> stages;
};

inline void note_stage(const ReadingFacilities& facilities, std::string_view stage) {
    if (facilities.stages) facilities.stages->note(stage);
}

}  // namespace quorvel
