// The X11 clipboard against other X clients: owners that answer, refuse or
// hang, a reader that checks what we serve, and a clipboard manager.

// gtest first: Xlib defines macros (None, Bool) that clash with its names.
#include <gtest/gtest.h>

#include "support/clipboard_peers.h"
#include "support/private_xvfb.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/gtk/main_thread_queue.h"
#include "platform/linux/x11/x11_clipboard.h"
#include "reading/clipboard_save_budget.h"

namespace quorvel::gtk {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::disown_selection;
using quorvel::testing::FakeClipboardManager;
using quorvel::testing::long_items;
using quorvel::testing::OfferedTarget;
using quorvel::testing::read_selection;
using quorvel::testing::read_targets;
using quorvel::testing::selection_has_owner;
using quorvel::testing::SelectionData;
using quorvel::testing::SelectionOwner;
using quorvel::testing::short_items;
using quorvel::testing::SilentOwner;

// The display GTK runs on: the one another suite of this binary started GTK
// on, or else a private Xvfb of our own.
const std::string& gtk_display() {
    static quorvel::testing::PrivateXvfb server;
    static const std::string name = []() -> std::string {
        if (gdk_display_get_default() == nullptr) {
            XInitThreads();
            if (!server.start(320, 240)) return {};
            setenv("DISPLAY", server.name().c_str(), 1);
            gdk_set_allowed_backends("x11");
            if (!gtk_init_check(nullptr, nullptr)) return {};
        }
        GdkDisplay* display = gdk_display_get_default();
        return display != nullptr && GDK_IS_X11_DISPLAY(display) ? gdk_display_get_name(display) : "";
    }();
    return name;
}

// Runs `work` on a thread of its own, as the reading actions do, while this
// thread runs the GTK main loop that has to answer it.
template <class Work>
auto off_main_thread(Work work) -> decltype(work()) {
    std::optional<decltype(work())> result;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result.emplace(work());
        done = true;
        g_main_context_wakeup(nullptr);
    });
    while (!done) g_main_context_iteration(nullptr, TRUE);
    worker.join();
    return std::move(*result);
}

template <class Done>
bool wait_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

// About 2 MB: well past one request, so it travels with INCR both ways.
std::string big_png() { return std::string("\x89PNG\r\n\x1a\n", 8) + random_bytes(2 * 1024 * 1024, 7); }

const std::string greeting = "Grüße — copied ✓";

// What a browser or an image editor might put on the clipboard: text in
// several targets, items of 16 and 32 bits, and a large picture.
std::vector<OfferedTarget> rich_clipboard() {
    return {
        {"UTF8_STRING", {"UTF8_STRING", 8, greeting}},
        {"STRING", {"STRING", 8, "Gr\xFC\xDF" "e"}},
        {"text/plain;charset=utf-8", {"text/plain;charset=utf-8", 8, greeting}},
        {"text/html", {"text/html", 8, "<b>Grüße</b>"}},
        {"application/x-quorvel-points", {"INTEGER", 32, long_items({1, 70000, 2147483647})}},
        {"application/x-quorvel-pairs", {"CARDINAL", 16, short_items({1, 513, 32767})}},
        {"image/png", {"image/png", 8, big_png()}},
    };
}

