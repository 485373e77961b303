#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/error.h"
#include "app/handover.h"
#include "platform/linux/handover_client.h"
#include "platform/linux/unique_fd.h"

namespace quorvel::gtk {

// `activation_token` is the one the second copy was started with, empty
// when none came (see hand_over).
using HandoverReceiver =
    std::function<void(std::uint32_t layout, std::string payload, std::string activation_token)>;

// The running copy's side: the instance lock (a file held with flock, which
// the system lets go when the process dies) and the hand-over socket.
class InstanceOwner {
public:
    InstanceOwner(InstanceOwner&&) noexcept;
    InstanceOwner& operator=(InstanceOwner&&) noexcept;
    ~InstanceOwner();

    // Starts answering hand-overs on the main loop. Messages from another
    // user are dropped unread.
    void serve(HandoverReceiver receiver);

private:
    friend struct InstanceCheck;
    struct Channel;
    InstanceOwner(UniqueFd lock, UniqueFd listener);

    UniqueFd lock_;
    std::unique_ptr<Channel> channel_;  // stable address for the main-loop callbacks
};

struct InstanceCheck {
    // Empty when another copy holds the lock: this is a second copy.
    // A lock that cannot be made at all leaves a first copy without one.
    std::optional<InstanceOwner> owner;
    bool second_copy = false;

    static InstanceCheck run(const std::filesystem::path& folder, const InstanceNames& names);
};

}  // namespace quorvel::gtk
