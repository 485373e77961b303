#include "reading/reading_actions.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/base64.h"
#include "app/main_thread.h"
#include "app/page_bridge.h"
#include "app/reader_window.h"
#include "reading/action_serializer.h"
#include "reading/facilities.h"
#include "reading/white_space.h"

namespace quorvel {
namespace {

// The actions hold their own references so a facility stays alive for the
// whole action whatever the application does meanwhile.
ReadingFacilities facilities_of(const AppHandle& app) {
    const ReadingFacilities* facilities = app->reading_facilities();
    return facilities != nullptr ? *facilities : ReadingFacilities{};
}

// Without a sleeper from the platform the pauses still have to happen: they
// are what gives the foreground program time to act.
void pause(const ReadingFacilities& facilities, std::chrono::milliseconds duration) {
    if (facilities.sleeper) {
        facilities.sleeper->sleep_for(duration);
    } else {
        std::this_thread::sleep_for(duration);
    }
}

void run_worker(const AppHandle& app, const ReadingAction& action) {
    const ReadingFacilities facilities = facilities_of(app);
    note_stage(facilities, "worker started");
    if (!facilities.serializer) {
        action(app);
        return;
    }
    const ActionSerializer::Turn turn = facilities.serializer->wait_for_turn();
    note_stage(facilities, "turn taken");
    action(app);
}

// The page call leaves the worker here and reaches the web view on the main
// thread, right before the note posted behind it.
void note_page_call(const AppHandle& app, const ReadingFacilities& facilities) {
    if (!facilities.stages) return;
    note_stage(facilities, "page call posted");
    run_on_main_thread(app, [stages = facilities.stages](Application&) { stages->note("page call handed to the web view"); });
}

bool is_super(Key key) { return key == Key::left_super || key == Key::right_super; }

// Ctrl with `key`, with `held` (the modifiers the user still holds) let go
// of around it and pressed again after it, all in one batch so that the
// system deals out nothing of the user's in between. Alt goes up first: a
// user still holding Ctrl+Alt from the hotkey would otherwise send
// Ctrl+Alt+C, which is not the copy shortcut. The Windows key goes up only
// once Control is down: pressed and released with nothing in between, it
// opens the Start menu (or the desktop's overview).
std::vector<KeyEvent> copy_sequence(Key key, std::span<const Key> held) {
    std::vector<KeyEvent> events{{Key::alt, KeyDirection::release},
                                 {Key::shift, KeyDirection::release},
                                 {Key::control, KeyDirection::press}};
    for (Key modifier : held) {
        if (is_super(modifier)) events.push_back({modifier, KeyDirection::release});
    }
    events.push_back({key, KeyDirection::click});
    events.push_back({Key::control, KeyDirection::release});
    for (Key modifier : held) events.push_back({modifier, KeyDirection::press_again});
    return events;
}

// `key`: C, or Insert where Ctrl+C is not copy.
void send_copy_shortcut(const ReadingFacilities& facilities, Key key) {
    InputSimulator* input = facilities.input.get();
    if (input == nullptr) return;
    auto session = input->open();
    if (!session) return;
    std::vector<Key> held = (*session)->held_modifiers();
    for (int check = 0; !held.empty() && check < held_keys_check_limit; ++check) {
        pause(facilities, held_keys_check_interval);
        held = (*session)->held_modifiers();
    }
    (void)(*session)->send_all(copy_sequence(key, held));
}  // destroying the session closes it

// A copy counts only while the focused program owns the clipboard: text
// from anyone else (a clipboard manager refilling the emptied clipboard) is
// not what the user selected. Ownership is checked on both sides of the
// read, so the text read is the owner's.
std::string poll_for_copied_text(const ReadingFacilities& facilities, FocusedProgram* focused) {
    const auto from_focused = [focused] { return focused == nullptr || focused->owns_clipboard(); };
    for (int check = 0; check < copy_poll_limit; ++check) {
        pause(facilities, copy_poll_interval);
        note_stage(facilities, "poll pause over");
        if (!facilities.clipboard || !from_focused()) continue;
        auto text = facilities.clipboard->get_text();
        // Sent as read: only the test for "anything there" ignores white space.
        if (text && !is_blank(*text) && from_focused()) return std::move(*text);
    }
    return {};
}

std::string selected_text_of(FocusedProgram* focused) {
    if (focused == nullptr) return {};
    auto text = focused->selected_text();
    return text && !is_blank(*text) ? std::move(*text) : std::string();
}

std::unique_ptr<FocusedProgram> focused_program(const ReadingFacilities& facilities) {
    if (!facilities.focus) return nullptr;
    auto focused = facilities.focus->focused_program();
    return focused ? std::move(*focused) : nullptr;
}

Point capture_point(InputSimulator* input) {
    if (input == nullptr) return {};
    auto session = input->open();
    if (!session) return {};
    return (*session)->pointer_position().value_or(Point{});
}

// The JPEG of the monitor under `point`, or an error when there is no
// picture to send.
std::expected<std::string, Error> screenshot_jpeg(const ReadingFacilities& facilities, Point point) {
    if (!facilities.screen) return fail("no screen capture");
    if (!facilities.jpeg) return fail("no JPEG encoder");
    auto monitors = facilities.screen->monitors();
    if (!monitors) return std::unexpected(std::move(monitors.error()));
    if (monitors->empty()) return fail("no monitor");
    const Monitor* chosen = &monitors->front();
    for (const Monitor& monitor : *monitors) {
        if (monitor.contains(point)) {
            chosen = &monitor;
            break;
        }
    }
    const auto image = facilities.screen->capture(*chosen);
    if (!image) return std::unexpected(image.error());
    return facilities.jpeg->encode(*image, screenshot_jpeg_quality);
}

// readImage with the Base64 text as its literal. Base64 needs no JSON
// escape, so the text goes between quotes as it is, without the scan and
// extra copy a general encoder would make of a multi-megabyte string.
std::string read_image_call(const std::string& jpeg) {
    return base64_encode_between("readImage(\"",
                                 std::span(reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size()), "\")");
}

}  // namespace

void start_action_worker(const AppHandle& app, ReadingAction action) {
    try {
        std::thread([app, action = std::move(action)] { run_worker(app, action); }).detach();
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "quorvel: cannot start a worker thread: %s\n", error.what());
        std::abort();
    }
}

