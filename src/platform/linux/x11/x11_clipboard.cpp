#include "platform/linux/x11/x11_clipboard.h"

#include "platform/linux/x11/x_selection_reader.h"
#include "platform/linux/x11/x_target_tier.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quorvel::gtk {
namespace {

// Where a main-thread answer meets the thread waiting for it. Both sides
// hold it, so an answer that comes after the wait gave up lands here and is
// dropped.
template <class T>
class Reply {
public:
    void give(T value) {
        std::lock_guard lock(mutex_);
        if (value_ || abandoned_) return;
        value_ = std::move(value);
        ready_.notify_all();
    }

    // The answer, or nothing once `timeout` has passed without one.
    std::optional<T> wait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, timeout, [&] { return value_.has_value(); })) {
            abandoned_ = true;
            return std::nullopt;
        }
        return std::move(value_);
    }

    bool abandoned() const {
        std::lock_guard lock(mutex_);
        return abandoned_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<T> value_;
    bool abandoned_ = false;
};

template <class T>
using ReplyPtr = std::shared_ptr<Reply<T>>;

// GTK callbacks carry the reply as a heap-held shared_ptr; each callback
// runs exactly once and takes it back.
template <class T>
gpointer to_user_data(ReplyPtr<T> reply) {
    return new ReplyPtr<T>(std::move(reply));
}

template <class T>
ReplyPtr<T> from_user_data(gpointer data) {
    std::unique_ptr<ReplyPtr<T>> holder(static_cast<ReplyPtr<T>*>(data));
    return std::move(*holder);
}

// Hands `start` to the main loop and waits for what it gives the reply. A
// task that reaches the loop after the wait gave up does nothing.
template <class T, class Start>
std::optional<T> ask(const X11Clipboard::Poster& post, std::chrono::milliseconds timeout, Start start) {
    auto reply = std::make_shared<Reply<T>>();
    post([reply, start = std::move(start)]() mutable {
        if (!reply->abandoned()) start(std::move(reply));
    });
    return reply->wait(timeout);
}

std::string no_answer(std::string_view what, std::chrono::milliseconds timeout) {
    return "clipboard: no answer to " + std::string(what) + " within " + std::to_string(timeout.count()) + " ms";
}

// Targets that describe the owner or the transfer, or ask the owner to act
// (DELETE would have it drop its data), rather than carry the data: never
// fetched, never served again. PIXMAP and the like name resources that die
// with their owner.
bool is_meta_target(std::string_view name) {
    static constexpr std::array<std::string_view, 24> meta = {
        "TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY",
        "LENGTH", "LIST_LENGTH", "CLIENT_WINDOW", "HOST_NAME", "IP_ADDRESS", "OWNER_OS", "PROCESS", "TASK", "USER",
        "NAME", "CLASS", "PIXMAP", "BITMAP", "DRAWABLE", "COLORMAP", "SPAN", "CHARACTER_POSITION",
    };
    return std::find(meta.begin(), meta.end(), name) != meta.end();
}

std::string atom_name(GdkAtom atom) {
    std::unique_ptr<gchar, decltype(&g_free)> name(gdk_atom_name(atom), &g_free);
    return name ? std::string(name.get()) : std::string();
}

// Bytes one item of each X property format takes in the buffers Xlib and GTK
// use (format 32 items are C longs).
std::optional<std::size_t> bytes_per_item(int item_bits) {
    switch (item_bits) {
        case 8: return 1;
        case 16: return sizeof(short);
        case 32: return sizeof(long);
        default: return std::nullopt;
    }
}

bool clipboard_has_owner(GtkClipboard* clipboard) {
    GdkDisplay* display = gtk_clipboard_get_display(clipboard);
    const Atom selection = gdk_x11_atom_to_xatom_for_display(display, gtk_clipboard_get_selection(clipboard));
    return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), selection) != None;
}

