#pragma once

#include "app/application.h"
#include "app/error.h"

namespace quorvel {

// Builds the tray icon and its menu. A failure stops start-up.
Outcome build_tray(const AppHandle& app);

}  // namespace quorvel
