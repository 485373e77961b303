#include "tray/tray.h"

namespace quorvel {

// The tray is not built yet; start-up goes on without one.
Outcome build_tray(const AppHandle& /*app*/) { return {}; }

}  // namespace quorvel