// GDK also knows windows of other programs it has dealt with (requestors),
// and X reuses their ids; only a window with a widget of ours behind it is
// really ours.
bool owned_by_this_process(GtkClipboard* clipboard) {
    GdkWindow* owner =
        gdk_selection_owner_get_for_display(gtk_clipboard_get_display(clipboard), gtk_clipboard_get_selection(clipboard));
    if (owner == nullptr) return false;
    gpointer widget = nullptr;
    gdk_window_get_user_data(owner, &widget);
    return widget != nullptr;
}

// ---- main-thread halves of the requests --------------------------------

using TextAnswer = std::optional<std::string>;                  // nullopt: no text
using TargetsAnswer = std::optional<std::vector<std::string>>;  // nullopt: refused
using FormatAnswer = std::optional<ClipboardFormat>;            // nullopt: refused

void request_converted_text(GtkClipboard* clipboard, ReplyPtr<TextAnswer> reply) {
    gtk_clipboard_request_text(
        clipboard,
        [](GtkClipboard*, const gchar* text, gpointer data) {
            from_user_data<TextAnswer>(data)->give(text != nullptr ? TextAnswer(text) : std::nullopt);
        },
        to_user_data(std::move(reply)));
}

// UTF8_STRING as the owner sent it: GTK's text conversion turns every CR LF
// into LF, and the page must get exactly what was selected. Owners that
// offer only older text targets go through GTK's conversion.
void request_text(GtkClipboard* clipboard, ReplyPtr<TextAnswer> reply) {
    gtk_clipboard_request_contents(
        clipboard, gdk_atom_intern_static_string("UTF8_STRING"),
        [](GtkClipboard* answering, GtkSelectionData* selection, gpointer data) {
            auto answer = from_user_data<TextAnswer>(data);
            const gint length = gtk_selection_data_get_length(selection);
            const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(selection));
            if (length >= 0 && bytes != nullptr && gtk_selection_data_get_format(selection) == 8) {
                std::string text(bytes, static_cast<std::size_t>(length));
                // Some owners count a terminating NUL; text ends there.
                if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
                if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
                    answer->give(std::move(text));
                    return;
                }
            }
            if (answer->abandoned()) return;
            request_converted_text(answering, std::move(answer));
        },
        to_user_data(std::move(reply)));
}

using TargetsDone = std::move_only_function<void(TargetsAnswer)>;

void request_targets(GtkClipboard* clipboard, TargetsDone done) {
    // Nobody to ask: an empty clipboard, not a failure.
    if (!clipboard_has_owner(clipboard)) {
        done(std::vector<std::string>{});
        return;
    }
    gtk_clipboard_request_contents(
        clipboard, gdk_atom_intern_static_string("TARGETS"),
        [](GtkClipboard*, GtkSelectionData* selection, gpointer data) {
            std::unique_ptr<TargetsDone> finish(static_cast<TargetsDone*>(data));
            GdkAtom* atoms = nullptr;
            gint count = 0;
            if (!gtk_selection_data_get_targets(selection, &atoms, &count)) {
                (*finish)(std::nullopt);
                return;
            }
            std::unique_ptr<GdkAtom, decltype(&g_free)> owned(atoms, &g_free);
            std::vector<std::string> names;
            for (gint i = 0; i < count; ++i) names.push_back(atom_name(atoms[i]));
            (*finish)(std::move(names));
        },
        new TargetsDone(std::move(done)));
}

