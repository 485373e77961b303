#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tray/start_at_login.h"

namespace quorvel::win::testing {

enum class StoreOperation { find, read_approval, write, write_approval, remove };

// A store in front of another that refuses chosen operations in chosen
// scopes with chosen kinds, touching nothing then, the way a registry
// would for an account without the rights. Everything else passes through.
class FaultyStartAtLoginStore final : public StartAtLoginStore {
public:
    struct Fault {
        StoreOperation operation;
        StoreScope scope;
        StoreError::Kind kind;
    };

    FaultyStartAtLoginStore(std::shared_ptr<StartAtLoginStore> real, std::vector<Fault> faults)
        : real_(std::move(real)), faults_(std::move(faults)) {}

    StoreOutcome find_registration(StoreScope scope, const StartAtLoginSettings& settings) override {
        if (auto refused = refusal(StoreOperation::find, scope)) return std::unexpected(*refused);
        return real_->find_registration(scope, settings);
    }
    std::expected<Approval, StoreError> read_approval(StoreScope scope, const StartAtLoginSettings& settings) override {
        if (auto refused = refusal(StoreOperation::read_approval, scope)) return std::unexpected(*refused);
        return real_->read_approval(scope, settings);
    }
    StoreOutcome write_registration(StoreScope scope, const StartAtLoginSettings& settings) override {
        if (auto refused = refusal(StoreOperation::write, scope)) return std::unexpected(*refused);
        return real_->write_registration(scope, settings);
    }
    StoreOutcome write_approval(StoreScope scope, const StartAtLoginSettings& settings) override {
        if (auto refused = refusal(StoreOperation::write_approval, scope)) return std::unexpected(*refused);
        return real_->write_approval(scope, settings);
    }
    StoreOutcome remove_registration(StoreScope scope, const StartAtLoginSettings& settings) override {
        if (auto refused = refusal(StoreOperation::remove, scope)) return std::unexpected(*refused);
        return real_->remove_registration(scope, settings);
    }

private:
    std::optional<StoreError> refusal(StoreOperation operation, StoreScope scope) const {
        for (const Fault& fault : faults_) {
            if (fault.operation == operation && fault.scope == scope) return StoreError{fault.kind, "refused by the test"};
        }
        return std::nullopt;
    }

    std::shared_ptr<StartAtLoginStore> real_;
    std::vector<Fault> faults_;
};

}  // namespace quorvel::win::testing
