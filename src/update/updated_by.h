#pragma once

namespace quorvel {

// Who puts new versions of this copy in place. Only a copy that updates
// itself checks the endpoint; the others leave it to whoever installed them.
enum class UpdatedBy {
    itself,
    package_manager,  // a package manager owns the program's file (Linux)
    administrator,    // installed for the whole machine, or self-update turned off by policy (Windows)
};

}  // namespace quorvel
