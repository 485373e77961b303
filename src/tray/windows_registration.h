#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "app/error.h"
#include "tray/start_at_login.h"

namespace quorvel {

// What the Windows store keeps in the registry. Plain data rules, so they
// are checked here rather than only under Windows.

// The Run value's command line (UTF-8; the store writes it as UTF-16): the
// program path in double quotes, then each argument after one space, quoted
// only where the Windows command-line parser needs it. Fails for an empty
// path, a path with a double quote or NUL, or an argument with a NUL.
std::expected<std::string, Error> windows_launch_command(std::string_view program_path,
                                                         std::span<const std::string> args);

// The StartupApproved value that lets an entry start.
inline constexpr std::array<std::uint8_t, 12> approved_marker{0x02};

// Reads a StartupApproved value: the system's settings switch an entry off
// by writing a non-zero time into its last eight bytes.
Approval approval_from_bytes(std::span<const std::uint8_t> value);

}  // namespace quorvel
