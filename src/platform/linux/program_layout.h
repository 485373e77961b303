#pragma once

#include <filesystem>

namespace quorvel::gtk {

// The program is installed as <prefix>/libexec/<name>/<name> and started
// through <prefix>/bin/<name>, a launcher that hands the command line of a
// second start straight to the running copy without loading any toolkit.

// The program a launcher at `launcher` starts.
std::filesystem::path program_behind_launcher(const std::filesystem::path& launcher);

// What a desktop entry should run to start `program`: its launcher where it
// is installed beside it in that layout, otherwise the program itself.
std::filesystem::path launch_command_path(const std::filesystem::path& program);

}  // namespace quorvel::gtk