void request_format(GtkClipboard* clipboard, const std::string& target, ReplyPtr<FormatAnswer> reply) {
    struct Pending {
        std::string target;
        ReplyPtr<FormatAnswer> reply;
    };
    gtk_clipboard_request_contents(
        clipboard, gdk_atom_intern(target.c_str(), FALSE),
        [](GtkClipboard*, GtkSelectionData* selection, gpointer data) {
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            const gint length = gtk_selection_data_get_length(selection);
            const int item_bits = gtk_selection_data_get_format(selection);
            const auto item_size = bytes_per_item(item_bits);
            if (length < 0 || !item_size) {
                pending->reply->give(std::nullopt);
                return;
            }
            // Whole items only: what could not be served again is not kept.
            const std::size_t size = static_cast<std::size_t>(length) / *item_size * *item_size;
            const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(selection));
            ClipboardFormat format;
            format.name = std::move(pending->target);
            format.bytes.assign(bytes != nullptr ? bytes : "", bytes != nullptr ? size : 0);
            format.type = atom_name(gtk_selection_data_get_data_type(selection));
            format.item_bits = item_bits;
            pending->reply->give(std::move(format));
        },
        new Pending{target, std::move(reply)});
}

// Runs `task` on the main loop once the current callback has returned.
void run_soon(std::move_only_function<void()> task) {
    using Task = std::move_only_function<void()>;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<Task*>(data))();
            return G_SOURCE_REMOVE;
        },
        new Task(std::move(task)), [](gpointer data) { delete static_cast<Task*>(data); });
}

// What the owner offers and, for each format, where its answer will come.
struct Asked {
    std::vector<std::string> targets;  // best first (TargetTier)
    std::vector<std::size_t> positions;  // of each in the owner's list
    std::vector<ReplyPtr<FormatAnswer>> formats;
};
using AskedAnswer = std::optional<Asked>;  // nullopt: TARGETS refused

// TARGETS, then, straight from its answer on the main loop, every format it
// names at once, best first (TargetTier): GTK gives each request a window of its own and the owner
// answers them in turn. The waiting thread is woken once for the list, not
// once per format.
void request_every_format(GtkClipboard* clipboard, ReplyPtr<AskedAnswer> reply) {
    request_targets(clipboard, [clipboard, reply = std::move(reply)](TargetsAnswer names) mutable {
        if (!names || reply->abandoned()) {
            reply->give(std::nullopt);
            return;
        }
        Asked asked;
        std::unordered_set<std::string> seen;
        for (std::size_t i = 0; i < names->size(); ++i) {
            std::string& target = (*names)[i];
            if (target.empty() || is_meta_target(target) || !seen.insert(target).second) continue;
            asked.targets.push_back(std::move(target));
            asked.positions.push_back(i);
            asked.formats.push_back(std::make_shared<Reply<FormatAnswer>>());
        }
        std::vector<std::size_t> order(asked.targets.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::ranges::stable_sort(order, {}, [&](std::size_t i) { return target_tier(asked.targets[i]); });
        Asked best_first;
        for (const std::size_t i : order) {
            best_first.targets.push_back(std::move(asked.targets[i]));
            best_first.positions.push_back(asked.positions[i]);
            best_first.formats.push_back(std::move(asked.formats[i]));
        }
        asked = std::move(best_first);
        // Asked once GTK is done with the TARGETS answer: a request made
        // inside its callback would find GTK's clipboard window still busy.
        run_soon([clipboard, targets = asked.targets, formats = asked.formats] {
            for (std::size_t i = 0; i < targets.size(); ++i) {
                if (!formats[i]->abandoned()) request_format(clipboard, targets[i], formats[i]);
            }
        });
        reply->give(std::move(asked));
    });
}

Outcome disown(GtkClipboard* clipboard) {
    // Through GTK, so that GTK also drops what it served for us.
    if (!gtk_selection_owner_set_for_display(gtk_clipboard_get_display(clipboard), nullptr,
                                             gtk_clipboard_get_selection(clipboard), GDK_CURRENT_TIME)) {
        return fail("clipboard: it still has an owner after clearing");
    }
    return {};
}

// What we serve, as GTK needs it. GTK holds it from a successful
// gtk_clipboard_set_with_data until it calls the clear function.
struct ServedText {
    std::string text;
};

struct ServedFormat {
    std::string name;
    std::string type;
    int item_bits = 8;
    std::string bytes;
};

struct ServedFormats {
    std::vector<ServedFormat> formats;  // indexed by the target's info
};

using ReleasedFlag = std::shared_ptr<std::atomic<bool>>;

}  // namespace

