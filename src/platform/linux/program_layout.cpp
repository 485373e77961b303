#include "platform/linux/program_layout.h"

#include <unistd.h>

namespace quorvel::gtk {

std::filesystem::path program_behind_launcher(const std::filesystem::path& launcher) {
    const auto name = launcher.filename();
    return launcher.parent_path().parent_path() / "libexec" / name / name;
}

std::filesystem::path launch_command_path(const std::filesystem::path& program) {
    const auto name = program.filename();
    const auto folder = program.parent_path();
    if (folder.filename() != name || folder.parent_path().filename() != "libexec") return program;
    const auto launcher = folder.parent_path().parent_path() / "bin" / name;
    if (::access(launcher.c_str(), X_OK) != 0 || std::filesystem::is_directory(launcher)) return program;
    return launcher;
}

}  // namespace quorvel::gtk
