#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

namespace quorvel {

// Runs reading actions one at a time, in the order they arrived. Two
// overlapping reads would otherwise both save, clear and restore the shared
// clipboard, and the later one could save the earlier one's half-done state.
// Nothing is dropped: a later activation waits for the running one.
class ActionSerializer {
public:
    // Holding a Turn means no other turn runs; it ends when the Turn is
    // destroyed.
    class Turn {
    public:
        Turn(Turn&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Turn& operator=(Turn&&) = delete;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn();

    private:
        friend class ActionSerializer;
        explicit Turn(ActionSerializer* owner) : owner_(owner) {}
        ActionSerializer* owner_;
    };

    // Takes a ticket and blocks until every earlier ticket has finished.
    [[nodiscard]] Turn wait_for_turn();

    template <class F>
    void run(F&& action) {
        const Turn turn = wait_for_turn();
        std::forward<F>(action)();
    }

    // Activations that have arrived and not finished, the running one
    // included.
    std::size_t pending() const;

private:
    void finish();

    mutable std::mutex mutex_;
    std::condition_variable turn_changed_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t now_serving_ = 0;
};

}  // namespace quorvel
