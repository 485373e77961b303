#include "platform/windows/win_app_builder.h"

#include <windows.h>

#include <filesystem>

#include "app/handover.h"
#include "app/run_app.h"
#include "reading/launch_actions.h"
#include "platform/windows/application_restart.h"
#include "platform/windows/executable_path.h"
#include "platform/windows/installed_kind.h"
#include "platform/windows/registry_start_at_login_store.h"
#include "platform/windows/self_update_policy_registry.h"
#include "platform/windows/shell_execute_installer.h"
#include "platform/windows/update_leftovers.h"
#include "platform/windows/webview2_runtime_notice.h"
#include "platform/windows/wide_string.h"
#include "platform/windows/winhttp_client.h"
#include "update/installer_kind_record.h"
#include "update/manifest_updater.h"
#include "update/self_update_policy.h"
#include "platform/windows/win_error.h"

namespace quorvel::win {
namespace {

// A second copy: it has handed its command line over and ends at once.
class SecondCopy final : public BuiltApp {
public:
    std::expected<int, Error> run() override { return 0; }
};

class WinBuiltApp final : public BuiltApp {
public:
    explicit WinBuiltApp(std::shared_ptr<WinApp> app) : app_(std::move(app)) {}
    std::expected<int, Error> run() override { return app_->run(); }

private:
    std::shared_ptr<WinApp> app_;
};

std::string working_directory() {
    std::error_code error;
    auto path = std::filesystem::current_path(error);
    return error ? std::string() : to_utf8(path.wstring());
}

}  // namespace

void WinAppBuilder::register_single_instance(SecondInstanceHandler handler) {
    handlers_.second_instance = std::move(handler);
}
void WinAppBuilder::register_autostart(std::vector<std::string> launch_args) {
    autostart_args_ = std::move(launch_args);
}
void WinAppBuilder::register_updater() { updater_registered_ = true; }
void WinAppBuilder::register_hotkeys(HotkeyHandler handler) { handlers_.hotkeys = std::move(handler); }
void WinAppBuilder::set_setup_hook(SetupHook hook) { handlers_.setup = std::move(hook); }
void WinAppBuilder::add_window_event_handler(WindowEventHandler handler) {
    handlers_.window_events = std::move(handler);
}

std::expected<std::unique_ptr<BuiltApp>, Error> WinAppBuilder::build(BuiltInConfig config,
                                                                     std::vector<std::string> args) {
    // Before anything is made: a second copy hands over and ends.
    const auto names = instance_names(config.identity.identifier);
    std::optional<InstanceOwner> instance;
    if (handlers_.second_instance) {
        auto check = InstanceCheck::run(names);
        if (check.second_copy) {
            // Whether or not the running copy got it, this copy is done;
            // the reason goes nowhere.
            (void)hand_over(names, handover_current_layout, build_handover_payload(working_directory(), args));
            return std::make_unique<SecondCopy>();
        }
        instance = std::move(check.owner);
    }

    auto executable = running_executable_path();
    if (!executable) return std::unexpected(executable.error());
    // A start the user made (an action argument too) has someone to tell;
    // the one at sign-in does not.
    if (auto runtime = require_webview2_runtime(executable->parent_path(), config.identity.identifier,
                                                QUORVEL_WEBVIEW2_TARGET_VERSION, !has_hidden_start_argument(args));
        !runtime)
        return std::unexpected(runtime.error());
    AppServices services;
    services.executable = *std::move(executable);
    services.instance = std::move(instance);
    if (autostart_args_) {
        services.start_at_login =
            registry_start_at_login_service(config.identity, services.executable, *autostart_args_);
    }

    // What the installer starts the new copy with: the arguments this copy
    // had, an action argument turned into "--hidden".
    const std::vector<std::string> restart = restart_arguments(args);
    const std::vector<std::string> program_args(restart.empty() ? restart.end() : restart.begin() + 1,
                                                restart.end());
    const InstallerKind kind = installed_kind(services.executable);
    // An installer or Windows Update that ends this copy through Restart
    // Manager has it started again the same way; not registered, it only
    // stays away until the next sign-in.
    (void)register_restart_after_update(args);
    auto app = WinApp::create(std::move(config), std::move(args), handlers_, std::move(services));
    if (!app) return std::unexpected(app.error());
    if (updater_registered_) {
        const auto& settings = (*app)->config();
        // Weak: the updater belongs to the application.
        auto cleanup = [weak = std::weak_ptr<WinApp>(*app)] {
            if (const auto self = weak.lock()) self->exit_cleanup();
        };
        // The same program comes in either package; the one that installed
        // this copy wrote its kind beside it. A copy for the whole machine,
        // or one an administrator's policy covers, leaves updates to them.
        auto installer = std::make_shared<PolicyGuardedInstaller>(
            std::make_shared<InstallerOfKind>(kind, std::make_shared<ShellExecuteInstaller>(
                                                        settings.updater.install_mode, program_args, std::move(cleanup))),
            read_self_update_policy);
        (*app)->set_updater(std::make_shared<ManifestUpdater>(
            settings.updater, settings.identity.version,
            std::make_shared<WinHttpClient>(updater_user_agent(settings.identity.version)), std::move(installer)));
        // What an earlier update left in the temporary folder.
        remove_update_leftovers_in_background();
    }
    if (auto served = (*app)->serve_second_instances(names); !served) return std::unexpected(served.error());
    return std::make_unique<WinBuiltApp>(*std::move(app));
}

}  // namespace quorvel::win
