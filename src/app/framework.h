#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/application.h"
#include "app/built_in_config.h"
#include "app/error.h"
#include "reading/hotkey.h"

namespace quorvel {

using SetupHook = std::function<Outcome(const AppHandle&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
using SecondInstanceHandler =
    std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)>;

// An application that is built and ready to run its event loop.
class BuiltApp {
public:
    virtual ~BuiltApp() = default;

    // Runs the event loop on the calling thread until an exit request and
    // returns the requested exit code. Creates the configured window hidden,
    // then calls the setup hook. An error means start-up failed (the window
    // could not be created, or the setup hook failed).
    virtual std::expected<int, Error> run() = 0;
};

// What a back-end offers to put the application together. Services are
// started in registration order when the application is built.
class AppBuilder {
public:
    virtual ~AppBuilder() = default;

    virtual void register_single_instance(SecondInstanceHandler handler) = 0;
    virtual void register_autostart(std::vector<std::string> launch_args) = 0;
    virtual void register_updater() = 0;
    // No hotkeys are declared up front; every hotkey registered later is
    // reported to this one handler.
    virtual void register_hotkeys(HotkeyHandler handler) = 0;
    virtual void set_setup_hook(SetupHook hook) = 0;
    virtual void add_window_event_handler(WindowEventHandler handler) = 0;

    // A second copy of the program may end the process inside this call.
    virtual std::expected<std::unique_ptr<BuiltApp>, Error> build(BuiltInConfig config,
                                                                  std::vector<std::string> args) = 0;
};

}  // namespace quorvel
