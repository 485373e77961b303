#pragma once

#include "app/application.h"

namespace quorvel {

// Runs on the background task pool. The automatic check (user_initiated
// false) speaks only when an update is found. A copy that cannot install
// updates does not check: asked by the user, it says who updates it (the
// system's package manager, or the computer's administrator).
void check_for_updates(const AppHandle& app, bool user_initiated);

}  // namespace quorvel
