#pragma once

#include <expected>
#include <string>
#include <utility>

namespace quorvel {

// A failure carried as a value. The message is for developers and the
// standard error stream; the user never sees it.
struct Error {
    std::string message;
};

using Outcome = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace quorvel