void read_selected_text(const AppHandle& app) {
    const ReadingFacilities facilities = facilities_of(app);
    Clipboard* clipboard = facilities.clipboard.get();
    const std::unique_ptr<FocusedProgram> focused = focused_program(facilities);
    const CopyWay way = focused ? focused->way_of_copying() : CopyWay::ctrl_c;
    note_stage(facilities, "focus found");

    // A program that already holds its selection where it can be read, or
    // that no key can safely reach: its selection is read as it stands, and
    // the clipboard is left alone.
    if (way == CopyWay::no_key) {
        call_page(app, bridge_call_with_text("readText", selected_text_of(focused.get())));
        note_page_call(app, facilities);
        show_reader_window(app);
        return;
    }

    // Every format comes back, not only text; an empty clipboard has nothing
    // to restore.
    std::optional<ClipboardSnapshot> saved;
    if (clipboard != nullptr) {
        if (auto snapshot = clipboard->save_all(); snapshot && !snapshot->formats.empty()) {
            saved = std::move(*snapshot);
        }
        note_stage(facilities, "clipboard saved");
        // Cleared so that old text is not taken for the copy.
        (void)clipboard->clear();
        note_stage(facilities, "clipboard cleared");
    }

    pause(facilities, pause_before_copy);
    note_stage(facilities, "pause before the copy over");
    send_copy_shortcut(facilities, way == CopyWay::ctrl_insert ? Key::insert : Key::letter_c);
    note_stage(facilities, "keys sent");
    std::string copied = poll_for_copied_text(facilities, focused.get());
    note_stage(facilities, "copy read");

    if (clipboard != nullptr && saved && !copied.empty()) {
        // The page is called right after the restore, where the clipboard
        // does its work, with no trip back to this thread in between.
        note_stage(facilities, "restore and page call posted");
        clipboard->restore_all_then(
            *saved, [app, call = bridge_call_with_text("readText", copied), stages = facilities.stages] {
                call_page(app, call);
                if (stages) stages->note("page call handed to the web view");
            });
        show_reader_window(app);
        return;
    }

    if (clipboard != nullptr && saved) (void)clipboard->restore_all(*saved);
    note_stage(facilities, "clipboard restored");
    // Some programs copy nothing on Ctrl+C but do hold their selection.
    if (copied.empty()) copied = selected_text_of(focused.get());

    call_page(app, bridge_call_with_text("readText", copied));
    note_page_call(app, facilities);
    show_reader_window(app);
}

void read_screen(const AppHandle& app) {
    const ReadingFacilities facilities = facilities_of(app);

    // A failed query counts as not visible: no hide, no pause.
    if (query_window_visible(app, reader_window_label).value_or(false)) {
        run_on_main_thread(app, [](Application& application) {
            if (Window* window = application.find_window(reader_window_label)) (void)window->hide();
        });
        pause(facilities, pause_after_hiding);
    }

    const Point point = capture_point(facilities.input.get());
    std::string call;
    if (auto jpeg = screenshot_jpeg(facilities, point)) {
        call = read_image_call(*jpeg);
    } else {
        call = std::string(screenshot_failed_call);
    }
    call_page(app, call);
    show_reader_window(app);
}

void toggle_playback(const AppHandle& app) { call_page(app, toggle_call); }

void stop_reading(const AppHandle& app) { call_page(app, stop_call); }

}  // namespace quorvel
