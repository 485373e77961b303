#include "platform/linux/gtk/gtk_app.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/linux/wayland/wayland_reading_facilities.h"
#include "platform/linux/x11/x11_reading_facilities.h"
#include "reading/launch_actions.h"

namespace quorvel::gtk {
namespace {

// X11's grabs and XTest never run in a Wayland session: they would do
// nothing there, or make the desktop ask the user for consent.
std::unique_ptr<SessionReadingFacilities> make_reading_facilities(SessionKind session,
                                                                 X11ReadingFacilities::HotkeyDelivery deliver,
                                                                 X11Clipboard::Poster post) {
    if (session == SessionKind::wayland)
        return std::make_unique<WaylandReadingFacilities>(std::move(deliver), std::move(post));
    return std::make_unique<X11ReadingFacilities>(std::move(deliver), std::move(post));
}

}  // namespace

GtkApp::GtkApp(BuiltInConfig config, std::vector<std::string> args, AppHandlers handlers, AppServices services)
    : config_(std::move(config)),
      args_(std::move(args)),
      handlers_(std::move(handlers)),
      services_(std::move(services)),
      main_thread_(std::this_thread::get_id()) {}

void GtkApp::post(MainThreadTask task) { queue_.post(std::move(task)); }

bool GtkApp::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

Window* GtkApp::find_window(std::string_view label) {
    if (reader_ && reader_->label() == label) return reader_.get();
    return nullptr;
}

void GtkApp::spawn_background(BackgroundTask task) {
    // Background work is rare (update checks); a thread per task is enough.
    std::thread(std::move(task)).detach();
}

void GtkApp::request_exit(int code) {
    post([self = shared_from_this(), code] { self->finish_loop(code); });
}

void GtkApp::request_restart() {
    post([self = shared_from_this()] {
        self->restart_ = true;
        self->finish_loop(0);
    });
}

std::expected<std::shared_ptr<Updater>, Error> GtkApp::updater() {
    if (!services_.updater) return fail("the updater service is not registered");
    return services_.updater;
}

void GtkApp::after_first_page_load(MainThreadTask task) {
    post([self = shared_from_this(), task = std::move(task)]() mutable {
        if (self->first_page_load_ended_) {
            task();
        } else {
            self->after_first_page_load_.push_back(std::move(task));
        }
    });
}

void GtkApp::finish_loop(int code) {
    exit_code_ = code;
    if (gtk_main_level() > 0) gtk_main_quit();
}

void GtkApp::close_windows() {
    if (reader_) reader_->hide();
    reader_.reset();
}

std::expected<int, Error> GtkApp::run() {
    auto events = [this](Window& window, WindowEvent& event) {
        if (handlers_.window_events) handlers_.window_events(window, event);
    };
    auto reader = ReaderWebView::create(config_.window, config_.extra_ca_pem, events);
    if (!reader) return fail("the Reader window could not be created: " + reader.error().message);
    reader_ = *std::move(reader);
    reader_->on_load_ended([this] {
        first_page_load_ended_ = true;
        services_.first_page_load->open();
        // Out of WebKit's signal handler, in the order they were asked for.
        for (auto& task : std::exchange(after_first_page_load_, {})) post(std::move(task));
    });

    tray_ = std::make_unique<DesktopTray>(services_.session == SessionKind::wayland
                                              ? DesktopTray::Hosts::status_notifier_only
                                              : DesktopTray::Hosts::status_notifier_or_xembed);
    if (services_.instance && handlers_.second_instance) {
        services_.instance->serve([this](std::uint32_t layout, std::string payload, std::string activation_token) {
            auto handover = read_handover_payload(layout, payload);
            if (!handover) return;
            // Only for the window shown while this hand-over is acted on.
            reader_->offer_activation_token(std::move(activation_token));
            handlers_.second_instance(shared_from_this(), std::move(handover->args),
                                      std::move(handover->working_directory));
            reader_->offer_activation_token({});
        });
    }

    reading_ = make_reading_facilities(
        services_.session,
        [weak = weak_from_this()](const Hotkey& hotkey, HotkeyState state) {
            const auto self = weak.lock();
            if (self && self->handlers_.hotkeys) self->handlers_.hotkeys(self, hotkey, state);
        },
        [weak = weak_from_this()](X11Clipboard::Task task) {
            // Once the application is gone the request goes unanswered and
            // the waiting worker gives up on its own.
            if (const auto self = weak.lock()) self->post(std::move(task));
        });
    tray_->on_menu_opening([this] { reading_->tray_menu_opening(); });
    tray_->on_activation_token([this](const std::string& token) { reader_->offer_activation_token(token); });

    post([self = shared_from_this()] {
        if (!self->handlers_.setup) return;
        if (auto status = self->handlers_.setup(self); !status) {
            self->setup_error_ = status.error();
            self->finish_loop(1);
        }
    });
    gtk_main();
    services_.first_page_load->open();  // nothing waits for a page any more
    after_first_page_load_.clear();     // they hold the application
    reading_->shut_down();
    tray_.reset();
    close_windows();

    if (setup_error_) return std::unexpected(*setup_error_);
    if (restart_) {
        const std::vector<std::string> args = restart_arguments(args_);
        std::vector<char*> argv;
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        // The path, not /proc/self/exe: after an update that names the old file.
        execv(services_.executable.c_str(), argv.data());
        return fail(std::string("could not start again: ") + std::strerror(errno));
    }
    return exit_code_;
}

}  // namespace quorvel::gtk
