#pragma once

#include <expected>
#include <functional>
#include <string_view>

#include "app/application.h"
#include "app/error.h"

namespace quorvel {

// Runs `work` on the main thread: at once when called there, otherwise
// queued behind everything posted before it. The task keeps its own copy of
// the handle, so the application outlives it.
void run_on_main_thread(const AppHandle& app, std::move_only_function<void(Application&)> work);

// Asks the main thread whether the window is visible and waits for the
// answer. Called on the main thread it answers directly instead of waiting
// on itself. Fails when the window does not exist or the event loop ended
// before answering.
std::expected<bool, Error> query_window_visible(const AppHandle& app, std::string_view label);

}  // namespace quorvel
