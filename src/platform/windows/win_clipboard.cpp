#include "platform/windows/win_clipboard.h"

#include <algorithm>
#include <cwchar>
#include <limits>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/windows/wide_string.h"
#include "platform/windows/win_clipboard_data.h"
#include "platform/windows/win_clipboard_save_order.h"
#include "platform/windows/win_error.h"

namespace quorvel::win {
namespace {

// The marks that keep clipboard data out of clipboard history and the
// cloud clipboard: Microsoft's "Clipboard Formats", section "Cloud
// Clipboard and Clipboard History Formats"
// (https://learn.microsoft.com/windows/win32/dataxchg/clipboard-formats),
// Windows 10 version 1809 and later. Registered formats, so any program
// may read them, as clipboard monitors should:
// - "ExcludeClipboardContentFromMonitorProcessing": "Place any data on the
//   clipboard in this format to prevent all clipboard formats being
//   included in the clipboard history or synchronized to the user's other
//   devices." Any data will do; we put a DWORD 0 as for the other two.
// - "CanIncludeInClipboardHistory": "Place a serialized DWORD value of
//   zero on the clipboard in this format to prevent all clipboard formats
//   being included in the clipboard history" (one asks for inclusion).
// - "CanUploadToCloudClipboard": "Place a serialized DWORD value of zero
//   on the clipboard in this format to prevent all clipboard formats being
//   synchronized to the user's other devices" (one asks for it).
// The first covers both for Windows itself; the other two are for
// monitors that look only for those.
constexpr const wchar_t* exclusion_marks[] = {
    L"ExcludeClipboardContentFromMonitorProcessing",
    L"CanIncludeInClipboardHistory",
    L"CanUploadToCloudClipboard",
};
constexpr DWORD exclusion_mark_value = 0;

// Pauses between attempts while another program holds the clipboard,
// growing from 2 ms, for the usual holder that lets go within a few
// milliseconds, to 50 ms, and never past the deadline.
class Backoff {
public:
    using Clock = std::chrono::steady_clock;
    explicit Backoff(Clock::time_point deadline) : deadline_(deadline) {}
    // Sleeps for the next pause; false, at once, when the time is up.
    bool pause() {
        const Clock::time_point now = Clock::now();
        if (now >= deadline_) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(next_, deadline_ - now));
        next_ = std::min(next_ * 2, longest);
        return true;
    }

private:
    static constexpr std::chrono::milliseconds longest{50};
    Clock::time_point deadline_;
    std::chrono::milliseconds next_{2};
};

// The data of every exclusion mark whose format is not in `present`.
std::expected<std::vector<ClipboardData>, Error> missing_exclusion_marks(const std::vector<UINT>& present) {
    std::vector<ClipboardData> marks;
    for (const wchar_t* name : exclusion_marks) {
        const UINT format = RegisterClipboardFormatW(name);
        if (format == 0) return fail_last_error("RegisterClipboardFormatW (clipboard exclusion mark)");
        if (std::find(present.begin(), present.end(), format) != present.end()) continue;
        auto data = ClipboardData::from_bytes(
            format, std::string_view(reinterpret_cast<const char*>(&exclusion_mark_value), sizeof(DWORD)));
        if (!data) return std::unexpected(data.error());
        marks.push_back(std::move(*data));
    }
    return marks;
}

// Registered formats are string atoms (0xC000 and up); everything below
// is a predefined id.
constexpr UINT first_registered_format = 0xc000;

std::string format_name(UINT format) {
    if (format >= first_registered_format) {
        wchar_t name[256];
        const int length = GetClipboardFormatNameW(format, name, static_cast<int>(std::size(name)));
        if (length > 0) return to_utf8(std::wstring_view(name, static_cast<std::size_t>(length)));
    }
    return "#" + std::to_string(format);
}

// "#" and digits name a predefined format (the system reads such a name as
// a number, so no registered format has one); anything else is registered.
std::expected<UINT, Error> format_id(const std::string& name) {
    const bool numeric = name.size() > 1 && name.front() == '#' &&
                         name.find_first_not_of("0123456789", 1) == std::string::npos;
    if (numeric) {
        UINT value = 0;
        for (std::size_t i = 1; i < name.size() && value < first_registered_format; ++i) {
            value = value * 10 + static_cast<UINT>(name[i] - '0');
        }
        const ClipboardDataKind kind = clipboard_data_kind(value);
        if (value == 0 || value >= first_registered_format || kind == ClipboardDataKind::bitmap ||
            kind == ClipboardDataKind::not_restorable) {
            return fail("clipboard format " + name + " cannot be restored from bytes");
        }
        return value;
    }
    if (name.empty()) return fail("clipboard format without a name");
    const UINT format = RegisterClipboardFormatW(to_wide(name).c_str());
    if (format == 0) return fail_last_error("RegisterClipboardFormatW '" + name + "'");
    return format;
}

bool valid_utf8_without_nul(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return false;
    if (text.empty()) return true;
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr,
                               0) > 0;
}

