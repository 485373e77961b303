#include "update/update_check.h"

namespace quorvel {

// The updater is not wired in yet: the check finds nothing to do.
void check_for_updates(const AppHandle& /*app*/, bool /*user_initiated*/) {}

}  // namespace quorvel
