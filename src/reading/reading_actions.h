#pragma once

#include <chrono>
#include <functional>

#include "app/application.h"

namespace quorvel {

// Gives the foreground program time to see the cleared clipboard before the
// copy shortcut arrives.
inline constexpr std::chrono::milliseconds pause_before_copy{120};
// The user may still hold the hotkey's modifiers when the copy is due. A
// copy sent over them would let go of them for the system, so that their
// next letter would arrive as a plain letter: the copy waits for them, with
// a check every interval, for about a second in all.
inline constexpr std::chrono::milliseconds held_keys_check_interval{25};
inline constexpr int held_keys_check_limit = 40;
// Pause before each clipboard check while waiting for the copied text.
inline constexpr std::chrono::milliseconds copy_poll_interval{50};
// Clipboard checks before deciding nothing was copied (about 0.92 s in all).
inline constexpr int copy_poll_limit = 16;
// Time for a hidden Reader window to leave the screen before the picture.
inline constexpr std::chrono::milliseconds pause_after_hiding{300};
inline constexpr int screenshot_jpeg_quality = 85;

using ReadingAction = std::function<void(const AppHandle&)>;

// Runs `action` on a new detached thread that keeps its own handle, and
// returns at once. Reading actions of one application run one after another
// in the order they were started. Failing to start a thread ends the program.
void start_action_worker(const AppHandle& app, ReadingAction action);

// Copies the foreground program's selection with Ctrl+C (once the user has
// let go of Ctrl, Alt, Shift and the Windows key, or about a second later
// with the keys they still hold pressed again after it), puts the user's
// clipboard back and sends the text to the page (readText), then shows the
// Reader window. Where the platform names the focused program, only its own
// copy counts, its selection is read when the copy gives nothing, and a
// program whose Ctrl+C is not copy gets Ctrl+Insert or no key at all, as
// its way of copying says (with no key its selection is read instead).
// Blocks for up to about two seconds: run it on a worker.
void read_selected_text(const AppHandle& app);

// Hides a visible Reader window, captures the monitor under the pointer and
// sends it to the page as a Base64 JPEG (readImage), or the page's
// screenshot-failed notice; then shows the Reader window. Waits for the main
// thread: run it on a worker (or on the main thread itself).
void read_screen(const AppHandle& app);

// One page call each; the window is left as it is. Any thread.
void toggle_playback(const AppHandle& app);
void stop_reading(const AppHandle& app);

}  // namespace quorvel
