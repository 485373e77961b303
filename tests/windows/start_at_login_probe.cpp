// Runs one start-at-login operation through the service on the registry,
// for tests that look at the registry from outside (start_at_login_registry.py).
//
//   start_at_login_probe.exe <value name> <program path> <state|enable|disable|toggle>
//                            [--refuse <operation>:<scope>:<kind>]...
//
// <operation> is find, read_approval, write, write_approval or remove;
// <scope> machine or user; <kind> access_denied, not_found or other. A
// refused operation fails that way without touching the registry, as for an
// account without the rights. Prints the state read back afterwards, "on"
// or "off". Exit status: 0 done, 1 the operation failed, 2 bad arguments.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../fakes/fake_application.h"
#include "faulty_start_at_login_store.h"
#include "platform/windows/registry_start_at_login_store.h"
#include "platform/windows/wide_string.h"

namespace quorvel::win::testing {
namespace {

using Fault = FaultyStartAtLoginStore::Fault;

std::optional<Fault> fault_of(const std::string& text) {
    const auto first = text.find(':');
    const auto second = text.find(':', first == std::string::npos ? first : first + 1);
    if (first == std::string::npos || second == std::string::npos) return std::nullopt;
    const std::string operation = text.substr(0, first);
    const std::string scope = text.substr(first + 1, second - first - 1);
    const std::string kind = text.substr(second + 1);

    Fault fault{};
    if (operation == "find") {
        fault.operation = StoreOperation::find;
    } else if (operation == "read_approval") {
        fault.operation = StoreOperation::read_approval;
    } else if (operation == "write") {
        fault.operation = StoreOperation::write;
    } else if (operation == "write_approval") {
        fault.operation = StoreOperation::write_approval;
    } else if (operation == "remove") {
        fault.operation = StoreOperation::remove;
    } else {
        return std::nullopt;
    }
    if (scope == "machine") {
        fault.scope = StoreScope::machine;
    } else if (scope == "user") {
        fault.scope = StoreScope::user;
    } else {
        return std::nullopt;
    }
    if (kind == "access_denied") {
        fault.kind = StoreError::Kind::access_denied;
    } else if (kind == "not_found") {
        fault.kind = StoreError::Kind::not_found;
    } else if (kind == "other") {
        fault.kind = StoreError::Kind::other;
    } else {
        return std::nullopt;
    }
    return fault;
}

int run(const std::vector<std::string>& args) {
    if (args.size() < 3 || (args.size() - 3) % 2 != 0) {
        std::fputs("usage: start_at_login_probe <value name> <program path> <state|enable|disable|toggle> "
                   "[--refuse <operation>:<scope>:<kind>]...\n",
                   stderr);
        return 2;
    }
    std::vector<Fault> faults;
    for (std::size_t i = 3; i < args.size(); i += 2) {
        const auto fault = args[i] == "--refuse" ? fault_of(args[i + 1]) : std::nullopt;
        if (!fault) {
            std::fprintf(stderr, "start_at_login_probe: bad option %s %s\n", args[i].c_str(), args[i + 1].c_str());
            return 2;
        }
        faults.push_back(*fault);
    }

    AppIdentity identity;
    identity.name = args[0];
    StartAtLoginService service = registry_start_at_login_service(identity, to_wide(args[1]), {"--hidden"});
    service.store = std::make_shared<FaultyStartAtLoginStore>(std::move(service.store), std::move(faults));
    auto app = std::make_shared<quorvel::testing::FakeApplication>();
    app->start_at_login_service = &service;

    const std::string& command = args[2];
    Outcome done;
    if (command == "enable") {
        done = enable_start_with_windows(app);
    } else if (command == "disable") {
        done = disable_start_with_windows(app);
    } else if (command == "toggle") {
        std::puts(toggle_start_with_windows(app) ? "on" : "off");
        return 0;
    } else if (command != "state") {
        std::fprintf(stderr, "start_at_login_probe: unknown command %s\n", command.c_str());
        return 2;
    }
    if (!done) {
        std::fprintf(stderr, "start_at_login_probe: %s\n", done.error().message.c_str());
        return 1;
    }
    const auto state = is_start_with_windows_enabled(app);
    if (!state) {
        std::fprintf(stderr, "start_at_login_probe: %s\n", state.error().message.c_str());
        return 1;
    }
    std::puts(*state ? "on" : "off");
    return 0;
}

}  // namespace
}  // namespace quorvel::win::testing

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(quorvel::win::to_utf8(argv[i]));
    return quorvel::win::testing::run(args);
}
