#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/application.h"

namespace quorvel {

// Command-line arguments that start one reading action, so a desktop's own
// shortcut settings (the only global keys a Wayland session offers) can
// bind a key to a command.
enum class LaunchAction { read_selection, read_screen, play_pause, stop };

inline constexpr std::string_view read_selection_argument = "--read-selection";
inline constexpr std::string_view read_screen_argument = "--read-screen";
inline constexpr std::string_view play_pause_argument = "--play-pause";
inline constexpr std::string_view stop_argument = "--stop";

// The action named by the first argument after the program path that is
// exactly one of the four; later ones are not acted on.
std::optional<LaunchAction> find_launch_action(std::span<const std::string> args);

// Starts the action as its tray entry does: the reading actions on a worker
// (they show the Reader window when done), play / pause and stop as one page
// call that leaves the window as it is. Any thread; returns at once.
void run_launch_action(const AppHandle& app, LaunchAction action);

// The arguments to start again with after an update. An action argument
// asked for one action when the program started; the new copy comes back
// hidden instead of running it a second time. Others stay as they are.
std::vector<std::string> restart_arguments(std::span<const std::string> args);

}  // namespace quorvel
