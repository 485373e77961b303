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

// The activation token this start was given by whoever launched it
// (XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID), taken out of the
// environment so nothing started later inherits it; empty when none came.
std::string take_activation_token();

// Finds the running copy's socket (40 tries, 25 ms apart), sends the payload
// and waits up to 10 s for the one-byte answer.
//
// A token travels beside the message, not in it: a pipe holding
// "XDG_ACTIVATION_TOKEN=<token>\n", passed as SCM_RIGHTS with the message's
// first bytes. A copy that reads with recv() and no room for control
// messages never sees it (the kernel closes descriptors it cannot deliver),
// so older copies read the payload and answer as before.
Outcome hand_over(const std::filesystem::path& folder, const InstanceNames& names, std::uint32_t layout,
                  std::string_view payload, std::string_view activation_token = {});

// What the pipe of a hand-over holds: the token after
// "XDG_ACTIVATION_TOKEN=", up to the line's end; empty when it is not there.
std::string activation_token_in(std::string_view pipe_contents);

}  // namespace quorvel::gtk