// The snapshot's data, each format made from its bytes, and then the
// exclusion marks it does not hold itself. Fails, before anything is
// handed over, for a format or bytes that cannot be restored.
std::expected<std::vector<ClipboardData>, Error> restorable_items(const ClipboardSnapshot& snapshot) {
    std::vector<ClipboardData> items;
    std::vector<UINT> formats;
    items.reserve(snapshot.formats.size() + std::size(exclusion_marks));
    for (const ClipboardFormat& format : snapshot.formats) {
        auto id = format_id(format.name);
        if (!id) return std::unexpected(id.error());
        auto data = ClipboardData::from_bytes(*id, format.bytes);
        if (!data) return std::unexpected(data.error());
        items.push_back(std::move(*data));
        formats.push_back(*id);
    }
    auto marks = missing_exclusion_marks(formats);
    if (!marks) return std::unexpected(marks.error());
    for (ClipboardData& mark : *marks) items.push_back(std::move(mark));
    return items;
}

// SetClipboardData for each item, on the clipboard this thread has open
// and has emptied. All are tried; the error names the first that failed.
Outcome put_on_open_clipboard(std::vector<ClipboardData>& items) {
    std::optional<Error> first_failure;
    std::size_t failures = 0;
    for (ClipboardData& item : items) {
        if (SetClipboardData(item.format(), item.handle()) != nullptr) {
            item.release();  // the system's now
            continue;
        }
        if (!first_failure) first_failure = fail_last_error("SetClipboardData " + format_name(item.format())).error();
        ++failures;
    }
    if (!first_failure) return {};
    return fail(std::to_string(failures) + " of " + std::to_string(items.size()) +
                " clipboard formats could not be set; first: " + first_failure->message);
}

}  // namespace

// The clipboard open on this thread until the scope ends.
class WinClipboard::OpenClipboardScope {
public:
    OpenClipboardScope() = default;
    OpenClipboardScope(OpenClipboardScope&& other) noexcept : open_(std::exchange(other.open_, false)) {}
    OpenClipboardScope& operator=(OpenClipboardScope&&) = delete;
    ~OpenClipboardScope() {
        if (open_) CloseClipboard();
    }

private:
    friend class WinClipboard;
    bool open_ = false;
};

WinClipboard::WinClipboard(std::chrono::milliseconds open_wait, std::chrono::milliseconds save_budget)
    : open_wait_(open_wait), save_budget_(save_budget) {
    auto owner = MessageSink::create([](UINT, WPARAM, LPARAM) { return std::optional<LRESULT>{}; });
    if (owner) {
        owner_ = std::move(*owner);
        owner_window_ = owner_->handle();
    } else {
        owner_error_ = owner.error();
    }
}

WinClipboard::~WinClipboard() { shut_down(); }

void WinClipboard::shut_down() {
    owner_window_ = nullptr;
    if (owner_) owner_error_ = Error{"the clipboard facility has been shut down"};
    owner_.reset();
}