// What GTK serves for us since the last restore, kept so that the next save
// (the user reading again without copying anything in between) takes it from
// here instead of asking our own busy main loop for every format.
struct X11Clipboard::Served {
    std::mutex mutex;
    std::shared_ptr<const ServedFormats> formats;
    ReleasedFlag released;        // set once GTK has let go of them
    std::uint32_t owner_window = 0;  // GTK's window that owns the selection for them
};

namespace {

// The data travels to GTK as a heap-held shared_ptr so that we can tell,
// whatever path gtk_clipboard_set_with_data takes, whether GTK has let go.
template <class Content>
struct Holder {
    std::shared_ptr<Content> content;
    ReleasedFlag released;
};

template <class Content>
void release_holder(GtkClipboard*, gpointer data) {
    std::unique_ptr<Holder<Content>> holder(static_cast<Holder<Content>*>(data));
    *holder->released = true;
}

void serve_text(GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
    const auto& text = static_cast<Holder<ServedText>*>(data)->content->text;
    gtk_selection_data_set_text(selection, text.data(), static_cast<gint>(text.size()));
}

void serve_format(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
    const auto& formats = static_cast<Holder<ServedFormats>*>(data)->content->formats;
    if (info >= formats.size()) return;  // not ours: GTK reports a refusal
    const ServedFormat& format = formats[info];
    gtk_selection_data_set(selection, gdk_atom_intern(format.type.c_str(), FALSE), format.item_bits,
                           reinterpret_cast<const guchar*>(format.bytes.data()),
                           static_cast<gint>(format.bytes.size()));
}

// Gives the flag GTK sets once it has let go of `content`.
template <class Content>
std::expected<ReleasedFlag, Error> own_clipboard(GtkClipboard* clipboard, const GtkTargetEntry* targets, guint count,
                                                 GtkClipboardGetFunc serve, std::shared_ptr<Content> content) {
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto* holder = new Holder<Content>{std::move(content), released};
    if (!gtk_clipboard_set_with_data(clipboard, targets, count, serve, &release_holder<Content>, holder)) {
        if (!*released) delete holder;
        return fail("clipboard: could not become its owner");
    }
    // Lets a clipboard manager keep it once we quit.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    return released;
}

Outcome own_text(GtkClipboard* clipboard, std::string text) {
    using TargetList = std::unique_ptr<GtkTargetList, decltype(&gtk_target_list_unref)>;
    TargetList list(gtk_target_list_new(nullptr, 0), &gtk_target_list_unref);
    gtk_target_list_add_text_targets(list.get(), 0);
    gint count = 0;
    GtkTargetEntry* table = gtk_target_table_new_from_list(list.get(), &count);
    auto free_table = [count](GtkTargetEntry* entries) { gtk_target_table_free(entries, count); };
    std::unique_ptr<GtkTargetEntry, decltype(free_table)> owned_table(table, free_table);
    auto owned = own_clipboard(clipboard, table, static_cast<guint>(count), &serve_text,
                               std::make_shared<ServedText>(ServedText{std::move(text)}));
    if (!owned) return std::unexpected(std::move(owned.error()));
    return {};
}

Outcome own_formats(GtkClipboard* clipboard, std::shared_ptr<ServedFormats> content, X11Clipboard::Served& served) {
    std::vector<GtkTargetEntry> targets;
    targets.reserve(content->formats.size());
    for (std::size_t i = 0; i < content->formats.size(); ++i) {
        targets.push_back({const_cast<gchar*>(content->formats[i].name.c_str()), 0, static_cast<guint>(i)});
    }
    auto released =
        own_clipboard(clipboard, targets.data(), static_cast<guint>(targets.size()), &serve_format, content);
    if (!released) return std::unexpected(std::move(released.error()));
    std::lock_guard lock(served.mutex);
    served.formats = std::move(content);
    served.released = std::move(*released);
    served.owner_window = 0;  // until remember_owner_window
    return {};
}

// Asking X who owns the selection takes a round trip, so a caller with
// something more urgent to do (calling the page) does that first.
void remember_owner_window(GtkClipboard* clipboard, X11Clipboard::Served& served) {
    GdkWindow* owner =
        gdk_selection_owner_get_for_display(gtk_clipboard_get_display(clipboard), gtk_clipboard_get_selection(clipboard));
    // Another program may have taken the selection meanwhile: only a window
    // of ours (one with a widget behind it) is noted.
    gpointer widget = nullptr;
    if (owner != nullptr) gdk_window_get_user_data(owner, &widget);
    const std::uint32_t window = widget != nullptr ? static_cast<std::uint32_t>(gdk_x11_window_get_xid(owner)) : 0;
    std::lock_guard lock(served.mutex);
    served.owner_window = window;
}

// The snapshot as we can serve it: meta-targets and repeated names dropped,
// each item size checked before GTK sees it.
std::expected<std::shared_ptr<ServedFormats>, Error> served_formats(const ClipboardSnapshot& snapshot) {
    auto served = std::make_shared<ServedFormats>();
    std::unordered_set<std::string> seen;
    for (const ClipboardFormat& format : snapshot.formats) {
        if (format.name.empty() || is_meta_target(format.name) || !seen.insert(format.name).second) continue;
        const auto item_size = bytes_per_item(format.item_bits);
        if (!item_size) {
            return fail("clipboard: " + format.name + " has items of " + std::to_string(format.item_bits) + " bits");
        }
        if (format.bytes.size() % *item_size != 0 || format.bytes.size() > static_cast<std::size_t>(INT_MAX)) {
            return fail("clipboard: " + format.name + " is not a whole number of items");
        }
        served->formats.push_back({format.name, format.type.empty() ? format.name : format.type, format.item_bits,
                                   format.bytes});
    }
    return served;
}

}  // namespace