bool is_listed(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

Outcome as_outcome(const std::expected<std::string, Error>& result) {
    if (result) return {};
    return std::unexpected(result.error());
}

Outcome as_outcome(const std::expected<ClipboardSnapshot, Error>& result) {
    if (result) return {};
    return std::unexpected(result.error());
}

class X11ClipboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        display_ = gtk_display();
        ASSERT_FALSE(display_.empty()) << "no X11 display for GTK";
        // Each test starts with nobody owning the clipboard.
        disown_selection(display_, "CLIPBOARD");
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        make_clipboard(5s);
    }

    // Unless a test is about the budget, saving may take the whole bound:
    // what is saved then never depends on the machine's speed.
    void make_clipboard(std::chrono::milliseconds request_timeout,
                        std::optional<std::chrono::milliseconds> save_budget = std::nullopt) {
        clipboard_.reset();
        clipboard_ = std::make_unique<X11Clipboard>([this](X11Clipboard::Task task) { queue_.post(std::move(task)); },
                                                    request_timeout, X11Selection::clipboard,
                                                    save_budget.value_or(request_timeout));
        // GTK sets up its selection machinery the first time it serves; under
        // the sanitizers that alone can outlast a short bound, so it happens
        // here rather than inside the request a test measures. Each test
        // still starts with nobody owning the clipboard.
        (void)off_main_thread([this] { return clipboard_->set_text("warming up"); });
        (void)off_main_thread([this] { return clipboard_->clear(); });
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    std::string display_;
    MainThreadQueue queue_;
    std::unique_ptr<X11Clipboard> clipboard_;
};

TEST_F(X11ClipboardTest, EverySavedTargetComesBackByteIdenticalAfterClearAndSetText) {
    const std::vector<OfferedTarget> offered = rich_clipboard();
    SelectionOwner owner(display_, "CLIPBOARD", offered,
                         {.advertised_only = {"TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE", "INSERT_SELECTION"}});
    ASSERT_TRUE(owner.owns());

    const auto snapshot = off_main_thread([&] { return clipboard_->save_all(); });
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    ASSERT_EQ(snapshot->formats.size(), offered.size());
    for (std::size_t i = 0; i < offered.size(); ++i) {
        SCOPED_TRACE(offered[i].name);
        const ClipboardFormat& saved = snapshot->formats[i];
        EXPECT_EQ(saved.name, offered[i].name);
        EXPECT_EQ(saved.type, offered[i].data.type);
        EXPECT_EQ(saved.item_bits, offered[i].data.format);
        EXPECT_TRUE(saved.bytes == offered[i].data.bytes) << saved.bytes.size() << " bytes saved";
    }
    // Listed meta-targets are never asked for (DELETE would have the owner
    // throw its data away), except MULTIPLE, to ask for several at once (an
    // owner that refuses it is asked for each, and it is not tried again):
    // the text, then the formatted text, the rest, the picture last.
    EXPECT_EQ(owner.requested(),
              (std::vector<std::string>{"TARGETS", "MULTIPLE", "UTF8_STRING", "STRING", "text/plain;charset=utf-8",
                                        "text/html", "application/x-quorvel-points", "application/x-quorvel-pairs",
                                        "image/png"}));

    ASSERT_TRUE(off_main_thread([&] { return clipboard_->clear(); }));
    EXPECT_FALSE(selection_has_owner(display_, "CLIPBOARD"));
    EXPECT_TRUE(wait_until([&] { return owner.lost(); }));

    ASSERT_TRUE(off_main_thread([&] { return clipboard_->set_text("x"); }));
    const auto copied = off_main_thread([&] { return clipboard_->get_text(); });
    ASSERT_TRUE(copied) << copied.error().message;
    EXPECT_EQ(*copied, "x");

    ASSERT_TRUE(off_main_thread([&] { return clipboard_->restore_all(*snapshot); }));

    // A third program sees exactly the saved targets, besides the ones that
    // describe the selection itself.
    const auto listed = off_main_thread([&] { return read_targets(display_, "CLIPBOARD"); });
    ASSERT_TRUE(listed) << listed.error();
    for (const std::string& name : *listed) {
        const bool saved = std::any_of(offered.begin(), offered.end(), [&](const auto& t) { return t.name == name; });
        EXPECT_TRUE(saved || name == "TARGETS" || name == "TIMESTAMP" || name == "MULTIPLE" || name == "SAVE_TARGETS")
            << name;
    }
    for (const OfferedTarget& target : offered) {
        SCOPED_TRACE(target.name);
        EXPECT_TRUE(is_listed(*listed, target.name));
        const auto read = off_main_thread([&] { return read_selection(display_, "CLIPBOARD", target.name); });
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->type, target.data.type);
        EXPECT_EQ(read->format, target.data.format);
        EXPECT_TRUE(read->bytes == target.data.bytes) << read->bytes.size() << " bytes read";
    }
    const auto text = off_main_thread([&] { return clipboard_->get_text(); });
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, greeting);

    // Served until another program takes the clipboard.
    SelectionOwner later(display_, "CLIPBOARD", {{"UTF8_STRING", {"UTF8_STRING", 8, "later"}}});
    ASSERT_TRUE(later.owns());
    const auto taken = off_main_thread([&] { return clipboard_->get_text(); });
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_EQ(*taken, "later");
}

