#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/error.h"
#include "platform/windows/win_message_sink.h"
#include "reading/clipboard_save_budget.h"
#include "reading/facilities.h"

namespace quorvel::win {

// The Windows clipboard. Every operation opens it, does its work and
// closes it, from whichever thread calls. Clipboard listeners (the
// clipboard-history service, clipboard managers, Office, remote-desktop
// clipboard sync) open the clipboard right after every change and may hold
// it for a while: opening is tried again, with growing pauses, until the
// operation's time (open_wait, about a second) is up, and only then does
// the call fail.
//
// The clipboard is opened for a message-only window that this object makes
// on the constructing thread: a clipboard emptied without an owner window
// refuses new data. That thread must keep its message loop running, since
// a program that empties the clipboard after us sends the owner
// WM_DESTROYCLIPBOARD and waits for the answer (Wine gives up after 5 s).
// Data we put there is handed to the system whole (never rendered on
// request), so it stays after we go.
//
// clear() and restore_all() mark what they leave on the clipboard with the
// registered formats that keep it out of clipboard history, the cloud
// clipboard and clipboard monitors (see exclusion_marks in the source), so
// that a reading adds at most the copied selection to the user's clipboard
// history. set_text() sets no marks.
//
// Snapshots name formats "#<id>" for the system's predefined ones (numeric
// atoms, so no registered name can look like that) and by their registered
// name otherwise; type and item_bits are unused. The bytes are those of
// ClipboardDataKind (win_clipboard_data.h): a memory block's exact bytes,
// and for pictures held as GDI objects the bits they are made from again.
class WinClipboard final : public Clipboard {
public:
    static constexpr std::chrono::milliseconds default_open_wait{1000};

    // save_budget: how long save_all() goes on asking for formats after
    // the text (see save_all).
    explicit WinClipboard(std::chrono::milliseconds open_wait = default_open_wait,
                          std::chrono::milliseconds save_budget = clipboard_save_budget);
    WinClipboard(const WinClipboard&) = delete;
    WinClipboard& operator=(const WinClipboard&) = delete;
    // Must run on the constructing thread unless shut_down() already did.
    ~WinClipboard() override;

    // UTF-8 of CF_UNICODETEXT up to its terminator; fails when there is no
    // text.
    std::expected<std::string, Error> get_text() override;
    // Empties the clipboard and puts the exclusion marks on it, nothing
    // else.
    Outcome clear() override;
    // Replaces everything with one CF_UNICODETEXT. Fails for text that is
    // not UTF-8 or holds a NUL character, leaving the clipboard as it was.
    Outcome set_text(std::string_view text) override;
    // Every format whose data can be made again, with its bytes (see
    // ClipboardDataKind): memory blocks byte for byte; enhanced metafiles,
    // metafile pictures and palettes by their bits; a bitmap by the DIB
    // the system offers beside it (CF_DIB, CF_DIBV5, saved as they read),
    // or, when no DIB can be read, by a 32-bit DIB made from it and saved
    // as CF_DIB. Left out: the kind not_restorable (owner display,
    // CF_DSPBITMAP, the private and GDI-object ranges), and CF_TEXT and
    // CF_OEMTEXT when CF_UNICODETEXT is there (see the source). An empty
    // clipboard gives an empty snapshot.
    //
    // Formats are asked for by SaveTier (text, formatted text and files,
    // the rest, pictures, formats the system can make from another) and,
    // after the text (or, without text, the first format), only while
    // save_budget lasts from the moment the clipboard opened; once it has
    // run out no further format is asked for. The one being rendered when
    // it runs out is kept (its owner cannot be interrupted while it
    // renders). The snapshot holds the formats in the clipboard's own
    // order.
    std::expected<ClipboardSnapshot, Error> save_all() override;
    // Makes the clipboard hold exactly the snapshot's formats (nothing, for
    // an empty one) and the exclusion marks: a mark the snapshot holds
    // keeps its own bytes, the others are added. A format this clipboard
    // could not have saved, or bytes that do not make its data, are refused
    // before anything changes. A failed attempt (the clipboard held open by
    // another program, a format the system refused) is made again until
    // open_wait is up.
    Outcome restore_all(const ClipboardSnapshot& snapshot) override;

    // The clipboard's sequence number right after the last clear() emptied
    // it and set the exclusion marks, read while it was still open; 0 when
    // that clear failed to empty it or none was made. A copy made after the
    // clear has moved the number on.
    DWORD sequence_after_last_clear() const { return sequence_after_clear_; }

    // Constructing thread: destroys the owner window; later calls fail.
    void shut_down();

private:
    using Clock = std::chrono::steady_clock;
    class OpenClipboardScope;
    // Tries until `deadline`, pausing a little longer after each refusal.
    std::expected<OpenClipboardScope, Error> open(Clock::time_point deadline) const;
    // Tries for open_wait.
    std::expected<OpenClipboardScope, Error> open() const;

    std::chrono::milliseconds open_wait_;
    std::chrono::milliseconds save_budget_;
    std::unique_ptr<MessageSink> owner_;
    // Read by any thread; shut_down clears it.
    std::atomic<HWND> owner_window_{nullptr};
    Error owner_error_;
    std::atomic<DWORD> sequence_after_clear_{0};
};

}  // namespace quorvel::win
