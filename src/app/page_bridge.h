#pragma once

#include <string>
#include <string_view>

#include "app/application.h"

namespace quorvel {

// Every script sent to the page is this prefix followed by one call, so a
// page without the bridge object ignores it without an error.
inline constexpr std::string_view bridge_prefix = "window.quorvelDesktop && window.quorvelDesktop.";

// Ready-made calls; none of their texts needs an escape.
inline constexpr std::string_view toggle_call = "toggle()";
inline constexpr std::string_view stop_call = "stop()";
inline constexpr std::string_view screenshot_failed_call =
    R"(notify("Couldn't take a screenshot. Try again."))";
inline constexpr std::string_view up_to_date_call = R"(notify("Quorvel Read is up to date."))";
inline constexpr std::string_view check_failed_call =
    R"(notify("Couldn't check for updates. Check your internet connection."))";
inline constexpr std::string_view install_failed_call =
    R"(notify("The update couldn't be installed. Try again later."))";
// "Check for updates" in a copy that a package manager installed.
inline constexpr std::string_view package_manager_updates_call =
    R"(notify("Quorvel Read gets its updates from your system's package manager."))";
// "Check for updates" in a copy installed for the whole machine, or one whose
// self-update an administrator turned off.
inline constexpr std::string_view administrator_updates_call =
    R"(notify("Quorvel Read gets its updates from this computer's administrator."))";

// "method(<text as a JSON string literal>)"; the empty literal "" stands in
// when the text cannot be encoded (it is not valid UTF-8).
std::string bridge_call_with_text(std::string_view method, std::string_view text);

// notify with "Updating Quorvel Read to version <version>…".
std::string updating_notice_call(std::string_view version);

// Evaluates prefix + call in the Reader window's page, from any thread,
// without waiting. Lost when there is no window; errors are dropped.
void call_page(const AppHandle& app, std::string_view call);

}  // namespace quorvel