std::expected<WinClipboard::OpenClipboardScope, Error> WinClipboard::open(Clock::time_point deadline) const {
    const HWND owner = owner_window_.load();
    if (owner == nullptr) return std::unexpected(owner_error_);
    // Refused most likely because a listener is reading the latest change.
    for (Backoff backoff(deadline);;) {
        if (OpenClipboard(owner)) {
            OpenClipboardScope scope;
            scope.open_ = true;
            return scope;
        }
        const DWORD error = GetLastError();
        if (!backoff.pause()) {
            return fail_code("OpenClipboard (another program kept the clipboard open for " +
                                 std::to_string(open_wait_.count()) + " ms)",
                             error);
        }
    }
}

std::expected<WinClipboard::OpenClipboardScope, Error> WinClipboard::open() const {
    return open(Clock::now() + open_wait_);
}

std::expected<std::string, Error> WinClipboard::get_text() {
    auto scope = open();
    if (!scope) return std::unexpected(scope.error());
    const HANDLE data = GetClipboardData(CF_UNICODETEXT);
    if (data == nullptr) return fail("the clipboard holds no text");
    const GlobalLockScope lock(data);
    const auto* units = static_cast<const wchar_t*>(lock.bytes());
    if (units == nullptr) return fail_last_error("GlobalLock (clipboard text)");
    // The text ends at its terminator or, when a program left that out, at
    // the end of the block.
    const std::size_t capacity = GlobalSize(data) / sizeof(wchar_t);
    return to_utf8(std::wstring_view(units, wcsnlen(units, capacity)));
}

Outcome WinClipboard::clear() {
    sequence_after_clear_ = 0;
    auto marks = missing_exclusion_marks({});
    if (!marks) return std::unexpected(marks.error());
    auto scope = open();
    if (!scope) return std::unexpected(scope.error());
    if (!EmptyClipboard()) return fail_last_error("EmptyClipboard");
    const Outcome marked = put_on_open_clipboard(*marks);
    // Taken while the clipboard is still ours: nobody can have changed it
    // since. Kept also when a mark failed, for the clipboard was emptied.
    sequence_after_clear_ = GetClipboardSequenceNumber();
    return marked;
}

Outcome WinClipboard::set_text(std::string_view text) {
    if (!valid_utf8_without_nul(text)) return fail("clipboard text must be UTF-8 without NUL characters");
    const std::wstring wide = to_wide(text);
    // c_str() brings the terminator the format requires.
    const std::string_view bytes(reinterpret_cast<const char*>(wide.c_str()), (wide.size() + 1) * sizeof(wchar_t));
    auto data = ClipboardData::from_bytes(CF_UNICODETEXT, bytes);
    if (!data) return std::unexpected(data.error());
    auto scope = open();
    if (!scope) return std::unexpected(scope.error());
    if (!EmptyClipboard()) return fail_last_error("EmptyClipboard");
    if (SetClipboardData(CF_UNICODETEXT, data->handle()) == nullptr) return fail_last_error("SetClipboardData");
    data->release();
    return {};
}