// An owner that lists MULTIPLE and never answers it is asked for each
// format once a quarter of the bound has gone by.
TEST_F(X11ClipboardTest, AnOwnerThatNeverAnswersMultipleIsAskedForEachFormat) {
    make_clipboard(4s);
    SelectionOwner owner(display_, "CLIPBOARD",
                         {{"text/plain", {"text/plain", 8, "a"}},
                          {"UTF8_STRING", {"UTF8_STRING", 8, "a"}},
                          {"text/html", {"text/html", 8, "<i>b</i>"}}},
                         {.advertised_only = {"MULTIPLE"}, .ignore = "MULTIPLE"});
    ASSERT_TRUE(owner.owns());
    const auto snapshot = off_main_thread([&] { return clipboard_->save_all(); });
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    ASSERT_EQ(snapshot->formats.size(), 3u);
    EXPECT_EQ(snapshot->formats[0].bytes, "a");
    EXPECT_EQ(snapshot->formats[1].bytes, "a");
    EXPECT_EQ(snapshot->formats[2].bytes, "<i>b</i>");
    EXPECT_EQ(owner.requested(),
              (std::vector<std::string>{"TARGETS", "MULTIPLE", "text/plain", "UTF8_STRING", "text/html"}));
}

// GTK answers MULTIPLE: every format in one request, the large one in INCR
// pieces within it.
TEST_F(X11ClipboardTest, WhatAnotherGtkProgramServesIsSavedByteIdentical) {
    ClipboardSnapshot offered;
    for (const OfferedTarget& target : rich_clipboard()) {
        offered.formats.push_back({target.name, target.data.bytes, target.data.type, target.data.format});
    }
    // Another instance knows nothing of what the first one serves, so it
    // asks over X, as another program would.
    X11Clipboard serving([this](X11Clipboard::Task task) { queue_.post(std::move(task)); }, 5s);
    ASSERT_TRUE(off_main_thread([&] { return serving.restore_all(offered); }));
    const auto snapshot = off_main_thread([&] { return clipboard_->save_all(); });
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    EXPECT_EQ(snapshot->formats, offered.formats);
}

TEST_F(X11ClipboardTest, WithNobodyOwningTheClipboardTheSnapshotIsEmptyAndRestoringItChangesNothing) {
    ASSERT_FALSE(selection_has_owner(display_, "CLIPBOARD"));
    const auto snapshot = off_main_thread([&] { return clipboard_->save_all(); });
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    EXPECT_TRUE(snapshot->formats.empty());
    EXPECT_TRUE(off_main_thread([&] { return clipboard_->restore_all(*snapshot); }));
    EXPECT_FALSE(selection_has_owner(display_, "CLIPBOARD"));
}

