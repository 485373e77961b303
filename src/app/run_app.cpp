#include "app/run_app.h"

#include <algorithm>
#include <ostream>

#include "app/built_in_config.h"
#include "app/reader_window.h"
#include "app/single_instance.h"
#include "reading/hotkeys.h"
#include "reading/launch_actions.h"
#include "tray/tray.h"
#include "update/update_check.h"

namespace quorvel {
namespace {

int report_start_failure(std::ostream& errors, const Error& error) {
    errors << start_failure_message << ": " << error.message << '\n' << std::flush;
    return start_failure_exit_code;
}

}  // namespace

bool has_hidden_start_argument(std::span<const std::string> args) {
    return std::ranges::find(args, hidden_start_argument) != args.end();
}

int run_app(AppBuilder& builder, std::vector<std::string> args, std::ostream& errors) {
    builder.register_single_instance(on_second_instance);
    builder.register_autostart({std::string(hidden_start_argument)});
    builder.register_updater();
    builder.register_hotkeys(on_hotkey);
    builder.set_setup_hook(on_setup);
    builder.add_window_event_handler(on_window_event);

    // The configuration is small static data, so it is built right here
    // rather than on a thread of its own.
    auto config = build_config();
    if (!config) return report_start_failure(errors, config.error());

    auto app = builder.build(*std::move(config), std::move(args));
    if (!app) return report_start_failure(errors, app.error());

    const auto exit_code = (*app)->run();
    if (!exit_code) return report_start_failure(errors, exit_code.error());
    return *exit_code;
}

Outcome on_setup(const AppHandle& app) {
    register_reading_hotkeys(app);
    if (auto tray = build_tray(app); !tray) return tray;
    // Started by an action argument (a desktop shortcut with no copy
    // running): the program starts hidden, as at login, and the action runs
    // once the page can receive what it sends.
    const auto action = find_launch_action(app->args());
    if (!action && !has_hidden_start_argument(app->args())) show_reader_window(app);
    app->spawn_background([app] { check_for_updates(app, /*user_initiated=*/false); });
    if (action) app->after_first_page_load([app, action = *action] { run_launch_action(app, action); });
    return {};
}

}  // namespace quorvel
