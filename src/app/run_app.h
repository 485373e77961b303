#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/application.h"
#include "app/error.h"
#include "app/framework.h"

namespace quorvel {

inline constexpr std::string_view hidden_start_argument = "--hidden";
inline constexpr std::string_view start_failure_message = "Quorvel Read failed to start";
inline constexpr int start_failure_exit_code = 101;

// Puts the application together on `builder` and runs it. Returns the exit
// status: the code of the exit request, or 101 after a start-up failure,
// whose reason goes to `errors` as one line.
int run_app(AppBuilder& builder, std::vector<std::string> args, std::ostream& errors);

// Runs once on the main thread when the event loop is ready.
Outcome on_setup(const AppHandle& app);

// True when an argument (the program path included) is exactly "--hidden".
bool has_hidden_start_argument(std::span<const std::string> args);

}  // namespace quorvel