TEST_F(X11ClipboardTest, GetTextConvertsWhicheverTextTheOwnerOffersAndFailsWithoutText) {
    struct Case {
        const char* name;
        std::vector<OfferedTarget> offered;  // empty: nobody owns the clipboard
        SelectionOwner::Behaviour behaviour;
        std::optional<std::string> text;     // nullopt: get_text fails
    };
    const std::vector<Case> cases = {
        {"UTF8_STRING", {{"UTF8_STRING", {"UTF8_STRING", 8, greeting}}}, {}, greeting},
        {"Latin-1 STRING only", {{"STRING", {"STRING", 8, "Gr\xFC\xDF" "e"}}}, {}, "Grüße"},
        {"nobody owns the clipboard", {}, {}, std::nullopt},
        {"only a picture", {{"image/png", {"image/png", 8, "\x89PNG"}}}, {}, std::nullopt},
        {"the text target is refused", {{"UTF8_STRING", {"UTF8_STRING", 8, "hidden"}}}, {.refuse = "UTF8_STRING"},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<SelectionOwner> owner;
        if (!c.offered.empty()) {
            owner.emplace(display_, "CLIPBOARD", c.offered, c.behaviour);
            ASSERT_TRUE(owner->owns());
        }
        const auto text = off_main_thread([&] { return clipboard_->get_text(); });
        if (c.text) {
            ASSERT_TRUE(text) << text.error().message;
            EXPECT_EQ(*text, *c.text);
        } else {
            EXPECT_FALSE(text);
        }
    }
}

// Counts timer ticks that come while a worker waits on the clipboard.
struct LoopProbe {
    std::atomic<bool> waiting{false};
    int ticks_while_waiting = 0;

    static gboolean tick(gpointer self) {
        auto* probe = static_cast<LoopProbe*>(self);
        if (probe->waiting) ++probe->ticks_while_waiting;
        return G_SOURCE_CONTINUE;
    }
};

TEST_F(X11ClipboardTest, AnOwnerThatNeverAnswersFailsTheCallWithinTheBoundWhileTheLoopRuns) {
    make_clipboard(300ms);
    SilentOwner silent(display_, "CLIPBOARD");
    ASSERT_TRUE(silent.owns());
    struct Case {
        const char* name;
        std::function<Outcome(X11Clipboard&)> call;
    };
    const std::vector<Case> cases = {
        {"get_text", [](X11Clipboard& c) { return as_outcome(c.get_text()); }},
        {"save_all", [](X11Clipboard& c) { return as_outcome(c.save_all()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopProbe probe;
        const guint timer = g_timeout_add(10, &LoopProbe::tick, &probe);
        const auto started = std::chrono::steady_clock::now();
        const Outcome result = off_main_thread([&] {
            probe.waiting = true;
            Outcome outcome = c.call(*clipboard_);
            probe.waiting = false;
            return outcome;
        });
        const auto took = std::chrono::steady_clock::now() - started;
        g_source_remove(timer);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().message.find("no answer"), std::string::npos) << result.error().message;
        EXPECT_GT(probe.ticks_while_waiting, 0) << "the main loop stood still while the worker waited";
        // GTK on its own gives up on a silent owner only after 30 s.
        EXPECT_LT(took, 10s);
    }
}

TEST_F(X11ClipboardTest, AnAnswerThatComesTooLateIsDroppedAndTheNextCallGetsItsOwn) {
    make_clipboard(300ms);
    SelectionOwner slow(display_, "CLIPBOARD", {{"UTF8_STRING", {"UTF8_STRING", 8, "late"}}},
                        {.first_answer_delay = 1s});
    ASSERT_TRUE(slow.owns());
    EXPECT_FALSE(off_main_thread([&] { return clipboard_->get_text(); }));
    // The late answer reaches GTK ahead of the next request.
    ASSERT_TRUE(wait_until([&] { return slow.answered() >= 1; }));
    const auto text = off_main_thread([&] { return clipboard_->get_text(); });
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, "late");
}

TEST_F(X11ClipboardTest, RestoreThenRunsOnTheMainLoopOnceTheSavedFormatsAreServedAgain) {
    const std::vector<OfferedTarget> offered = {{"text/plain", {"text/plain", 8, "saved"}}};
    ClipboardSnapshot saved;
    {
        SelectionOwner owner(display_, "CLIPBOARD", offered);
        ASSERT_TRUE(owner.owns());
        auto snapshot = off_main_thread([&] { return clipboard_->save_all(); });
        ASSERT_TRUE(snapshot) << snapshot.error().message;
        saved = std::move(*snapshot);
    }
    ClipboardSnapshot unservable;
    unservable.formats.push_back({"text/plain", "abc", "", 7});
    struct Case {
        const char* name;
        const ClipboardSnapshot* snapshot;
        bool on_main_thread;  // where `then` runs
        bool owned_then;      // whether the clipboard has an owner when it does
    };
    const std::vector<Case> cases = {
        {"the saved formats", &saved, true, true},
        {"formats X cannot carry: nothing restored, then at once", &unservable, false, false},
    };
    const auto main_thread = std::this_thread::get_id();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(off_main_thread([&] { return clipboard_->clear(); }));
        std::atomic<int> runs{0};
        std::atomic<bool> on_main{false};
        std::atomic<bool> owned{false};
        off_main_thread([&] {
            clipboard_->restore_all_then(*c.snapshot, [&] {
                on_main = std::this_thread::get_id() == main_thread;
                owned = selection_has_owner(display_, "CLIPBOARD");
                ++runs;
            });
            return true;
        });
        ASSERT_TRUE(wait_until([&] { return runs.load() > 0; }));
        EXPECT_EQ(runs.load(), 1);
        EXPECT_EQ(on_main.load(), c.on_main_thread);
        EXPECT_EQ(owned.load(), c.owned_then);
    }
    const auto text = off_main_thread([&] { return clipboard_->get_text(); });
    EXPECT_FALSE(text) << "the last case restored nothing";
}

TEST_F(X11ClipboardTest, SaveAllSkipsRefusedTargetsAndGivesUpWhatIsUnansweredWithinTheBound) {
    make_clipboard(300ms);
    const std::vector<OfferedTarget> offered = {
        {"text/plain", {"text/plain", 8, "a"}},
        {"UTF8_STRING", {"UTF8_STRING", 8, "a"}},
        {"text/html", {"text/html", 8, "<i>b</i>"}},
        {"application/x-quorvel-note", {"application/x-quorvel-note", 8, "c"}},
    };
    struct Case {
        const char* name;
        SelectionOwner::Behaviour behaviour;
        std::optional<std::vector<std::string>> kept;  // nullopt: save_all fails
        std::vector<std::string> asked;
    };
    const std::vector<std::string> all = {"text/plain", "UTF8_STRING", "text/html", "application/x-quorvel-note"};
    const std::vector<std::string> all_asked = {"TARGETS", "text/plain", "UTF8_STRING", "text/html",
                                                "application/x-quorvel-note"};
    const std::vector<Case> cases = {
        {"a refused target is left out",
         {.refuse = "text/html"},
         std::vector<std::string>{"text/plain", "UTF8_STRING", "application/x-quorvel-note"},
         all_asked},
        // The text first, then the formatted text, then the rest; once one
        // has taken the rest of the bound, nothing more is asked for.
        {"what follows a stuck target is given up",
         {.hang_on = "text/html"},
         std::vector<std::string>{"text/plain", "UTF8_STRING"},
         {"TARGETS", "text/plain", "UTF8_STRING", "text/html"}},
        // The text's targets are asked for at once.
        {"stuck on the text",
         {.hang_on = "text/plain"},
         std::nullopt,
         {"TARGETS", "text/plain", "UTF8_STRING"}},
        {"stuck on TARGETS", {.hang_on = "TARGETS"}, std::nullopt, {"TARGETS"}},
        {"TARGETS names an atom that does not exist", {.lists_unknown_atom = true}, all, all_asked},
        // It lists MULTIPLE and says it is done, having put nothing anywhere:
        // asked for each format instead, the clipboard is saved whole, and
        // MULTIPLE is not tried again.
        {"an empty answer to MULTIPLE",
         {.advertised_only = {"MULTIPLE"}, .hollow_multiple = true},
         all,
         {"TARGETS", "MULTIPLE", "text/plain", "UTF8_STRING", "text/html", "application/x-quorvel-note"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SelectionOwner owner(display_, "CLIPBOARD", offered, c.behaviour);
        ASSERT_TRUE(owner.owns());
        const auto snapshot = off_main_thread([&] { return clipboard_->save_all(); });
        if (!c.kept) {
            EXPECT_FALSE(snapshot);
        } else {
            ASSERT_TRUE(snapshot) << snapshot.error().message;
            std::vector<std::string> names;
            for (const ClipboardFormat& format : snapshot->formats) names.push_back(format.name);
            EXPECT_EQ(names, *c.kept);
        }
        // The owner writes a request down as it reads it, maybe after the bound.
        wait_until([&] { return owner.requested().size() >= c.asked.size(); });
        EXPECT_EQ(owner.requested(), c.asked);
    }
}

// An owner that renders on request and takes a second over each picture,
// as an office suite does for a large range; it lists the pictures first.
// The text is asked for first, then the formatted text and its own format,
// the pictures last and one at a time; with the program's budget nothing
// more is asked for once it is over, so the second picture never is, and
// neither picture comes in time. With all the time in the world every
// format comes. The snapshot keeps the owner's order. A clipboard holding
// nothing but pictures keeps the first.
TEST_F(X11ClipboardTest, TextComesFirstAndNothingIsAskedForOnceTheBudgetIsOver) {
    static_assert(clipboard_save_budget < 1000ms, "the slow pictures must outlast the budget");
    const std::vector<OfferedTarget> offered = {
        {"image/png", {"image/png", 8, "png of the range"}},
        {"application/x-quorvel-bitmap", {"application/x-quorvel-bitmap", 8, "bitmap of the range"}},
        {"UTF8_STRING", {"UTF8_STRING", 8, greeting}},
        {"text/html", {"text/html", 8, "<td>Grüße</td>"}},
        {"application/x-quorvel-cells", {"application/x-quorvel-cells", 8, "cells"}},
    };
    const std::vector<std::string> in_order = {"TARGETS", "UTF8_STRING", "text/html", "application/x-quorvel-cells",
                                               "image/png", "application/x-quorvel-bitmap"};
    struct Case {
        const char* name;
        std::chrono::milliseconds budget;
        bool all_asked;  // false: what was asked is where the list stops
    };
    for (const Case& c : {Case{"the program's budget", clipboard_save_budget, false}, Case{"unhurried", 5s, true}}) {
        SCOPED_TRACE(c.name);
        make_clipboard(5s, c.budget);
        SelectionOwner owner(display_, "CLIPBOARD", offered,
                             {.render_time = {{"image/png", 1s}, {"application/x-quorvel-bitmap", 1s}}});
        ASSERT_TRUE(owner.owns());
        const auto snapshot = off_main_thread([&] { return clipboard_->save_all(); });
        ASSERT_TRUE(snapshot) << snapshot.error().message;
        // Taken from the owner, which answers nothing more after that.
        disown_selection(display_, "CLIPBOARD");
        ASSERT_TRUE(wait_until([&] { return owner.lost(); }));
        const std::vector<std::string> asked = owner.requested();
        std::vector<std::string> saved;
        for (const ClipboardFormat& format : snapshot->formats) saved.push_back(format.name);
        if (c.all_asked) {
            EXPECT_EQ(asked, in_order);
            EXPECT_EQ(saved, (std::vector<std::string>{"image/png", "application/x-quorvel-bitmap", "UTF8_STRING",
                                                       "text/html", "application/x-quorvel-cells"}));
        } else {
            // How far it got before the first picture depends on the
            // machine; the picture after a second-long one is never reached.
            ASSERT_GE(asked.size(), 2u);
            ASSERT_LT(asked.size(), in_order.size()) << ::testing::PrintToString(asked);
            EXPECT_EQ(asked, std::vector<std::string>(in_order.begin(), in_order.begin() + asked.size()));
            ASSERT_FALSE(saved.empty());
            EXPECT_EQ(saved.front(), "UTF8_STRING");
            EXPECT_FALSE(is_listed(saved, "image/png"));
            EXPECT_FALSE(is_listed(saved, "application/x-quorvel-bitmap"));
            for (const std::string& name : saved) EXPECT_TRUE(is_listed(asked, name)) << name;
            // In the owner's order, whatever came.
            std::vector<std::string> owners_order;
            for (const OfferedTarget& target : offered) {
                if (is_listed(saved, target.name)) owners_order.push_back(target.name);
            }
            EXPECT_EQ(saved, owners_order);
        }
        EXPECT_EQ(snapshot->formats.front().bytes, c.all_asked ? "png of the range" : greeting);
    }

    // Nothing but pictures: the first is the user's clipboard and is waited
    // for as the text would be; the second is not asked for.
    make_clipboard(5s, clipboard_save_budget);
    SelectionOwner pictures(display_, "CLIPBOARD", {offered[0], offered[1]},
                            {.render_time = {{"image/png", 1s}, {"application/x-quorvel-bitmap", 1s}}});
    ASSERT_TRUE(pictures.owns());
    const auto snapshot = off_main_thread([&] { return clipboard_->save_all(); });
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    disown_selection(display_, "CLIPBOARD");
    ASSERT_TRUE(wait_until([&] { return pictures.lost(); }));
    EXPECT_EQ(pictures.requested(), (std::vector<std::string>{"TARGETS", "image/png"}));
    ASSERT_EQ(snapshot->formats.size(), 1u);
    EXPECT_EQ(snapshot->formats[0].bytes, "png of the range");
}

// The user reads again without copying in between: what we restored last is
// saved again without a trip through our own main loop, and only while X
// still names us the owner.
TEST_F(X11ClipboardTest, WhatWeRestoredIsSavedAgainWithoutTheMainLoopUntilAnotherProgramTakesIt) {
    make_clipboard(300ms);
    ClipboardSnapshot restored;
    restored.formats = {{"text/plain", "ours", "text/plain", 8},
                        {"application/x-quorvel-points", long_items({5, -6}), "INTEGER", 32}};
    ASSERT_TRUE(off_main_thread([&] { return clipboard_->restore_all(restored); }));
    // The main loop stands still while these run: GTK answers nobody.
    const auto save_on_worker = [&] {
        std::optional<std::expected<ClipboardSnapshot, Error>> result;
        std::thread([&] { result.emplace(clipboard_->save_all()); }).join();
        return std::move(*result);
    };
    const auto again = save_on_worker();
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->formats, restored.formats);

    SelectionOwner other(display_, "CLIPBOARD", {{"text/plain", {"text/plain", 8, "theirs"}}});
    ASSERT_TRUE(other.owns());
    // GTK has not heard yet that it lost the clipboard; X has the last word.
    const auto theirs = save_on_worker();
    ASSERT_TRUE(theirs) << theirs.error().message;
    ASSERT_EQ(theirs->formats.size(), 1u);
    EXPECT_EQ(theirs->formats[0].bytes, "theirs");
}

TEST_F(X11ClipboardTest, CallsOnTheMainThreadFailAtOnceInsteadOfWaitingForThemselves) {
    // Were any of them to wait for the loop, this test would hang.
    make_clipboard(10min);
    const ClipboardSnapshot snapshot{{{"text/plain", "a"}}};
    const Outcome results[] = {
        as_outcome(clipboard_->get_text()),  clipboard_->clear(),
        clipboard_->set_text("a"),           as_outcome(clipboard_->save_all()),
        clipboard_->restore_all(snapshot),
    };
    for (const Outcome& result : results) {
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().message.find("main thread"), std::string::npos) << result.error().message;
    }
}

TEST_F(X11ClipboardTest, WhatXCannotCarryIsRefusedWithoutTouchingTheClipboard) {
    const ClipboardSnapshot bad_snapshots[] = {
        {{{"application/x-odd", "ab", "INTEGER", 12}}},
        {{{"application/x-points", "abc", "INTEGER", 32}}},
        {{{"text/plain", "fine"}, {"application/x-pairs", "abc", "CARDINAL", 16}}},
    };
    for (const ClipboardSnapshot& snapshot : bad_snapshots) {
        SCOPED_TRACE(snapshot.formats.back().name);
        EXPECT_FALSE(off_main_thread([&] { return clipboard_->restore_all(snapshot); }));
        EXPECT_FALSE(selection_has_owner(display_, "CLIPBOARD"));
    }
    EXPECT_FALSE(off_main_thread([&] { return clipboard_->set_text("\xFF not UTF-8"); }));
    EXPECT_FALSE(selection_has_owner(display_, "CLIPBOARD"));
}

TEST_F(X11ClipboardTest, AClipboardManagerGetsWhatWeServeWhenWeHandItOver) {
    // Without a manager the hand-off has nobody to wait for.
    ASSERT_TRUE(off_main_thread([&] { return clipboard_->set_text("kept"); }));
    EXPECT_TRUE(clipboard_->offer_to_clipboard_manager());
    const auto still = off_main_thread([&] { return read_selection(display_, "CLIPBOARD", "UTF8_STRING"); });
    ASSERT_TRUE(still) << still.error();
    EXPECT_EQ(still->bytes, "kept");

    FakeClipboardManager manager(display_);
    ASSERT_TRUE(manager.owns());
    const std::string png = big_png();
    const ClipboardSnapshot picture{{
        {"text/plain", "a caption"},
        {"application/x-quorvel-points", long_items({3, 4}), "INTEGER", 32},
        {"image/png", png},
    }};
    struct Case {
        const char* name;
        std::function<Outcome(X11Clipboard&)> fill;
        std::map<std::string, SelectionData> expected;
    };
    const std::vector<Case> cases = {
        {"our text",
         [](X11Clipboard& c) { return c.set_text(greeting); },
         {{"UTF8_STRING", {"UTF8_STRING", 8, greeting}}}},
        {"a restored snapshot",
         [&](X11Clipboard& c) { return c.restore_all(picture); },
         {{"text/plain", {"text/plain", 8, "a caption"}},
          {"application/x-quorvel-points", {"INTEGER", 32, long_items({3, 4})}},
          {"image/png", {"image/png", 8, png}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(off_main_thread([&] { return c.fill(*clipboard_); }));
        // Marked storable already: GTK lists SAVE_TARGETS only then.
        const auto listed = off_main_thread([&] { return read_targets(display_, "CLIPBOARD"); });
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_TRUE(is_listed(*listed, "SAVE_TARGETS"));

        const int requests_before = manager.save_requests();
        ASSERT_TRUE(clipboard_->offer_to_clipboard_manager());
        EXPECT_EQ(manager.save_requests(), requests_before + 1);
        const auto saved = manager.saved();
        for (const auto& [name, data] : c.expected) {
            SCOPED_TRACE(name);
            const auto found = saved.find(name);
            ASSERT_NE(found, saved.end());
            EXPECT_EQ(found->second.type, data.type);
            EXPECT_EQ(found->second.format, data.format);
            EXPECT_TRUE(found->second.bytes == data.bytes) << found->second.bytes.size() << " bytes saved";
        }
    }

    // Another program's clipboard is not ours to hand over.
    SelectionOwner other(display_, "CLIPBOARD", {{"UTF8_STRING", {"UTF8_STRING", 8, "theirs"}}});
    ASSERT_TRUE(other.owns());
    const int requests_before = manager.save_requests();
    EXPECT_TRUE(clipboard_->offer_to_clipboard_manager());
    EXPECT_EQ(manager.save_requests(), requests_before);
}

}  // namespace
}  // namespace quorvel::gtk
