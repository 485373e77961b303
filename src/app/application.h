#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/built_in_config.h"
#include "app/window.h"

namespace quorvel {

class Updater;
struct ReadingFacilities;
class TrayFacility;
struct StartAtLoginService;

using MainThreadTask = std::move_only_function<void()>;
using BackgroundTask = std::move_only_function<void()>;

// The running application as the core sees it. A handle (AppHandle) is cheap
// to copy and safe to use from any thread; each worker and task keeps its own.
class Application {
public:
    virtual ~Application() = default;

    // Any thread. Tasks run on the main thread in the order they were posted.
    virtual void post(MainThreadTask task) = 0;
    virtual bool on_main_thread() const = 0;

    // Main thread only. Null when no window carries that label (not created
    // yet, or gone at exit).
    virtual Window* find_window(std::string_view label) = 0;

    // Any thread.
    virtual const BuiltInConfig& config() const = 0;
    virtual std::span<const std::string> args() const = 0;
    virtual void spawn_background(BackgroundTask task) = 0;
    virtual void request_exit(int code) = 0;
    // Exits and starts the program again with the same arguments, but for
    // an action argument, which becomes "--hidden" (restart_arguments).
    virtual void request_restart() = 0;

    // Any thread. Runs `task` on the main thread once the Reader window's
    // first page load has ended, loaded or failed, so that page calls made
    // by it find the page's bridge; queued at once when that has happened
    // already. Where a back-end does not follow page loads, it is queued at
    // once.
    virtual void after_first_page_load(MainThreadTask task) { post(std::move(task)); }

    // Any thread. Fails when the program was built without an updater.
    virtual std::expected<std::shared_ptr<Updater>, Error> updater() = 0;

    // Any thread. Null where the platform offers no reading facilities yet.
    virtual const ReadingFacilities* reading_facilities() const = 0;

    // Main thread. Null where the platform offers no tray.
    virtual TrayFacility* tray_facility() { return nullptr; }
    // Main thread. Null where the program cannot be set to start at login.
    virtual const StartAtLoginService* start_at_login() const { return nullptr; }
};

using AppHandle = std::shared_ptr<Application>;

}  // namespace quorvel
