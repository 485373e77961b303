#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "app/error.h"
#include "platform/linux/unique_fd.h"

namespace quorvel::gtk {

// Blocking talk with a local stream socket, every step bounded by one
// deadline so a compositor that hangs cannot hold a reading action.
class UnixSocketExchange {
public:
    using Clock = std::chrono::steady_clock;

    static std::expected<UnixSocketExchange, Error> connect(const std::string& path,
                                                            std::chrono::milliseconds time_limit);

    Outcome send(std::string_view bytes);
    // Exactly `count` bytes; fails on an early end.
    std::expected<std::string, Error> receive_exactly(std::size_t count);
    // Everything until the peer closes, at most `limit` bytes.
    std::expected<std::string, Error> receive_to_end(std::size_t limit);

private:
    UnixSocketExchange(UniqueFd fd, Clock::time_point deadline) : fd_(std::move(fd)), deadline_(deadline) {}
    // Waits for the socket to become ready for `events` (poll's); fails at
    // the deadline.
    Outcome wait_for(short events);

    UniqueFd fd_;
    Clock::time_point deadline_;
};

}  // namespace quorvel::gtk
