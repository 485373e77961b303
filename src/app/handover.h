#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// What a second copy of the program hands to the running one.
inline constexpr std::uint32_t handover_current_layout = 0x607;
inline constexpr std::uint32_t handover_older_layout = 0x606;

// Names of the instance lock, the hand-over channel and (where the platform
// has one) the hand-over window, derived from the application identifier.
struct InstanceNames {
    std::string lock;
    std::string channel;
    std::string window;
};
InstanceNames instance_names(std::string_view identifier);

// The working directory, then for each argument (the program path first) a
// NUL and its bytes; no terminating NUL.
std::string build_handover_payload(std::string_view working_directory, std::span<const std::string> args);

struct Handover {
    std::string working_directory;
    std::vector<std::string> args;
};

// Reads a payload as UTF-8 with invalid sequences replaced by U+FFFD. 0x607:
// split at every NUL, the first piece the directory. 0x606: the bytes up to
// the first NUL, split at "|". Any other layout: nothing to act on.
std::optional<Handover> read_handover_payload(std::uint32_t layout, std::string_view payload);

}  // namespace quorvel
