#pragma once

#include <sys/un.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/error.h"
#include "app/handover.h"

namespace quorvel::gtk {

// The second copy's side of the instance lock and the hand-over socket.
// Needs nothing but the C library, so the launcher can use it before any
// toolkit is loaded.

// True when a running copy holds the instance lock. The lock file is made
// when missing but never held past this call.
bool running_copy_holds_lock(const std::filesystem::path& folder, const InstanceNames& names);

// The working directory as a hand-over sends it: empty when it cannot be
// determined.
std::string handover_working_directory();

std::expected<sockaddr_un, Error> handover_socket_address(const std::filesystem::path& path);

// Finds the running copy's socket (40 tries, 25 ms apart), sends the payload
// and waits up to 10 s for the one-byte answer.
Outcome hand_over(const std::filesystem::path& folder, const InstanceNames& names, std::uint32_t layout,
                  std::string_view payload);

}  // namespace quorvel::gtk
