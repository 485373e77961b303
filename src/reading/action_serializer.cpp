#include "reading/action_serializer.h"

namespace quorvel {

ActionSerializer::Turn::~Turn() {
    if (owner_ != nullptr) owner_->finish();
}

ActionSerializer::Turn ActionSerializer::wait_for_turn() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    turn_changed_.wait(lock, [&] { return now_serving_ == ticket; });
    return Turn(this);
}

void ActionSerializer::finish() {
    {
        std::lock_guard lock(mutex_);
        ++now_serving_;
    }
    // Every waiter checks whether the new number is its own.
    turn_changed_.notify_all();
}

std::size_t ActionSerializer::pending() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(next_ticket_ - now_serving_);
}

}  // namespace quorvel
