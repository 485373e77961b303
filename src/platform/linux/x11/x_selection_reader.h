#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/error.h"
#include "reading/facilities.h"

namespace quorvel::gtk {

// Why a selection gave nothing.
enum class SelectionMiss {
    no_owner,   // nobody holds the selection
    refused,    // the owner will not give that target
    no_answer,  // the owner did not finish within the bound
    broken,     // the X connection failed
};

struct SelectionFailure {
    SelectionMiss miss;
    std::string message;
};

// Reads an X selection (CLIPBOARD, PRIMARY) on the calling thread, over an
// X connection of its own: no trip through a main loop, and every target of
// a snapshot asked for at once, each into a property of its own, so the
// owner's answers come back together. Large transfers (INCR) are followed.
// XCB, not Xlib: its errors are values, where Xlib's would need a
// process-wide error handler that GDK also sets.
//
// Any thread; calls take turns. Each call asks through a window of its own,
// so an answer that comes after a call gave up never reaches a later one.
class XSelectionReader {
public:
    using Clock = std::chrono::steady_clock;

    // `display_name` empty: $DISPLAY. `selection`: the selection's atom name.
    static std::expected<std::unique_ptr<XSelectionReader>, Error> open(const std::string& display_name,
                                                                        std::string_view selection);
    XSelectionReader(const XSelectionReader&) = delete;
    XSelectionReader& operator=(const XSelectionReader&) = delete;
    ~XSelectionReader();

    // UTF8_STRING, the bytes as the owner sent them.
    std::expected<std::string, SelectionFailure> utf8_text(Clock::time_point deadline);

    // TARGETS, then every target it names that `wanted` accepts, with the
    // property type and item size they came with, in the owner's order.
    // Items of 32 bits are C longs, as Xlib and GTK keep them. Asked for by
    // TargetTier: the text first, waited for until `deadline` (without
    // text, the best tier there is; with nothing but pictures, the first);
    // then the formatted text, the rest, a request each, and the pictures
    // one by one, each only while `budget` lasts from TARGETS' answer (and
    // never past `deadline`). Targets the owner refuses are left out, and so is what
    // has not come when its time is up; the call fails only when nothing
    // had come by then. Nobody owning the selection gives nothing.
    std::expected<std::vector<ClipboardFormat>, SelectionFailure> formats(
        Clock::time_point deadline, Clock::duration budget,
        const std::function<bool(std::string_view target)>& wanted);

    // Leaves the selection without an owner (whoever owned it is told, as
    // X tells every owner that loses a selection).
    Outcome disown();

    // The window that owns the selection now, XCB_NONE (0) for nobody;
    // nothing when the server did not say.
    std::optional<std::uint32_t> owner();

    // False once the X connection has failed; nothing works then.
    bool connected() const;

    struct Connection;
    explicit XSelectionReader(std::unique_ptr<Connection> connection);

private:
    std::mutex turn_;
    std::unique_ptr<Connection> connection_;
};

}  // namespace quorvel::gtk
