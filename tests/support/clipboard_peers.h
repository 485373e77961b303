#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Xlib's own name for a connection, without Xlib's macros.
struct _XDisplay;
using Display = _XDisplay;

// Other programs on an X display, as far as selections go: each has its own
// Xlib connection, and those that answer requests do so on a thread of
// their own, like a separate process would.
namespace quorvel::testing {

// What one conversion of a selection delivers: the property type, the item
// size and the items as Xlib hands them over (format 32 items are longs).
struct SelectionData {
    std::string type;
    int format = 8;
    std::string bytes;

    friend bool operator==(const SelectionData&, const SelectionData&) = default;
};

struct OfferedTarget {
    std::string name;
    SelectionData data;
};

// The items as Xlib's format 16 and 32 buffers hold them.
std::string short_items(const std::vector<short>& items);
std::string long_items(const std::vector<long>& items);

// Reads one target of a selection over a fresh connection, the INCR protocol
// included. The error says what went wrong ("refused", "no answer"...).
std::expected<SelectionData, std::string> read_selection(const std::string& display, const std::string& selection,
                                                         const std::string& target,
                                                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The owner's TARGETS as atom names.
std::expected<std::vector<std::string>, std::string> read_targets(const std::string& display,
                                                                  const std::string& selection);

bool selection_has_owner(const std::string& display, const std::string& selection);

// Leaves `selection` without an owner, as any client may.
void disown_selection(const std::string& display, const std::string& selection);

// How a SelectionOwner departs from a well-behaved owner.
struct OwnerBehaviour {
    std::vector<std::string> advertised_only;  // listed in TARGETS, refused when asked for
    std::string refuse;                        // answered with a refusal
    std::string hang_on;                       // once asked for this, it answers nothing any more
    bool hollow_multiple = false;              // answers MULTIPLE as done, having converted nothing
    std::string ignore;                        // never answers this one, while it answers the others
    bool lists_unknown_atom = false;           // TARGETS also names an atom the server never made
    std::chrono::milliseconds first_answer_delay{0};
    // Takes this long over each of these targets before it answers, and
    // answers nothing else meanwhile, as an owner that renders on request.
    std::map<std::string, std::chrono::milliseconds> render_time;
    std::size_t incr_above = 256 * 1024;       // larger data goes out with the INCR protocol
    std::size_t chunk = 64 * 1024;             // bytes per INCR step
};

// Owns a selection and answers for `targets`, listed in TARGETS after the
// behaviour's `advertised_only`. Requests are recorded even when they go
// unanswered.
class SelectionOwner {
public:
    using Behaviour = OwnerBehaviour;

    SelectionOwner(const std::string& display, const std::string& selection, std::vector<OfferedTarget> targets,
                   Behaviour behaviour = {});
    SelectionOwner(const SelectionOwner&) = delete;
    SelectionOwner& operator=(const SelectionOwner&) = delete;
    ~SelectionOwner();

    bool owns() const { return owns_; }                       // took the selection
    bool lost() const { return lost_.load(); }                // another client took it since
    std::vector<std::string> requested() const;               // targets asked for, in order
    int answered() const { return answered_.load(); }         // requests answered or refused

private:
    struct Transfer;
    void run();
    void handle_request(const void* event);
    void continue_transfer(const void* event);

    Display* display_ = nullptr;
    unsigned long window_ = 0;
    unsigned long selection_ = 0;
    std::vector<OfferedTarget> targets_;
    Behaviour behaviour_;
    bool owns_ = false;
    std::vector<Transfer> transfers_;  // owner thread only
    std::atomic<bool> lost_{false};
    std::atomic<int> answered_{0};
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requested_;
    std::thread thread_;
};

// Takes a selection and never reads its connection again: every request to
// it stays unanswered, as with a program that hangs.
class SilentOwner {
public:
    SilentOwner(const std::string& display, const std::string& selection);
    SilentOwner(const SilentOwner&) = delete;
    SilentOwner& operator=(const SilentOwner&) = delete;
    ~SilentOwner();

    bool owns() const { return owns_; }

private:
    Display* display_ = nullptr;
    bool owns_ = false;
};

// A clipboard manager as the freedesktop clipboard-manager convention has
// it: owns CLIPBOARD_MANAGER and, asked for SAVE_TARGETS, copies the
// clipboard's targets (the listed ones, or all the owner offers) from its
// owner before it answers.
class FakeClipboardManager {
public:
    explicit FakeClipboardManager(const std::string& display);
    FakeClipboardManager(const FakeClipboardManager&) = delete;
    FakeClipboardManager& operator=(const FakeClipboardManager&) = delete;
    ~FakeClipboardManager();

    bool owns() const { return owns_; }
    int save_requests() const;
    std::map<std::string, SelectionData> saved() const;

private:
    void run();
    void handle_request(const void* event);

    Display* display_ = nullptr;
    unsigned long window_ = 0;
    bool owns_ = false;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    int save_requests_ = 0;
    std::map<std::string, SelectionData> saved_;
    std::thread thread_;
};

}  // namespace quorvel::testing