// CF_TEXT and CF_OEMTEXT are left out when CF_UNICODETEXT is there: the
// system makes both again from the Unicode text, in the code page of
// CF_LOCALE, which is saved. Usually they were made that way in the first
// place; reading them would make the system convert the text twice, and
// restoring them would turn converted copies, '?' for every character the
// code page lacks, into data of their own. Only a program that put
// different text in the ANSI formats loses that difference. CF_LOCALE
// itself is kept so that the text converts as it did for its owner.
//
// Pictures: the system makes CF_BITMAP, CF_DIB and CF_DIBV5 from one
// another, and CF_ENHMETAFILE and CF_METAFILEPICT from each other
// ("Clipboard Formats", section "Synthesized Clipboard Formats"); a
// program asking for one its owner did not put there gets the system's
// rendering. Nothing tells the two apart, so each DIB and metafile format
// offered is saved as it reads, and comes back as data of its own with
// those bytes; the ones that may be the system's are asked for last (see
// SaveTier). CF_BITMAP is left for the system to make again from the DIB,
// as the documentation recommends for copying bitmaps (a bitmap's colours
// belong to the display it was made for). Only when no DIB can be read is
// one made from the bitmap itself.
//
// The budget: GetClipboardData on a format its owner renders only when
// asked sends the owner WM_RENDERFORMAT and waits until it has answered,
// however long that takes, so the time can only be looked at between two
// formats. The text comes first and is always asked for (or, without
// text, the first format in the order); from then on a format is asked
// for only while the budget lasts, and the one being rendered when it runs
// out is kept, having been paid for.
std::expected<ClipboardSnapshot, Error> WinClipboard::save_all() {
    auto scope = open();
    if (!scope) return std::unexpected(scope.error());
    const Clock::time_point budget_end = Clock::now() + save_budget_;

    std::vector<UINT> formats;
    for (UINT format = 0;;) {
        SetLastError(ERROR_SUCCESS);
        format = EnumClipboardFormats(format);
        if (format == 0) break;
        formats.push_back(format);
    }
    if (GetLastError() != ERROR_SUCCESS) return fail_last_error("EnumClipboardFormats");
    std::vector<std::string> names;
    names.reserve(formats.size());
    for (const UINT format : formats) names.push_back(format >= first_registered_format ? format_name(format) : "");

    struct Saved {
        std::size_t position;
        ClipboardFormat format;
    };
    std::vector<Saved> saved;
    bool has_dib = false;
    const std::vector<SaveStep> order = clipboard_save_order(formats, names);
    for (const SaveStep& step : order) {
        // Without any text, the best there is counts as the text: a
        // clipboard holding only a picture keeps it.
        const bool first = &step == &order.front();
        if (!first && step.tier != SaveTier::text && Clock::now() >= budget_end) break;
        if (step.format == CF_BITMAP) {
            if (has_dib) continue;
            const auto bitmap = static_cast<HBITMAP>(GetClipboardData(CF_BITMAP));
            if (bitmap == nullptr) continue;
            if (auto dib = bitmap_as_dib(bitmap)) {
                saved.push_back({step.position, {format_name(CF_DIB), std::move(*dib), {}, 8}});
            }
            continue;
        }
        // A format its owner fails to render, or data that is not what its
        // format says, is left out rather than losing the rest.
        const HANDLE data = GetClipboardData(step.format);
        if (data == nullptr) continue;
        auto bytes = clipboard_data_bytes(step.format, data);
        if (!bytes) continue;
        has_dib = has_dib || step.format == CF_DIB || step.format == CF_DIBV5;
        saved.push_back({step.position, {format_name(step.format), std::move(*bytes), {}, 8}});
    }
    // Put back in the owner's order, which pasting programs read as its
    // order of preference.
    std::ranges::sort(saved, {}, &Saved::position);
    ClipboardSnapshot snapshot;
    snapshot.formats.reserve(saved.size());
    for (Saved& format : saved) snapshot.formats.push_back(std::move(format.format));
    return snapshot;
}

Outcome WinClipboard::restore_all(const ClipboardSnapshot& snapshot) {
    const Clock::time_point deadline = Clock::now() + open_wait_;
    for (Backoff backoff(deadline);;) {
        // Each attempt makes its data afresh: what a failed attempt handed
        // to the clipboard is the system's.
        auto items = restorable_items(snapshot);
        if (!items) return std::unexpected(items.error());  // trying again cannot help
        Outcome restored;
        {
            auto scope = open(deadline);
            if (!scope) return std::unexpected(scope.error());  // the time is up
            restored = EmptyClipboard() ? put_on_open_clipboard(*items) : fail_last_error("EmptyClipboard");
        }  // closed before the pause
        if (restored || !backoff.pause()) return restored;
    }
}

}  // namespace quorvel::win
