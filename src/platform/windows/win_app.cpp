#include "platform/windows/win_app.h"

#include <objbase.h>
#include <windows.h>

#include <algorithm>
#include <span>
#include <utility>

#include "platform/windows/com_apartment.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_string.h"
#include "platform/windows/win_error.h"
#include "reading/launch_actions.h"
#include "tray/windows_registration.h"

namespace quorvel::win {

std::expected<std::shared_ptr<WinApp>, Error> WinApp::create(BuiltInConfig config, std::vector<std::string> args,
                                                             AppHandlers handlers, AppServices services) {
    auto queue = MainThreadQueue::create();
    if (!queue) return std::unexpected(queue.error());
    return std::shared_ptr<WinApp>(
        new WinApp(std::move(config), std::move(args), std::move(handlers), std::move(services), *std::move(queue)));
}

WinApp::WinApp(BuiltInConfig config, std::vector<std::string> args, AppHandlers handlers, AppServices services,
               std::unique_ptr<MainThreadQueue> queue)
    : config_(std::move(config)),
      args_(std::move(args)),
      handlers_(std::move(handlers)),
      services_(std::move(services)),
      main_thread_(std::this_thread::get_id()),
      queue_(std::move(queue)) {}

WinApp::~WinApp() = default;

void WinApp::post(MainThreadTask task) { queue_->post(std::move(task)); }

bool WinApp::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

Window* WinApp::find_window(std::string_view label) {
    if (reader_ && reader_->label() == label) return reader_.get();
    return nullptr;
}

void WinApp::spawn_background(BackgroundTask task) {
    // Background work is rare (update checks); a thread per task is enough.
    std::thread(std::move(task)).detach();
}

void WinApp::request_exit(int code) {
    post([self = shared_from_this(), code] { self->finish_loop(code); });
}

void WinApp::request_restart() {
    post([self = shared_from_this()] {
        self->restart_ = true;
        self->finish_loop(0);
    });
}

void WinApp::after_first_page_load(MainThreadTask task) {
    post([self = shared_from_this(), task = std::move(task)]() mutable {
        if (self->first_page_load_ended_) {
            task();
        } else {
            self->after_first_page_load_.push_back(std::move(task));
        }
    });
}

std::expected<std::shared_ptr<Updater>, Error> WinApp::updater() {
    if (!services_.updater) return fail("the updater service is not registered");
    return services_.updater;
}

Outcome WinApp::serve_second_instances(const InstanceNames& names) {
    if (!services_.instance || !handlers_.second_instance) return {};
    // Weak: the window belongs to the application and must not keep it.
    return services_.instance->open_handover_window(
        names, [weak = weak_from_this()](std::uint32_t layout, std::string_view payload) {
            const auto self = weak.lock();
            if (!self) return;
            if (auto handover = read_handover_payload(layout, payload))
                self->handlers_.second_instance(self, std::move(handover->args),
                                                std::move(handover->working_directory));
        });
}

void WinApp::finish_loop(int code) {
    exit_code_ = code;
    PostQuitMessage(0);
}

void WinApp::end_as_asked() {
    end_after_cleanup_ = true;
    {
        std::lock_guard lock(cleanup_mutex_);
        if (cleaned_up_) return finish_loop(0);
    }
    start_exit_cleanup();
}

void WinApp::exit_cleanup() {
    if (on_main_thread()) {
        run_exit_cleanup();
        return;
    }
    {
        std::lock_guard lock(cleanup_mutex_);
        if (cleaned_up_) return;
    }
    // If the loop ends before this task runs, run() cleans up on its way
    // out and the wait below ends all the same.
    post([self = shared_from_this()] { self->start_exit_cleanup(); });
    std::unique_lock lock(cleanup_mutex_);
    cleanup_done_.wait(lock, [this] { return cleaned_up_; });
}

void WinApp::start_exit_cleanup() {
    if (cleanup_started_) return;
    {
        std::lock_guard lock(cleanup_mutex_);
        if (cleaned_up_) return;
    }
    cleanup_started_ = true;
    if (!reader_) return run_exit_cleanup();
    (void)reader_->hide();
    // The icon goes now; the window once its web view has let go of the
    // profile folder. That comes in an event of the web view's, which must
    // not destroy the window it comes from: the rest waits in the queue.
    if (tray_) tray_->close();
    reader_->close_web_view([weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->post([self] { self->run_exit_cleanup(); });
    });
}

void WinApp::run_exit_cleanup() {
    {
        std::lock_guard lock(cleanup_mutex_);
        if (cleaned_up_) return;
    }
    cleanup_started_ = true;
    if (reader_) (void)reader_->hide();
    // A menu of the tray's that is open now (these tasks also run inside its
    // message loop) is closed, and keeps the tray until it has returned.
    if (tray_) tray_->close();
    tray_.reset();
    reader_.reset();
    {
        std::lock_guard lock(cleanup_mutex_);
        cleaned_up_ = true;
    }
    cleanup_done_.notify_all();
    if (end_after_cleanup_) finish_loop(0);
}

std::expected<int, Error> WinApp::run() {
    // The web view wants a single-threaded apartment on the thread that hosts it.
    ComApartment apartment;
    auto reader = create_reader_window(
        config_,
        ReaderWindowHooks{
            .events =
                [this](Window& window, WindowEvent& event) {
                    if (handlers_.window_events) handlers_.window_events(window, event);
                },
            .failed =
                [this](Error error) {
                    if (!start_error_) start_error_ = std::move(error);
                    finish_loop(1);
                },
            .load_ended =
                [this] {
                    if (first_page_load_ended_) return;
                    first_page_load_ended_ = true;
                    // Out of the web view's event, in the order they were asked for.
                    for (auto& task : std::exchange(after_first_page_load_, {})) post(std::move(task));
                },
            .post = [this](MainThreadTask task) { post(std::move(task)); },
            // Out of the window's message: the clean-up destroys the window.
            .asked_to_end = [this] { post([self = shared_from_this()] { self->end_as_asked(); }); },
        });
    if (!reader) {
        run_exit_cleanup();
        return fail("the Reader window could not be created: " + reader.error().message);
    }
    reader_ = *std::move(reader);

    auto tray = NotifyIconTray::create();
    if (!tray) {
        run_exit_cleanup();
        return fail("the tray could not be made: " + tray.error().message);
    }
    tray_ = *std::move(tray);
    // Pressed comes on this thread, released on the hotkey service's own.
    reading_ = std::make_unique<WinReadingFacilities>([weak = weak_from_this()](const Hotkey& hotkey,
                                                                              HotkeyState state) {
        const auto self = weak.lock();
        if (self && self->handlers_.hotkeys) self->handlers_.hotkeys(self, hotkey, state);
    });

    post([self = shared_from_this()] {
        if (!self->handlers_.setup) return;
        if (auto status = self->handlers_.setup(self); !status) {
            self->start_error_ = status.error();
            self->finish_loop(1);
        }
    });

    MSG message{};
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    run_exit_cleanup();
    after_first_page_load_.clear();  // they hold the application
    reading_->shut_down();

    if (start_error_) return std::unexpected(*start_error_);
    if (restart_) {
        if (auto started = start_again(); !started) return std::unexpected(started.error());
    }
    return exit_code_;
}

Outcome WinApp::start_again() {
    // The new copy must find the lock free, or it would hand over to us.
    if (services_.instance) services_.instance->release();

    // The path, then the arguments after the program path, as they came
    // (an action argument turned into "--hidden"): the same command line a
    // start-at-login entry runs.
    const std::vector<std::string> restart = restart_arguments(args_);
    const auto program_args = std::span(restart).subspan(std::min<std::size_t>(1, restart.size()));
    auto command = windows_launch_command(to_utf8(services_.executable.wstring()), program_args);
    if (!command) return fail("could not start again: " + command.error().message);
    std::wstring command_line = to_wide(*command);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(services_.executable.wstring().c_str(), command_line.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &process))
        return fail_last_error("could not start again");
    UniqueHandle process_handle(process.hProcess);
    UniqueHandle thread_handle(process.hThread);
    return {};
}

}  // namespace quorvel::win
