// Start at login as XDG autostart entries, on temporary folders.

#include <gtest/gtest.h>

#include <glib.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_application.h"
#include "platform/linux/xdg_autostart_store.h"
#include "support/temp_folder.h"

namespace quorvel::gtk {
namespace {

namespace fs = std::filesystem;
using Folder = test_support::TempFolder;
using test_support::read_file_bytes;
using Kind = StoreError::Kind;
using Args = std::vector<std::string>;

// Serves as both uid and gid: as_unprivileged() switches to it and set_owners() gives folders to
// it, so the two must agree or the child could not write where it is meant to.
constexpr uid_t nobody = 65534;
constexpr const char* entry_name = "app.quorvelread.desktop";

// The stream is a temporary, so the text is flushed and the file closed when the statement ends.
// An existing file is truncated in place, which means its other hard links would see the new text
// too.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Directory order is unspecified, so the names are sorted before they are compared. Dot files are
// listed as well, so a leftover temporary file shows up whatever it is called. A missing folder
// throws.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// No default label, so a compiler that checks switches can point out a new Kind; "?" is reached
// just for a value outside the enumeration.
std::string kind_name(Kind kind) {
    switch (kind) {
        case Kind::not_found: return "not_found";
        case Kind::access_denied: return "access_denied";
        case Kind::other: return "other";
    }
    return "?";
}

// Turns success or the error's kind into one word, so a failed comparison prints which kind came
// back. The value itself is dropped, so tests that care about an Approval check it separately.
template <class T>
std::string outcome(const std::expected<T, StoreError>& result) {
    return result ? "ok" : kind_name(result.error().kind);
}

// Declaration order matters: members are initialised from top to bottom, the folders are built
// from root and the store from both folders. Neither autostart folder is created here, which lets
// tests check when the store creates them.
struct Stores {
    Folder root;
    fs::path machine = root.path() / "etc-xdg" / "autostart";
    fs::path user = root.path() / "home" / ".config" / "autostart";
    XdgAutostartStore store{{machine, user}, entry_name, "quorvel-read"};
    // The space in the program path makes quoting necessary in each test that keeps these
    // defaults.
    StartAtLoginSettings settings{"Quorvel Read", "/opt/Quorvel Read/quorvel-read", {"--hidden"}};
};

TEST(AutostartFolders, ComeFromTheBaseDirectoryVariables) {
    struct Case {
        XdgEnvironment environment;
        std::string machine;
        std::string user;
    };
    // An empty variable counts as unset, and relative items are passed over: "relative:/second"
    // gives /second/autostart. Of several absolute folders the first is taken. Without an absolute
    // config folder or home, the user folder is the empty path, not a guess.
    const Case cases[] = {
        {{std::nullopt, std::nullopt, "/home/ann"}, "/etc/xdg/autostart", "/home/ann/.config/autostart"},
        {{"", "", "/home/ann"}, "/etc/xdg/autostart", "/home/ann/.config/autostart"},
        {{"/opt/xdg:/etc/xdg", "/home/ann/cfg", "/home/ann"}, "/opt/xdg/autostart", "/home/ann/cfg/autostart"},
        {{"relative:/second", "relative", "/home/ann"}, "/second/autostart", "/home/ann/.config/autostart"},
        {{":/after-empty", std::nullopt, std::nullopt}, "/after-empty/autostart", ""},
        {{"only/relative", std::nullopt, "relative-home"}, "/etc/xdg/autostart", ""},
    };
    for (const Case& c : cases) {
        // Names an unset variable apart from an empty one, which would otherwise give the first
        // two cases the same trace.
        SCOPED_TRACE(c.environment.config_dirs.value_or("(unset)"));
        const AutostartFolders folders = autostart_folders(c.environment);
        EXPECT_EQ(folders.machine, fs::path(c.machine));
        EXPECT_EQ(folders.user, fs::path(c.user));
    }
}

TEST(DesktopExecCommand, QuotesByTheDesktopEntryRules) {
    struct Case {
        std::string path;
        Args args;
        std::optional<std::string> exec;  // nullopt: refused
    };
    // The path is quoted even when plain, an argument just when it needs it: x=y stays bare, while
    // an empty one becomes "". Inside quotes a double quote, backslash, dollar or backtick gets a
    // backslash; a percent sign is doubled with or without quotes, so 50% becomes 50%%. Strings
    // holding a NUL are built with an explicit length, since a plain literal would end at the NUL.
    // The byte 0xFF cannot occur in UTF-8, hence the last refusal.
    const Case cases[] = {
        {"/usr/bin/quorvel-read", {"--hidden"}, R"("/usr/bin/quorvel-read" --hidden)"},
        {"/opt/Quorvel Read/quorvel-read", {"--hidden"}, R"("/opt/Quorvel Read/quorvel-read" --hidden)"},
        {R"(/opt/say "hi"/q)", {}, R"("/opt/say \"hi\"/q")"},
        {R"(/opt/a\b/$HOME/`x`/q)", {}, R"("/opt/a\\b/\$HOME/\`x\`/q")"},
        {"/opt/100%/q", {"50%", "a b%"}, R"("/opt/100%%/q" 50%% "a b%%")"},
        {"/q", {"", "it's", "x=y", "~/f", "a;b"}, R"("/q" "" "it's" x=y "~/f" "a;b")"},
        {"/q", {R"(back\slash)"}, R"("/q" "back\\slash")"},
        {"", {"--hidden"}, std::nullopt},
        {std::string("/q\0x", 4), {}, std::nullopt},
        {"/q", {std::string("a\0b", 3)}, std::nullopt},
        {"/opt/\xff/q", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto exec = desktop_exec_command(c.path, c.args);
        if (c.exec) {
            ASSERT_TRUE(exec.has_value()) << exec.error().message;
            EXPECT_EQ(*exec, *c.exec);
        } else {
            EXPECT_FALSE(exec.has_value());
        }
    }
}

// Reads the written entry back the way a session does: the key file's
// escapes undone by GKeyFile, the Exec quoting by GLib's shell parser
// (whose double-quote rules are the Exec key's), then %% as %.
Args exec_as_a_session_reads_it(const fs::path& entry) {
    GKeyFile* file = g_key_file_new();
    EXPECT_TRUE(g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr));
    // Returns a newly allocated string, so the key file can be freed before the string is used.
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    g_key_file_free(file);
    // An entry without Exec gives an empty list, which then fails the caller's comparison.
    if (exec == nullptr) return {};
    gchar** argv = nullptr;
    const bool parsed = g_shell_parse_argv(exec, nullptr, &argv, nullptr);
    g_free(exec);
    Args args;
    // argv is still null when parsing failed, so `parsed` has to be tested before the dereference.
    // g_strfreev() below accepts null.
    for (gchar** arg = argv; parsed && *arg != nullptr; ++arg) {
        std::string text = *arg;
        // The search resumes after the percent sign that was kept, so it cannot pair with the next
        // one: "%%%%" becomes "%%", where searching again from `at` would shrink it to "%".
        for (std::size_t at = text.find("%%"); at != std::string::npos; at = text.find("%%", at + 1)) {
            text.erase(at, 1);
        }
        args.push_back(text);
    }
    g_strfreev(argv);
    return args;
}

TEST(XdgAutostartStore, WrittenExecStartsTheSameProgramWithTheSameArguments) {
    // These paths have to survive two layers of escaping. One backslash becomes two by the Exec
    // quoting and four in the file, because the key file escapes each of those again; tab and
    // newline need the key file's own escapes.
    const std::vector<std::string> paths = {
        "/usr/bin/quorvel-read",
        "/opt/Quorvel Read/quorvel-read",
        R"(/home/ann/my "apps"/quorvel-read)",
        R"(/srv/back\slash\\double/q)",
        "/home/ann/$HOME/`id`/q",
        "/tmp/tab\there/new\nline/100%/q",
        "/tmp/it's (really) <odd> & ~done~; #1 | *?/q",
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        // A fresh folder for each path, so an entry from the pass before cannot stand in for one
        // that was not written.
        Stores stores;
        stores.settings.program_path = path;
        // Without quotes "two words" would be read back as two arguments and the empty one would
        // vanish.
        stores.settings.launch_args = {"--hidden", "two words", ""};
        ASSERT_EQ(outcome(stores.store.write_registration(StoreScope::user, stores.settings)), "ok");
        EXPECT_EQ(exec_as_a_session_reads_it(stores.user / entry_name),
                  (Args{path, "--hidden", "two words", ""}));
    }
}

TEST(XdgAutostartStore, WritesFindsAndRemovesAnEntryInEachScope) {
    for (const StoreScope scope : {StoreScope::machine, StoreScope::user}) {
        SCOPED_TRACE(scope == StoreScope::machine ? "machine" : "user");
        Stores stores;
        const fs::path entry = (scope == StoreScope::machine ? stores.machine : stores.user) / entry_name;
        // The same entry name in the scope not under test, to show that a write does not spill
        // over.
        const fs::path other = (scope == StoreScope::machine ? stores.user : stores.machine) / entry_name;
        XdgAutostartStore& store = stores.store;

        EXPECT_EQ(outcome(store.find_registration(scope, stores.settings)), "not_found");
        EXPECT_EQ(outcome(store.read_approval(scope, stores.settings)), "not_found");
        EXPECT_EQ(outcome(store.remove_registration(scope, stores.settings)), "not_found");
        // Approving never creates an entry, nor its folder.
        EXPECT_EQ(outcome(store.write_approval(scope, stores.settings)), "not_found");
        EXPECT_FALSE(fs::exists(entry.parent_path()));

        // The folders are created on the way.
        ASSERT_EQ(outcome(store.write_registration(scope, stores.settings)), "ok");
        EXPECT_EQ(read_file_bytes(entry),
                  "[Desktop Entry]\n"
                  "Type=Application\n"
                  "Name=Quorvel Read\n"
                  "Exec=\"/opt/Quorvel Read/quorvel-read\" --hidden\n"
                  "Icon=quorvel-read\n");
        // The `struct` keyword is needed because a function of the same name hides the type.
        struct stat info {};
        ASSERT_EQ(::stat(entry.c_str(), &info), 0);
        // The mask drops the file type bits. Entries in the machine folder must be readable by
        // accounts other than the one that wrote them.
        EXPECT_EQ(info.st_mode & 0777, 0644u);
        EXPECT_FALSE(fs::exists(other));

        EXPECT_EQ(outcome(store.find_registration(scope, stores.settings)), "ok");
        const auto approval = store.read_approval(scope, stores.settings);
        ASSERT_TRUE(approval.has_value());
        EXPECT_EQ(*approval, Approval::approved);
        // Approving an entry that is already approved succeeds instead of reporting an error.
        EXPECT_EQ(outcome(store.write_approval(scope, stores.settings)), "ok");

        EXPECT_EQ(outcome(store.remove_registration(scope, stores.settings)), "ok");
        EXPECT_FALSE(fs::exists(entry));
        EXPECT_EQ(outcome(store.find_registration(scope, stores.settings)), "not_found");
    }
}

TEST(XdgAutostartStore, ExistenceAloneCountsWhateverTheEntryLaunches) {
    Stores stores;
    write(stores.user / entry_name, "[Desktop Entry]\nType=Application\nName=Old\nExec=/usr/local/old/q --hidden\n");
    EXPECT_EQ(outcome(stores.store.find_registration(StoreScope::user, stores.settings)), "ok");
    // Writing replaces the stale entry with this program.
    ASSERT_EQ(outcome(stores.store.write_registration(StoreScope::user, stores.settings)), "ok");
    EXPECT_EQ(exec_as_a_session_reads_it(stores.user / entry_name),
              (Args{"/opt/Quorvel Read/quorvel-read", "--hidden"}));
}

TEST(XdgAutostartStore, SwitchedOffEitherWayAndApprovingTakesOnlyThatOut) {
    struct Case {
        std::string lines;  // after the Exec line
        Approval approval;
    };
    // Either key alone switches the entry off, and a true value in one does not outweigh the
    // other: Hidden=true with X-GNOME-Autostart-enabled=true is off. Keys in another group do not
    // count.
    const Case cases[] = {
        {"", Approval::approved},
        {"Hidden=true\n", Approval::switched_off},
        {"Hidden=false\n", Approval::approved},
        {"X-GNOME-Autostart-enabled=false\n", Approval::switched_off},
        {"X-GNOME-Autostart-enabled=true\n", Approval::approved},
        {"Hidden=false\nX-GNOME-Autostart-enabled=false\n", Approval::switched_off},
        {"Hidden=true\nX-GNOME-Autostart-enabled=true\n", Approval::switched_off},
        {"Hidden=yes please\n", Approval::approved},  // not a boolean: says nothing
        {"[Other Group]\nHidden=true\n", Approval::approved},
    };
    // The case's lines are appended straight after Exec, so they belong to [Desktop Entry] unless
    // they open a group of their own. The comment and the translated key are there to show that
    // approving keeps what it does not understand.
    const std::string head = "# keep this comment\n[Desktop Entry]\nType=Application\nName=Quorvel Read\n"
                             "Comment[de]=Liest vor\nExec=\"/opt/q\" --hidden\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        Stores stores;
        const fs::path entry = stores.user / entry_name;
        write(entry, head + c.lines);

        const auto approval = stores.store.read_approval(StoreScope::user, stores.settings);
        ASSERT_TRUE(approval.has_value()) << approval.error().message;
        EXPECT_EQ(*approval, c.approval);

        ASSERT_EQ(outcome(stores.store.write_approval(StoreScope::user, stores.settings)), "ok");
        const auto after = stores.store.read_approval(StoreScope::user, stores.settings);
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(*after, Approval::approved);
        const std::string text = read_file_bytes(entry);
        if (c.approval == Approval::approved) {
            EXPECT_EQ(text, head + c.lines);  // left alone
        } else {
            // Both keys must go, even one that did not switch the entry off, such as Hidden=false
            // beside X-GNOME-Autostart-enabled=false.
            EXPECT_EQ(text.find("Hidden"), std::string::npos);
            EXPECT_EQ(text.find("X-GNOME-Autostart-enabled"), std::string::npos);
            for (const char* kept : {"# keep this comment", "Comment[de]=Liest vor", "Exec=\"/opt/q\" --hidden"}) {
                EXPECT_NE(text.find(kept), std::string::npos) << kept;
            }
        }
        EXPECT_EQ(names_in(stores.user), std::vector<std::string>{entry_name});
    }
}

TEST(XdgAutostartStore, AnEntryThatIsNotOneIsAnError) {
    Stores stores;
    write(stores.user / entry_name, "this is not a key file\n");
    // Finding does not parse the file, so broken content passes here and comes to light when the
    // approval is read.
    EXPECT_EQ(outcome(stores.store.find_registration(StoreScope::user, stores.settings)), "ok");
    EXPECT_EQ(outcome(stores.store.read_approval(StoreScope::user, stores.settings)), "other");
    // A folder bearing the entry's name is neither an entry nor an absence, so it must not be
    // reported as not_found.
    fs::create_directories(stores.machine / entry_name);
    EXPECT_EQ(outcome(stores.store.find_registration(StoreScope::machine, stores.settings)), "other");
}

TEST(XdgAutostartStore, ReplacesEntriesByRenameAndLeavesNoTemporaryFile) {
    Stores stores;
    const fs::path entry = stores.user / entry_name;
    write(entry, "[Desktop Entry]\nType=Application\nName=Quorvel Read\nExec=/old\nHidden=true\n");
    // A second name for the old file: a rename leaves it as it was, an
    // in-place rewrite would change it too.
    const fs::path earlier = stores.root.path() / "earlier";
    fs::create_hard_link(entry, earlier);

    ASSERT_EQ(outcome(stores.store.write_registration(StoreScope::user, stores.settings)), "ok");
    EXPECT_NE(read_file_bytes(entry).find("Exec=\"/opt/Quorvel Read/quorvel-read\" --hidden"), std::string::npos);
    EXPECT_NE(read_file_bytes(earlier).find("Exec=/old"), std::string::npos);
    EXPECT_EQ(names_in(stores.user), std::vector<std::string>{entry_name});

    // create_hard_link() fails if the name exists, so the first link has to go before the same
    // check is repeated for write_approval().
    fs::remove(earlier);
    write(entry, "[Desktop Entry]\nType=Application\nName=Quorvel Read\nExec=/old\nHidden=true\n");
    fs::create_hard_link(entry, earlier);
    ASSERT_EQ(outcome(stores.store.write_approval(StoreScope::user, stores.settings)), "ok");
    EXPECT_EQ(read_file_bytes(entry).find("Hidden"), std::string::npos);
    EXPECT_NE(read_file_bytes(earlier).find("Hidden=true"), std::string::npos);
    EXPECT_EQ(names_in(stores.user), std::vector<std::string>{entry_name});
}

TEST(XdgAutostartStore, RefusesAnEntryThatCannotBeWrittenBeforeTouchingTheFolder) {
    Stores stores;
    // Six characters, the NUL and the x make 8; the length keeps the NUL inside the string.
    stores.settings.program_path = std::string("/opt/q\0x", 8);
    EXPECT_EQ(outcome(stores.store.write_registration(StoreScope::user, stores.settings)), "other");
    // The refusal has to come before any folder is created, or a failed call would leave an empty
    // one behind.
    EXPECT_FALSE(fs::exists(stores.user));

    // The empty user folder is what autostart_folders() gives without a usable home. Such a scope
    // is an error, not merely a place without an entry.
    XdgAutostartStore homeless{{stores.machine, {}}, entry_name, "quorvel-read"};
    EXPECT_EQ(outcome(homeless.find_registration(StoreScope::user, stores.settings)), "other");
    EXPECT_EQ(outcome(homeless.write_registration(StoreScope::user, stores.settings)), "other");
}

// Runs `body` in a child process as an ordinary account (when this one is
// root: uid and gid 65534) and returns what it wrote, or why it failed.
std::string as_unprivileged(const std::function<std::string()>& body) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child < 0) return "no fork";
    // The child must end in _exit(): returning would run the remaining tests a second time, and a
    // normal exit would run destructors and flush buffers that belong to the parent.
    if (child == 0) {
        ::close(pipe_ends[0]);
        std::string result;
        // Groups first, then gid, then uid: once the uid is changed, the process may no longer
        // change the others. An account that is not root skips this and runs `body` as it is.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) {
            result = "cannot drop privileges";
        } else if (::geteuid() == 0) {
            result = "still root";
        } else {
            result = body();
        }
        // A failed or short write gives exit status 1, so the parent reports a failure instead of
        // taking a cut-off result for the whole.
        const ssize_t written = ::write(pipe_ends[1], result.data(), result.size());
        ::_exit(written == static_cast<ssize_t>(result.size()) ? 0 : 1);
    }
    ::close(pipe_ends[1]);
    std::string result;
    char buffer[256];
    // Reading ends when no write end is open any more, so the parent has to close its own first.
    // It also has to come before waitpid(): a child blocked on a full pipe would otherwise never
    // exit.
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
        result.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + result;
    return result;
}

// Folders the unprivileged child may not write (the machine's) and may
// (the user's), as on a real system.
void set_owners(const Stores& stores, const fs::path& user_base) {
    fs::create_directories(stores.machine);
    fs::create_directories(user_base);
    ::chmod(stores.machine.c_str(), 0755);
    // As root, ownership decides: the machine folder stays root's and the user's folders are
    // handed over. Otherwise one account owns everything, so the mode bits have to refuse the
    // write.
    if (::geteuid() == 0) {
        // The first is the home folder, two levels above autostart. chown() is not recursive, so a
        // user_base below it, such as .config, needs its own call.
        for (const fs::path& folder : {stores.user.parent_path().parent_path(), user_base}) {
            ASSERT_EQ(::chown(folder.c_str(), nobody, nobody), 0);
        }
    } else {
        ::chmod(stores.machine.c_str(), 0555);
    }
}

TEST(XdgAutostartStore, PermissionRefusalsAreAccessDenied) {
    Stores stores;
    set_owners(stores, stores.user.parent_path());
    write(stores.machine / entry_name, "[Desktop Entry]\nType=Application\nName=Quorvel Read\nExec=/q\nHidden=true\n");
    ::chmod((stores.machine / entry_name).c_str(), 0644);
    // The parent folder may not be searched, so the store cannot tell whether an entry exists
    // inside. It must say access_denied, not not_found.
    const fs::path closed = stores.root.path() / "closed" / "autostart";
    fs::create_directories(closed);
    ::chmod(closed.parent_path().c_str(), 0700);
    // Mode 0700 keeps out another account but not the owner, and without root the child is the
    // owner.
    if (::geteuid() != 0) ::chmod(closed.parent_path().c_str(), 0);

    // The outcomes travel back as text because a failed expectation inside the child would not
    // count in the parent's test run.
    const std::string seen = as_unprivileged([&] {
        XdgAutostartStore& store = stores.store;
        XdgAutostartStore behind_closed{{closed, stores.user}, entry_name, "quorvel-read"};
        const auto& settings = stores.settings;
        return outcome(store.write_registration(StoreScope::machine, settings)) + " " +
               outcome(store.write_approval(StoreScope::machine, settings)) + " " +
               outcome(store.remove_registration(StoreScope::machine, settings)) + " " +
               outcome(behind_closed.find_registration(StoreScope::machine, settings)) + " " +
               outcome(behind_closed.read_approval(StoreScope::machine, settings)) + " " +
               outcome(store.write_registration(StoreScope::user, settings));
    });
    EXPECT_EQ(seen, "access_denied access_denied access_denied access_denied access_denied ok");
    // Beyond the reported kinds, the refused calls must have left the machine entry and its folder
    // as they were.
    EXPECT_NE(read_file_bytes(stores.machine / entry_name).find("Hidden=true"), std::string::npos);
    EXPECT_EQ(names_in(stores.machine), std::vector<std::string>{entry_name});
    ::chmod(closed.parent_path().c_str(), 0755);
    ::chmod(stores.machine.c_str(), 0755);
}

TEST(XdgAutostartStore, AnOrdinaryAccountRegistersForItselfThroughTheService) {
    Stores stores;
    // Here the base is the home folder itself, so .config and autostart do not exist yet and the
    // child has to create them.
    set_owners(stores, stores.user.parent_path().parent_path());
    auto store = std::make_shared<XdgAutostartStore>(AutostartFolders{stores.machine, stores.user}, entry_name,
                                                     "quorvel-read");
    // Built before the fork, so the child works on its own copy. The application holds a plain
    // pointer to it, so the service must outlive the toggles.
    const StartAtLoginService service{stores.settings, store};

    const std::string seen = as_unprivileged([&] {
        auto app = std::make_shared<quorvel::testing::FakeApplication>();
        app->start_at_login_service = &service;
        std::string states;
        // An odd number of toggles from the off state ends on, which leaves an entry on disk for
        // the parent to read; the child's memory is gone by then.
        for (int i = 0; i < 3; ++i) states += toggle_start_with_windows(app) ? "on " : "off ";
        return states;
    });
    EXPECT_EQ(seen, "on off on ");
    EXPECT_FALSE(fs::exists(stores.machine / entry_name));
    EXPECT_EQ(exec_as_a_session_reads_it(stores.user / entry_name),
              (Args{"/opt/Quorvel Read/quorvel-read", "--hidden"}));
    ::chmod(stores.machine.c_str(), 0755);
}

}  // namespace
}  // namespace quorvel::gtk
