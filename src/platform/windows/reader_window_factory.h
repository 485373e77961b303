#pragma once

#include <expected>
#include <functional>
#include <memory>

#include "app/built_in_config.h"
#include "app/error.h"
#include "app/window.h"

namespace quorvel::win {

struct ReaderWindowHooks {
    // Close requests and failed page loads, on the main thread.
    std::function<void(Window&, WindowEvent&)> events;
    // The window could not finish setting itself up after create()
    // returned (its web view failed to start); start-up has failed.
    std::function<void(Error)> failed;
};

// Creates the Reader window hidden and starts loading the reader page.
// Main thread, once the message loop is about to run. Each executable links
// one implementation: the WebView2 host, or the plain window where the
// program is built without the WebView2 SDK.
std::expected<std::unique_ptr<Window>, Error> create_reader_window(const WindowDefinition& definition,
                                                                   ReaderWindowHooks hooks);

}  // namespace quorvel::win