X11Clipboard::X11Clipboard(Poster post, std::chrono::milliseconds request_timeout, X11Selection selection,
                           std::chrono::milliseconds save_budget)
    : post_(std::move(post)), timeout_(request_timeout), save_budget_(save_budget),
      main_thread_(std::this_thread::get_id()),
      served_(std::make_shared<Served>()) {
    GdkDisplay* display = gdk_display_get_default();
    if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
        clipboard_ = gtk_clipboard_get_for_display(
            display, selection == X11Selection::primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD);
        // Without it every call goes through GTK, only slower.
        auto reader = XSelectionReader::open(gdk_display_get_name(display),
                                             selection == X11Selection::primary ? "PRIMARY" : "CLIPBOARD");
        if (reader) reader_ = std::move(*reader);
    }
}

Outcome X11Clipboard::usable_here() const {
    // Waiting here would hold up the very loop that has to answer.
    if (std::this_thread::get_id() == main_thread_ || g_main_context_is_owner(g_main_context_default())) {
        return fail("clipboard: called on the GTK main thread");
    }
    if (clipboard_ == nullptr) return fail("clipboard: no X11 display");
    if (!post_) return fail("clipboard: no way to reach the GTK main thread");
    return {};
}

std::expected<std::string, Error> X11Clipboard::get_text() {
    if (auto usable = usable_here(); !usable) return std::unexpected(usable.error());
    if (!reader_ || !reader_->connected()) {
        auto answer = ask<TextAnswer>(post_, timeout_, [clipboard = clipboard_](ReplyPtr<TextAnswer> reply) {
            request_text(clipboard, std::move(reply));
        });
        if (!answer) return fail(no_answer("the text request", timeout_));
        if (!*answer) return fail("clipboard: no text");
        return std::move(**answer);
    }
    auto text = reader_->utf8_text(std::chrono::steady_clock::now() + timeout_);
    if (text) {
        // Some owners count a terminating NUL; text ends there.
        if (const auto nul = text->find('\0'); nul != std::string::npos) text->resize(nul);
        if (g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr)) return std::move(*text);
    } else if (text.error().miss == SelectionMiss::no_owner) {
        return fail("clipboard: no text");
    } else if (text.error().miss == SelectionMiss::no_answer) {
        return fail(no_answer("the text request", timeout_));
    }
    // Text only in older targets (STRING, COMPOUND_TEXT): GTK converts it.
    return converted_text();
}

