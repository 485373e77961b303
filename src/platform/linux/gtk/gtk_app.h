#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/application.h"
#include "app/framework.h"
#include "platform/linux/gtk/first_page_load_latch.h"
#include "platform/linux/gtk/main_thread_queue.h"
#include "platform/linux/gtk/reader_web_view.h"
#include "tray/start_at_login.h"
#include "platform/linux/single_instance.h"
#include "platform/linux/desktop_tray.h"
#include "platform/linux/session_kind.h"
#include "platform/linux/session_reading_facilities.h"

namespace quorvel::gtk {

struct AppHandlers {
    SetupHook setup;
    WindowEventHandler window_events;
    HotkeyHandler hotkeys;
    SecondInstanceHandler second_instance;
};

// What the builder set up for the application, by registration.
struct AppServices {
    std::filesystem::path executable;
    std::shared_ptr<Updater> updater;                  // null without the updater service
    std::optional<InstanceOwner> instance;             // held for the life of the process
    std::optional<StartAtLoginService> start_at_login;  // none when not registered
    SessionKind session = SessionKind::x11;            // decided once, at start
    // Opened when the first page load has ended, or the loop has; never null.
    std::shared_ptr<FirstPageLoadLatch> first_page_load = std::make_shared<FirstPageLoadLatch>();
};

// The running application on GTK. Lives in a shared_ptr: the handle that
// handlers, workers and tasks copy.
class GtkApp final : public Application, public std::enable_shared_from_this<GtkApp> {
public:
    GtkApp(BuiltInConfig config, std::vector<std::string> args, AppHandlers handlers, AppServices services);

    void post(MainThreadTask task) override;
    bool on_main_thread() const override;
    Window* find_window(std::string_view label) override;
    const BuiltInConfig& config() const override { return config_; }
    std::span<const std::string> args() const override { return args_; }
    void spawn_background(BackgroundTask task) override;
    void request_exit(int code) override;
    void request_restart() override;
    std::expected<std::shared_ptr<Updater>, Error> updater() override;
    void after_first_page_load(MainThreadTask task) override;
    // Null until the loop is about to start; set once, before any worker exists.
    const ReadingFacilities* reading_facilities() const override {
        return reading_ ? &reading_->facilities() : nullptr;
    }

    TrayFacility* tray_facility() override { return tray_.get(); }
    const StartAtLoginService* start_at_login() const override {
        return services_.start_at_login ? &*services_.start_at_login : nullptr;
    }

    // Main thread: creates the window, runs setup once the loop is ready,
    // runs the loop, cleans up; restarts the process when asked to.
    std::expected<int, Error> run();

private:
    void finish_loop(int code);
    void close_windows();

    const BuiltInConfig config_;
    const std::vector<std::string> args_;
    const AppHandlers handlers_;
    AppServices services_;
    const std::thread::id main_thread_;
    MainThreadQueue queue_;
    std::unique_ptr<ReaderWebView> reader_;  // main thread only
    std::unique_ptr<SessionReadingFacilities> reading_;
    std::unique_ptr<DesktopTray> tray_;     // main thread only
    std::optional<Error> setup_error_;      // main thread only
    bool first_page_load_ended_ = false;    // main thread only
    std::vector<MainThreadTask> after_first_page_load_;  // main thread only
    int exit_code_ = 0;                     // main thread only
    bool restart_ = false;                  // main thread only
};

}  // namespace quorvel::gtk
