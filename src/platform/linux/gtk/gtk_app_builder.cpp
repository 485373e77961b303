#include "platform/linux/gtk/gtk_app_builder.h"

#include <X11/Xlib.h>
#include <gtk/gtk.h>

#include <filesystem>

#include "platform/linux/fetch_process.h"
#include "platform/linux/gtk/after_first_page_load_http_client.h"
#include "platform/linux/executable_path.h"
#include "platform/linux/program_layout.h"
#include "platform/linux/session_kind.h"
#include "platform/linux/runtime_folder.h"
#include "platform/linux/self_replace_installer.h"
#include "platform/linux/gtk/window_icon.h"
#include "platform/linux/xdg_autostart_store.h"
#include "update/manifest_updater.h"

namespace quorvel::gtk {
namespace {

// A second copy: it has handed its command line over and ends at once.
class SecondCopy final : public BuiltApp {
public:
    std::expected<int, Error> run() override { return 0; }
};

class GtkBuiltApp final : public BuiltApp {
public:
    explicit GtkBuiltApp(std::shared_ptr<GtkApp> app) : app_(std::move(app)) {}
    std::expected<int, Error> run() override { return app_->run(); }

private:
    std::shared_ptr<GtkApp> app_;
};

}  // namespace

void GtkAppBuilder::register_single_instance(SecondInstanceHandler handler) {
    handlers_.second_instance = std::move(handler);
}
void GtkAppBuilder::register_autostart(std::vector<std::string> launch_args) {
    autostart_args_ = std::move(launch_args);
}
void GtkAppBuilder::register_updater() { updater_registered_ = true; }
void GtkAppBuilder::register_hotkeys(HotkeyHandler handler) { handlers_.hotkeys = std::move(handler); }
void GtkAppBuilder::set_setup_hook(SetupHook hook) { handlers_.setup = std::move(hook); }
void GtkAppBuilder::add_window_event_handler(WindowEventHandler handler) {
    handlers_.window_events = std::move(handler);
}

std::expected<std::unique_ptr<BuiltApp>, Error> GtkAppBuilder::build(BuiltInConfig config,
                                                                     std::vector<std::string> args) {
    // Before anything is shown or grabbed: a second copy hands over and ends.
    std::optional<InstanceOwner> instance;
    if (handlers_.second_instance) {
        if (const auto folder = private_runtime_folder()) {
            const auto names = instance_names(config.identity.identifier);
            auto check = InstanceCheck::run(*folder, names);
            if (check.second_copy) {
                // Whether or not the running copy got it, this copy is done.
                (void)hand_over(*folder, names, handover_current_layout,
                                build_handover_payload(handover_working_directory(), args), take_activation_token());
                return std::make_unique<SecondCopy>();
            }
            instance = std::move(check.owner);
        }
    }

    const SessionKind session = current_session_kind();
    // Screen capture, key simulation and XWayland's selection bridge talk to
    // an X server from worker threads; Xlib must know before the first
    // connection is opened.
    XInitThreads();
    // An X11 session keeps GDK on X11: the hotkey grabs arrive with GDK's
    // events and the window's X id tells our own windows apart. In a Wayland
    // session the window runs on Wayland itself, sharp at fractional scales:
    // nothing there needs GDK's X connection (the portals speak D-Bus, the
    // selection is read over connections of its own). XWayland serves only
    // when the compositor cannot be reached.
    gdk_set_allowed_backends(session == SessionKind::wayland ? "wayland,x11" : "x11");
    g_set_prgname("quorvel-read");
    g_set_application_name(config.identity.name.c_str());
    if (!gtk_init_check(nullptr, nullptr))
        return fail(session == SessionKind::wayland ? "cannot open the display" : "cannot open the X display");

    // Missing icon: the windows go without; the tray reports it later.
    (void)install_default_window_icon();

    auto executable = running_executable_path();
    if (!executable) return std::unexpected(executable.error());
    AppServices services;
    std::shared_ptr<Updater> updater;
    if (updater_registered_) {
        // The running program's own file, also once an update has replaced it.
        auto fetch = std::make_shared<FetchProcessHttpClient>(
            "/proc/self/exe", updater_user_agent(config.identity.version), config.extra_ca_pem);
        updater = std::make_shared<ManifestUpdater>(
            config.updater, config.identity.version,
            std::make_shared<AfterFirstPageLoadHttpClient>(std::move(fetch), services.first_page_load),
            std::make_shared<SelfReplaceInstaller>(*executable));
    }
    services.executable = *std::move(executable);
    services.updater = std::move(updater);
    services.instance = std::move(instance);
    services.session = session;
    if (autostart_args_) {
        // The entry runs what a user would: the launcher, where there is one.
        services.start_at_login =
            xdg_start_at_login_service(config.identity, launch_command_path(services.executable), *autostart_args_);
    }
    return std::make_unique<GtkBuiltApp>(
        std::make_shared<GtkApp>(std::move(config), std::move(args), handlers_, std::move(services)));
}

}  // namespace quorvel::gtk