std::expected<std::string, Error> X11Clipboard::converted_text() {
    auto answer = ask<TextAnswer>(post_, timeout_, [clipboard = clipboard_](ReplyPtr<TextAnswer> reply) {
        request_converted_text(clipboard, std::move(reply));
    });
    if (!answer) return fail(no_answer("the text request", timeout_));
    if (!*answer) return fail("clipboard: no text");
    return std::move(**answer);
}

Outcome X11Clipboard::clear() {
    if (auto usable = usable_here(); !usable) return usable;
    // Whoever owned it is told; GTK, when it was us, then drops what it served.
    if (reader_ && reader_->connected()) return reader_->disown();
    auto answer = ask<Outcome>(post_, timeout_,
                               [clipboard = clipboard_](ReplyPtr<Outcome> reply) { reply->give(disown(clipboard)); });
    if (!answer) return fail(no_answer("clearing", timeout_));
    return *answer;
}

Outcome X11Clipboard::set_text(std::string_view text) {
    if (auto usable = usable_here(); !usable) return usable;
    if (text.size() > static_cast<std::size_t>(INT_MAX) ||
        !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        return fail("clipboard: the text is not UTF-8");
    }
    auto answer = ask<Outcome>(post_, timeout_,
                               [clipboard = clipboard_, text = std::string(text)](ReplyPtr<Outcome> reply) mutable {
                                   reply->give(own_text(clipboard, std::move(text)));
                               });
    if (!answer) return fail(no_answer("setting the text", timeout_));
    return *answer;
}

std::expected<ClipboardSnapshot, Error> X11Clipboard::save_all() {
    if (auto usable = usable_here(); !usable) return std::unexpected(usable.error());
    if (!reader_ || !reader_->connected()) return save_all_through_gtk();
    if (auto ours = still_served()) return std::move(*ours);
    auto formats = reader_->formats(std::chrono::steady_clock::now() + timeout_, save_budget_,
                                    [](std::string_view target) { return !is_meta_target(target); });
    if (formats) return ClipboardSnapshot{std::move(*formats)};
    if (formats.error().miss == SelectionMiss::no_answer) {
        return fail("clipboard: " + formats.error().message + " within " + std::to_string(timeout_.count()) + " ms");
    }
    return fail("clipboard: " + formats.error().message);
}

std::optional<ClipboardSnapshot> X11Clipboard::still_served() {
    std::shared_ptr<const ServedFormats> formats;
    ReleasedFlag released;
    std::uint32_t owner_window = 0;
    {
        std::lock_guard lock(served_->mutex);
        formats = served_->formats;
        released = served_->released;
        owner_window = served_->owner_window;
    }
    if (!formats || released->load()) return std::nullopt;
    // X has the last word: GTK may not have heard yet that it lost the selection.
    const auto owner = reader_->owner();
    if (!owner || *owner != owner_window || released->load()) return std::nullopt;
    ClipboardSnapshot snapshot;
    for (const ServedFormat& format : formats->formats) {
        snapshot.formats.push_back({format.name, format.bytes, format.type, format.item_bits});
    }
    return snapshot;
}

