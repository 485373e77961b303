#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/application.h"
#include "app/framework.h"
#include "platform/linux/main_thread_queue.h"
#include "platform/linux/reader_web_view.h"
#include "platform/linux/single_instance.h"

namespace quorvel::gtk {

struct AppHandlers {
    SetupHook setup;
    WindowEventHandler window_events;
    HotkeyHandler hotkeys;
    SecondInstanceHandler second_instance;
};

// The running application on GTK. Lives in a shared_ptr: the handle that
// handlers, workers and tasks copy.
class GtkApp final : public Application, public std::enable_shared_from_this<GtkApp> {
public:
    GtkApp(BuiltInConfig config, std::vector<std::string> args, AppHandlers handlers,
           std::filesystem::path executable, std::shared_ptr<Updater> updater,
           std::optional<InstanceOwner> instance);

    void post(MainThreadTask task) override;
    bool on_main_thread() const override;
    Window* find_window(std::string_view label) override;
    const BuiltInConfig& config() const override { return config_; }
    std::span<const std::string> args() const override { return args_; }
    void spawn_background(BackgroundTask task) override;
    void request_exit(int code) override;
    void request_restart() override;
    std::expected<std::shared_ptr<Updater>, Error> updater() override;
    // Hotkeys, clipboard, key simulation and capture are not provided yet.
    const ReadingFacilities* reading_facilities() const override { return nullptr; }

    // Main thread: creates the window, runs setup once the loop is ready,
    // runs the loop, cleans up; restarts the process when asked to.
    std::expected<int, Error> run();

private:
    void finish_loop(int code);
    void close_windows();

    const BuiltInConfig config_;
    const std::vector<std::string> args_;
    const AppHandlers handlers_;
    const std::filesystem::path executable_;
    const std::shared_ptr<Updater> updater_;  // null without the updater service
    std::optional<InstanceOwner> instance_;   // held for the life of the process
    const std::thread::id main_thread_;
    MainThreadQueue queue_;
    std::unique_ptr<ReaderWebView> reader_;  // main thread only
    std::optional<Error> setup_error_;      // main thread only
    int exit_code_ = 0;                     // main thread only
    bool restart_ = false;                  // main thread only
};

}  // namespace quorvel::gtk
