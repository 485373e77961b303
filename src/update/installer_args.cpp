#include "update/installer_args.h"

#include <utility>

#include "app/windows_command_line.h"

namespace quorvel {
namespace {

std::string doubled_quotes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out;
}

}  // namespace

std::string escape_nsis_argument(std::string_view arg) {
    std::string out;
    append_windows_argument(out, arg, arg.empty() || arg.find_first_of(" \t/") != std::string_view::npos);
    return out;
}

std::string escape_msi_argument(std::string_view arg) {
    if (arg.find_first_of(" \"") == std::string_view::npos) return std::string(arg);
    // "-name=value" keeps its name outside the quotes, as a switch reads it.
    std::string_view prefix;
    if (arg.starts_with('-')) {
        if (const auto eq = arg.find('='); eq != std::string_view::npos) {
            prefix = arg.substr(0, eq + 1);
            arg.remove_prefix(eq + 1);
        }
    }
    return std::string(prefix) + "\"\"" + doubled_quotes(arg) + "\"\"";
}

std::vector<std::string> nsis_installer_arguments(
    InstallMode mode, std::span<const std::string> args_after_program_path) {
    std::vector<std::string> out;
    switch (mode) {
        case InstallMode::passive: out.emplace_back("/P"); break;
        case InstallMode::quiet: out.emplace_back("/S"); break;
        case InstallMode::basic_ui: break;
    }
    out.emplace_back("/UPDATE");
    // With the installer's own window the user finishes the install, so it
    // does not restart the program by itself ("/R"). The arguments still go
    // along: they are what a restart would use, and harmless otherwise.
    if (mode != InstallMode::basic_ui) out.emplace_back("/R");
    out.emplace_back("/ARGS");
    for (const auto& arg : args_after_program_path) out.push_back(escape_nsis_argument(arg));
    return out;
}

std::vector<std::string> msi_installer_arguments(
    InstallMode mode, std::string_view package_path,
    std::span<const std::string> args_after_program_path) {
    std::string mode_switch;
    switch (mode) {
        case InstallMode::passive: mode_switch = "/passive"; break;
        case InstallMode::quiet: mode_switch = "/quiet"; break;
        case InstallMode::basic_ui: mode_switch = "/qb+"; break;
    }
    std::vector<std::string> escaped;
    escaped.reserve(args_after_program_path.size());
    for (const auto& arg : args_after_program_path) escaped.push_back(escape_msi_argument(arg));
    std::string launch_args = "LAUNCHAPPARGS=\"" + join_installer_arguments(escaped) + "\"";
    return {"/i",
            std::string(package_path),
            std::move(mode_switch),
            "/promptrestart",
            "AUTOLAUNCHAPP=True",
            std::move(launch_args)};
}

std::string msiexec_path(std::optional<std::string_view> systemroot) {
    // An empty value would point at the root of the current drive.
    if (!systemroot || systemroot->empty()) return "msiexec.exe";
    std::string path(*systemroot);
    if (path.back() != '\\' && path.back() != '/') path += '\\';
    return path + "System32\\msiexec.exe";
}

std::string join_installer_arguments(std::span<const std::string> args) {
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i != 0) out += ' ';
        out += args[i];
    }
    return out;
}

}  // namespace quorvel
