#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/built_in_config.h"

namespace quorvel {

// Quotes one argument for an NSIS installer's command line, which follows
// the usual Windows rules: quotes escaped with a backslash (and the
// backslashes before them doubled); empty arguments and ones with a space,
// tab or "/" (which NSIS would take for a switch) wrapped in quotes.
std::string escape_nsis_argument(std::string_view arg);

// Quotes one argument for the LAUNCHAPPARGS property of msiexec, where a
// quote inside the property's own quotes is written twice.
std::string escape_msi_argument(std::string_view arg);

// Arguments for the NSIS installer: mode switch, "/UPDATE", then what the
// installer needs to start the program again with the same arguments.
std::vector<std::string> nsis_installer_arguments(
    InstallMode mode, std::span<const std::string> args_after_program_path);

// Arguments for msiexec installing `package_path`, with the program started
// again afterwards with the same arguments. The path is passed as it is.
std::vector<std::string> msi_installer_arguments(
    InstallMode mode, std::string_view package_path,
    std::span<const std::string> args_after_program_path);

// msiexec under the system root when it is known, else left to the search path.
std::string msiexec_path(std::optional<std::string_view> systemroot);

// The arguments as one command line, separated by single spaces. Arguments
// are not quoted here: they are expected to be escaped already.
std::string join_installer_arguments(std::span<const std::string> args);

}  // namespace quorvel