std::expected<ClipboardSnapshot, Error> X11Clipboard::save_all_through_gtk() {
    auto asked = ask<AskedAnswer>(post_, timeout_, [clipboard = clipboard_](ReplyPtr<AskedAnswer> reply) {
        request_every_format(clipboard, std::move(reply));
    });
    if (!asked) return fail(no_answer("TARGETS", timeout_));
    if (!*asked) return fail("clipboard: the owner refused TARGETS");

    // One bound covers every format; all but the text must come within the
    // budget, counted from here.
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = now + timeout_;
    const auto budget_end = std::min(deadline, now + save_budget_);
    const std::vector<std::string>& targets = (*asked)->targets;
    const std::vector<ReplyPtr<FormatAnswer>>& replies = (*asked)->formats;
    std::vector<std::pair<std::size_t, ClipboardFormat>> saved;
    std::optional<std::string> first_unanswered;
    // Waited for as long as any request, as over our own connection: the
    // text or, without text, the formatted text and the rest or, with
    // nothing but pictures, the first of them.
    const TargetTier first_tier = targets.empty() ? TargetTier::text : target_tier(targets.front());
    const auto waited_for = [&](std::size_t i) {
        const TargetTier tier = target_tier(targets[i]);
        if (first_tier == TargetTier::text) return tier == TargetTier::text;
        if (first_tier == TargetTier::picture) return i == 0;
        return tier != TargetTier::picture;
    };
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const auto until = waited_for(i) ? deadline : budget_end;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        auto format = replies[i]->wait(std::max(left, std::chrono::milliseconds(0)));
        if (!format) {
            // Given up: an answer that comes later is dropped.
            if (!first_unanswered) first_unanswered = targets[i];
            continue;
        }
        if (*format) saved.emplace_back((*asked)->positions[i], std::move(**format));
    }
    if (saved.empty() && first_unanswered) return fail(no_answer(*first_unanswered, timeout_));
    std::ranges::sort(saved, {}, &std::pair<std::size_t, ClipboardFormat>::first);
    ClipboardSnapshot snapshot;
    for (auto& [position, format] : saved) snapshot.formats.push_back(std::move(format));
    return snapshot;
}

Outcome X11Clipboard::restore_all(const ClipboardSnapshot& snapshot) {
    if (auto usable = usable_here(); !usable) return usable;
    auto served = served_formats(snapshot);
    if (!served) return std::unexpected(std::move(served.error()));
    if ((*served)->formats.empty()) return {};
    auto answer = ask<Outcome>(post_, timeout_,
                               [clipboard = clipboard_, content = std::move(*served),
                                record = served_](ReplyPtr<Outcome> reply) mutable {
                                   Outcome owned = own_formats(clipboard, std::move(content), *record);
                                   if (owned) remember_owner_window(clipboard, *record);
                                   reply->give(std::move(owned));
                               });
    if (!answer) return fail(no_answer("restoring", timeout_));
    return *answer;
}

void X11Clipboard::restore_all_then(const ClipboardSnapshot& snapshot, std::move_only_function<void()> then) {
    auto served = served_formats(snapshot);
    if (!usable_here() || !served || (*served)->formats.empty()) {
        then();
        return;
    }
    post_([clipboard = clipboard_, content = std::move(*served), record = served_, then = std::move(then)]() mutable {
        const Outcome owned = own_formats(clipboard, std::move(content), *record);
        then();
        if (owned) remember_owner_window(clipboard, *record);
    });
}

Outcome X11Clipboard::offer_to_clipboard_manager() {
    if (std::this_thread::get_id() != main_thread_) return fail("clipboard: the hand-off belongs to the main thread");
    if (clipboard_ == nullptr) return fail("clipboard: no X11 display");
    // Only what this process owns is ours to hand over; marking anything else
    // storable would have the manager copy another program's clipboard.
    if (!owned_by_this_process(clipboard_)) return {};
    gtk_clipboard_set_can_store(clipboard_, nullptr, 0);
    gtk_clipboard_store(clipboard_);
    return {};
}

}  // namespace quorvel::gtk
