#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/error.h"
#include "reading/clipboard_save_budget.h"
#include "reading/facilities.h"

// GTK's clipboard type, without pulling GTK into every includer.
typedef struct _GtkClipboard GtkClipboard;

namespace quorvel::gtk {

class XSelectionReader;

// CLIPBOARD is what Ctrl+C and Ctrl+V use; PRIMARY is what a program holds
// selected (read by a middle click).
enum class X11Selection { clipboard, primary };

// The X11 CLIPBOARD selection (or PRIMARY) through GTK's clipboard of the
// default display.
//
// All GTK work runs on the GTK main thread, the one that constructs this
// object after gtk_init. The five Clipboard operations are for other threads
// and wait for each answer at most `request_timeout`. Reading and clearing
// go over an X connection of their own, straight from the calling thread;
// serving (set_text, restore_all) and what that connection cannot do (text
// only in older targets) are handed to the main loop through `post`. The
// main loop never waits on another program; an owner that does not answer
// makes the waiting thread fail, and an answer that comes later is dropped.
// Called on the main thread itself the operations fail at once, since they
// could wait for the loop they block.
//
// What set_text and restore_all put on the clipboard belongs to GTK from then
// on: it is served until another program takes the clipboard, whether or not
// this object still exists.
class X11Clipboard final : public Clipboard {
public:
    using Task = std::move_only_function<void()>;
    // Runs a task on the GTK main thread, later, in posting order. Must stay
    // callable for the life of this object.
    using Poster = std::function<void(Task)>;

    static constexpr std::chrono::milliseconds default_request_timeout{1000};

    // save_budget: how long save_all() goes on asking for formats after the
    // text (see there).
    explicit X11Clipboard(Poster post, std::chrono::milliseconds request_timeout = default_request_timeout,
                          X11Selection selection = X11Selection::clipboard,
                          std::chrono::milliseconds save_budget = clipboard_save_budget);
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;
    ~X11Clipboard() override = default;

    // UTF-8; fails when the owner offers no text or nobody owns the clipboard.
    std::expected<std::string, Error> get_text() override;
    // Leaves the clipboard without an owner, whoever owned it.
    Outcome clear() override;
    // Fails for text that is not UTF-8.
    Outcome set_text(std::string_view text) override;
    // Every target the owner offers except the meta-targets (TARGETS,
    // MULTIPLE, DELETE...), with type and item size, in the owner's order.
    // Nobody owning the clipboard gives an empty snapshot. Targets the
    // owner refuses are left out. Asked for by TargetTier: the text (or,
    // without text, the best there is) is waited for as long as any
    // request; the rest only while save_budget lasts from the owner's
    // answer to TARGETS, pictures last and one at a time, and what has not
    // come by then is left out.
    std::expected<ClipboardSnapshot, Error> save_all() override;
    // Serves exactly the saved targets, byte for byte. An empty snapshot
    // changes nothing.
    Outcome restore_all(const ClipboardSnapshot& snapshot) override;
    // Both run on the main loop, one after the other; returns at once.
    void restore_all_then(const ClipboardSnapshot& snapshot, std::move_only_function<void()> then) override;

    // Main thread, before leaving the main loop: when this process owns the
    // clipboard, hands its contents to a clipboard manager (an owner of
    // CLIPBOARD_MANAGER) so they outlive us. Runs a nested main loop until
    // the manager has taken them (GTK gives up after 10 s); returns at once
    // when there is no manager.
    Outcome offer_to_clipboard_manager();

    struct Served;

private:
    Outcome usable_here() const;
    std::expected<std::string, Error> converted_text();
    std::expected<ClipboardSnapshot, Error> save_all_through_gtk();
    // What we restored last, when GTK still serves it for us.
    std::optional<ClipboardSnapshot> still_served();

    Poster post_;
    std::chrono::milliseconds timeout_;
    std::chrono::milliseconds save_budget_;
    std::thread::id main_thread_;
    GtkClipboard* clipboard_ = nullptr;  // GTK's own; null without an X11 display
    std::shared_ptr<XSelectionReader> reader_;  // null when its connection could not be opened
    std::shared_ptr<Served> served_;
};

}  // namespace quorvel::gtk
