#pragma once

#include <expected>
#include <optional>
#include <string>

#include "app/error.h"
#include "update/available_update.h"
#include "update/updated_by.h"

namespace quorvel {

// The update service: check, download and verify, install.
class Updater {
public:
    virtual ~Updater() = default;

    // No update (nullopt), a newer version, or a failure.
    virtual std::expected<std::optional<AvailableUpdate>, Error> check() = 0;

    // The complete package bytes, verified against the update key.
    virtual std::expected<std::string, Error> download_and_verify(const AvailableUpdate& update) = 0;

    // Where an installer takes over, a successful install ends the process.
    // Success is returned only where the program must restart itself to
    // finish (the new executable is in place).
    virtual Outcome install(const AvailableUpdate& update, std::string package) = 0;

    // Anything but itself when this copy could never install an update (a
    // package manager owns its file, it is installed for the whole machine,
    // an administrator turned self-update off); it then neither checks nor
    // announces one. Asked at each check.
    virtual UpdatedBy updated_by() const { return UpdatedBy::itself; }
};

}  // namespace quorvel
