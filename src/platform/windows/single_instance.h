#pragma once

#include <windows.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/error.h"
#include "app/handover.h"
#include "platform/windows/unique_handle.h"

namespace quorvel::win {

// Receives a hand-over message's layout (dwData) and payload bytes.
using HandoverReceiver = std::function<void(std::uint32_t layout, std::string_view payload)>;

// The running copy's side: the instance lock (a named mutex, per session)
// and the hidden hand-over window that other copies send WM_COPYDATA to.
// Both stay until the process ends, unless a restart lets go of them first.
class InstanceOwner {
public:
    InstanceOwner(InstanceOwner&&) noexcept = default;
    InstanceOwner& operator=(InstanceOwner&&) noexcept = default;
    ~InstanceOwner() = default;

    // Main thread (the thread that will run the message loop). The window
    // owns `receiver` from WM_CREATE to WM_DESTROY; messages arrive through
    // the loop. Fails when the window cannot be made.
    Outcome open_handover_window(const InstanceNames& names, HandoverReceiver receiver);

    // Lets go of the window and the lock, so that a copy started now
    // becomes the running one.
    void release();

private:
    friend struct InstanceCheck;
    explicit InstanceOwner(UniqueHandle lock) : lock_(std::move(lock)) {}

    UniqueHandle lock_;  // null when the mutex could not be made at all
    UniqueWindow window_;
};

struct InstanceCheck {
    // Empty for a second copy. A mutex that cannot be made for another
    // reason than its existence still makes a first copy, without a lock.
    std::optional<InstanceOwner> owner;
    bool second_copy = false;

    static InstanceCheck run(const InstanceNames& names);
};

// The second copy's side: finds the running copy's hand-over window (40
// tries, 25 ms apart), lets it take the foreground and sends the payload,
// waiting up to 10 s. The error says what went wrong; nothing acts on it.
Outcome hand_over(const InstanceNames& names, std::uint32_t layout, std::string_view payload);

}  // namespace quorvel::win
