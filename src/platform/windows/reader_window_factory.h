#pragma once

#include <expected>
#include <functional>
#include <memory>

#include "app/application.h"
#include "app/built_in_config.h"
#include "app/error.h"
#include "app/window.h"

namespace quorvel::win {

struct ReaderWindowHooks {
    // Close requests and failed page loads, on the main thread.
    std::function<void(Window&, WindowEvent&)> events;
    // The web view could not start after create_reader_window returned;
    // start-up has failed.
    std::function<void(Error)> failed;
    // A page load in the web view has ended, loaded or failed for good (a
    // failure that the fallback page replaces ends with that page).
    std::function<void()> load_ended;
    // Queues a task for the main thread, to run after the current event.
    std::function<void(MainThreadTask)> post;
    // Restart Manager asks the program to end (WM_ENDSESSION with
    // ENDSESSION_CLOSEAPP), on the main thread, inside the window's message.
    std::function<void()> asked_to_end;
};

// The Reader window as this back-end keeps it.
class ReaderWindow : public Window {
public:
    // Closes the web view for good and calls `closed` (main thread) once its
    // browser process has exited and let go of the profile folder, so that
    // a copy started next finds the folder free; after a few seconds at the
    // latest, and at once where the runtime cannot tell.
    virtual void close_web_view(std::function<void()> closed) = 0;
};

// Creates the Reader window hidden, with its WebView2 web view, and starts
// loading the reader page. Main thread, once the message loop is about to
// run. Fails when WebView2Loader.dll or the WebView2 Runtime is missing.
std::expected<std::unique_ptr<ReaderWindow>, Error> create_reader_window(const BuiltInConfig& config,
                                                                         ReaderWindowHooks hooks);

}  // namespace quorvel::win
