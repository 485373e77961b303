#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app/application.h"
#include "app/error.h"

namespace quorvel {

// Where a registration lives: for every user of the machine, or for the
// current user only. The machine is always tried first.
enum class StoreScope { machine, user };

struct StoreError {
    enum class Kind {
        not_found,      // the place or the entry does not exist
        access_denied,  // the account may not do this here
        other,
    };
    Kind kind = Kind::other;
    std::string message;
};

using StoreOutcome = std::expected<void, StoreError>;

// Whether the system lets a registration start, as the user or the system's
// start-up settings left it.
enum class Approval { approved, switched_off };

// Fixed when the program starts.
struct StartAtLoginSettings {
    std::string name;                      // names the registration
    std::string program_path;              // the running executable
    std::vector<std::string> launch_args;  // {"--hidden"}
};

// The system's record of programs that start at login. Every call does its
// work synchronously and holds nothing open afterwards.
class StartAtLoginStore {
public:
    virtual ~StartAtLoginStore() = default;

    // Succeeds when a registration with the settings' name exists in scope,
    // whatever it launches; not_found when it does not.
    virtual StoreOutcome find_registration(StoreScope scope, const StartAtLoginSettings& settings) = 0;
    // The system's verdict on the registration in scope; not_found when the
    // scope holds none.
    virtual std::expected<Approval, StoreError> read_approval(StoreScope scope,
                                                              const StartAtLoginSettings& settings) = 0;
    // Creates or replaces the registration, creating its place if missing.
    virtual StoreOutcome write_registration(StoreScope scope, const StartAtLoginSettings& settings) = 0;
    // Records the registration as allowed to start; not_found (and nothing
    // written) when the scope has no place for such a record.
    virtual StoreOutcome write_approval(StoreScope scope, const StartAtLoginSettings& settings) = 0;
    // not_found when there was nothing to remove. Never touches the approval.
    virtual StoreOutcome remove_registration(StoreScope scope, const StartAtLoginSettings& settings) = 0;
};

// The platform's start-at-login service: what to register, and where.
struct StartAtLoginService {
    StartAtLoginSettings settings;
    std::shared_ptr<StartAtLoginStore> store;
};

// All four run synchronously on the calling thread (the main thread for the
// tray) and fail when the application has no start-at-login service.

// Reads only: registered in either scope and switched off in neither.
std::expected<bool, Error> is_start_with_windows_enabled(const AppHandle& app);
// For every user when the account may, otherwise for the current user.
Outcome enable_start_with_windows(const AppHandle& app);
// From both scopes, as far as the account may.
Outcome disable_start_with_windows(const AppHandle& app);
// Switches the registration and returns the state read back afterwards,
// which need not be what was asked for.
bool toggle_start_with_windows(const AppHandle& app);

}  // namespace quorvel
