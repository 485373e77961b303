#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/application.h"
#include "app/framework.h"
#include "platform/windows/main_thread_queue.h"
#include "platform/windows/notify_icon_tray.h"
#include "platform/windows/reader_window_factory.h"
#include "platform/windows/single_instance.h"
#include "platform/windows/win_reading_facilities.h"
#include "tray/start_at_login.h"
#include "tray/tray_facility.h"

namespace quorvel::win {

struct AppHandlers {
    SetupHook setup;
    WindowEventHandler window_events;
    HotkeyHandler hotkeys;
    SecondInstanceHandler second_instance;
};

// What the builder set up for the application, by registration.
struct AppServices {
    std::filesystem::path executable;
    std::shared_ptr<Updater> updater;                   // null without the updater service
    std::optional<InstanceOwner> instance;              // held for the life of the process
    std::optional<StartAtLoginService> start_at_login;  // none when not registered
};

// The running application on Win32. Lives in a shared_ptr: the handle that
// handlers, workers and tasks copy. Made on the main thread, which must run
// its message loop (run()).
class WinApp final : public Application, public std::enable_shared_from_this<WinApp> {
public:
    static std::expected<std::shared_ptr<WinApp>, Error> create(BuiltInConfig config, std::vector<std::string> args,
                                                                AppHandlers handlers, AppServices services);
    WinApp(const WinApp&) = delete;
    WinApp& operator=(const WinApp&) = delete;
    ~WinApp() override;

    void post(MainThreadTask task) override;
    bool on_main_thread() const override;
    Window* find_window(std::string_view label) override;
    const BuiltInConfig& config() const override { return config_; }
    std::span<const std::string> args() const override { return args_; }
    void spawn_background(BackgroundTask task) override;
    void request_exit(int code) override;
    void request_restart() override;
    void after_first_page_load(MainThreadTask task) override;
    std::expected<std::shared_ptr<Updater>, Error> updater() override;
    // Null until the loop is about to start; set once, before any worker exists.
    const ReadingFacilities* reading_facilities() const override {
        return reading_ ? &reading_->facilities() : nullptr;
    }
    TrayFacility* tray_facility() override { return tray_.get(); }
    const StartAtLoginService* start_at_login() const override {
        return services_.start_at_login ? &*services_.start_at_login : nullptr;
    }

    // Main thread, while the application is built, before any other thread
    // can see it.
    void set_updater(std::shared_ptr<Updater> updater) { services_.updater = std::move(updater); }
    // Main thread, while built: opens the hand-over window, whose messages
    // reach the second-instance handler through the message loop.
    Outcome serve_second_instances(const InstanceNames& names);

    // Any thread. Runs the exit clean-up once, on the main thread, and
    // returns when it is done: hides the windows and removes what the loop
    // owns (window, tray icon). From another thread it also waits, a few
    // seconds at most, for the web view's browser process to exit, so that
    // the copy started next finds the profile folder free. Called on the
    // main thread it runs at once, without that wait.
    void exit_cleanup();

    // Main thread: creates the window, runs setup once the loop is ready,
    // runs the loop, cleans up; starts the program again when asked to.
    std::expected<int, Error> run();

private:
    WinApp(BuiltInConfig config, std::vector<std::string> args, AppHandlers handlers, AppServices services,
           std::unique_ptr<MainThreadQueue> queue);
    void finish_loop(int code);
    // Restart Manager asked the program to end: the clean-up an update runs,
    // then the loop ends with 0.
    void end_as_asked();
    void start_exit_cleanup();
    void run_exit_cleanup();
    Outcome start_again();

    const BuiltInConfig config_;
    const std::vector<std::string> args_;
    const AppHandlers handlers_;
    AppServices services_;
    const std::thread::id main_thread_;
    std::unique_ptr<MainThreadQueue> queue_;
    std::unique_ptr<ReaderWindow> reader_;  // main thread only
    // Shared with its own menu, which keeps it while it runs.
    std::shared_ptr<NotifyIconTray> tray_;  // main thread only
    std::unique_ptr<WinReadingFacilities> reading_;
    std::optional<Error> start_error_;     // main thread only
    int exit_code_ = 0;                    // main thread only
    bool restart_ = false;                 // main thread only
    bool first_page_load_ended_ = false;   // main thread only
    bool cleanup_started_ = false;         // main thread only
    bool end_after_cleanup_ = false;       // main thread only
    std::vector<MainThreadTask> after_first_page_load_;  // main thread only

    std::mutex cleanup_mutex_;
    std::condition_variable cleanup_done_;
    bool cleaned_up_ = false;  // under cleanup_mutex_
};

}  // namespace quorvel::win
