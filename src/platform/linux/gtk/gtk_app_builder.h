#pragma once

#include "app/framework.h"
#include "platform/linux/gtk/gtk_app.h"

namespace quorvel::gtk {

// Puts the application together on GTK 3 + WebKitGTK, on X11.
class GtkAppBuilder final : public AppBuilder {
public:
    void register_single_instance(SecondInstanceHandler handler) override;
    void register_autostart(std::vector<std::string> launch_args) override;
    void register_updater() override;
    void register_hotkeys(HotkeyHandler handler) override;
    void set_setup_hook(SetupHook hook) override;
    void add_window_event_handler(WindowEventHandler handler) override;
    std::expected<std::unique_ptr<BuiltApp>, Error> build(BuiltInConfig config,
                                                          std::vector<std::string> args) override;

private:
    AppHandlers handlers_;
    bool updater_registered_ = false;
    std::optional<std::vector<std::string>> autostart_args_;  // set when registered
};

}  // namespace quorvel::gtk
