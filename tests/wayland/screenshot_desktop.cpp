#include "wayland/screenshot_desktop.h"

#include <gio/gio.h>
#include <sched.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* stand_in_name = "org.freedesktop.impl.portal.desktop.quorveltest";
constexpr const char* wlr_name = "org.freedesktop.impl.portal.desktop.wlr";
// Generous: a busy two-core machine starts the portal slowly.
constexpr std::chrono::seconds allowed{60};

bool installed(const std::string& program) {
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
    for (const char* folder : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        if (::access((std::string(folder) + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using Connection = std::unique_ptr<GDBusConnection, ObjectUnref>;

Connection connect(const std::string& address) {
    return Connection(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
}

// Whether a call answers without an error.
bool answers(GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* method,
             GVariant* arguments) {
    GVariant* reply = g_dbus_connection_call_sync(bus, name, path, interface, method, arguments, nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
}

bool name_has_owner(GDBusConnection* bus, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

bool screenshot_offered(GDBusConnection* bus) {
    return answers(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                   "org.freedesktop.DBus.Properties", "Get",
                   g_variant_new("(ss)", "org.freedesktop.portal.Screenshot", "version"));
}

std::string private_tmp_folder;

}  // namespace

std::vector<std::string> ScreenshotDesktop::missing_programs(ScreenshotBackEnd back_end) {
    std::vector<std::string> missing = HeadlessSway::missing_programs();
    std::vector<std::string> needed = {"swaybg", "grim", "dbus-daemon", QUORVEL_XDG_DESKTOP_PORTAL, QUORVEL_GI_PYTHON};
    if (back_end == ScreenshotBackEnd::wlr) {
        needed.push_back("pipewire");
        needed.push_back(QUORVEL_XDG_DESKTOP_PORTAL_WLR);
    }
    for (const std::string& program : needed) {
        if (!installed(program)) missing.push_back(program);
    }
    if (back_end == ScreenshotBackEnd::wlr && ::access(QUORVEL_WLR_PORTAL_FILE, R_OK) != 0) {
        missing.push_back(QUORVEL_WLR_PORTAL_FILE);
    }
    return missing;
}

std::vector<std::string> ScreenshotDesktop::environment() const {
    const fs::path home = folder_.path() / "home";
    std::vector<std::string> variables = {
        "HOME=" + home.string(),
        // Where the frontend's permission store keeps its answers.
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_RUNTIME_DIR=" + (folder_.path() / "run").string(),
        "XDG_CURRENT_DESKTOP=sway",
        "XDG_DESKTOP_PORTAL_DIR=" + (folder_.path() / "portals").string(),
        "WAYLAND_DISPLAY=" + sway_.wayland_display(),
        "SWAYSOCK=" + sway_.swaysock(),
        "DISPLAY",
    };
    if (!bus_address_.empty()) variables.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
    return variables;
}

std::expected<void, std::string> ScreenshotDesktop::start(ScreenshotBackEnd back_end) {
    if (folder_.path().empty()) return std::unexpected("no folder for the desktop");
    if (auto started = sway_.start("output HEADLESS-1 mode 640x480 pos 0 0 scale 1"); !started) return started;

    const fs::path& root = folder_.path();
    for (const fs::path& folder : {root / "home", root / "run", root / "portals"}) {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    }
    {
        std::ofstream stand_in(root / "portals" / "quorveltest.portal");
        stand_in << "[portal]\nDBusName=" << stand_in_name << "\nInterfaces=org.freedesktop.impl.portal.Access;"
                 << (back_end == ScreenshotBackEnd::wlr ? "" : "org.freedesktop.impl.portal.Screenshot;")
                 << "\nUseIn=sway;\n";
    }
    if (back_end == ScreenshotBackEnd::wlr) {
        // As installed: its UseIn names sway among others.
        std::error_code error;
        fs::copy_file(QUORVEL_WLR_PORTAL_FILE, root / "portals" / "wlr.portal", error);
        if (error) return std::unexpected(std::string("no ") + QUORVEL_WLR_PORTAL_FILE + ": " + error.message());
    }

    ChildOptions options;
    options.log_file = (root / "dbus-daemon.log").string();
    options.environment = environment();
    const std::string address = "unix:path=" + (root / "bus").string();
    auto bus = ChildProcess::start({"dbus-daemon", "--session", "--nofork", "--address=" + address}, options);
    if (!bus) return std::unexpected("dbus-daemon: " + bus.error());
    bus_ = std::move(*bus);
    Connection connection;
    if (!wait_until([&] { return !bus_.running() || (connection = connect(address)) != nullptr; }, allowed) ||
        !connection) {
        return std::unexpected("the session bus did not start: " + logs());
    }
    bus_address_ = address;
    options.environment = environment();

    auto ready = [&](ChildProcess& process, auto condition) {
        return wait_until([&] { return !process.running() || condition(); }, allowed) && process.running();
    };

    options.log_file = (root / "stand-in.log").string();
    auto stand_in = ChildProcess::start({QUORVEL_GI_PYTHON, QUORVEL_WAYLAND_TEST_DIR "/stand_in_portal.py",
                                         stand_in_name, back_end == ScreenshotBackEnd::wlr ? "0" : "1",
                                         (root / "stand-in-calls").string()},
                                        options);
    if (!stand_in) return std::unexpected("stand-in back-end: " + stand_in.error());
    stand_in_ = std::move(*stand_in);
    if (!ready(stand_in_, [&] { return name_has_owner(connection.get(), stand_in_name); })) {
        return std::unexpected("the stand-in back-end did not start: " + logs());
    }

    if (back_end == ScreenshotBackEnd::wlr) {
        options.log_file = (root / "pipewire.log").string();
        auto pipewire = ChildProcess::start({"pipewire"}, options);
        if (!pipewire) return std::unexpected("pipewire: " + pipewire.error());
        pipewire_ = std::move(*pipewire);
        if (!ready(pipewire_, [&] { return fs::exists(root / "run" / "pipewire-0"); })) {
            return std::unexpected("PipeWire did not start: " + logs());
        }
        options.log_file = (root / "xdg-desktop-portal-wlr.log").string();
        auto wlr = ChildProcess::start({QUORVEL_XDG_DESKTOP_PORTAL_WLR, "-r"}, options);
        if (!wlr) return std::unexpected("xdg-desktop-portal-wlr: " + wlr.error());
        wlr_ = std::move(*wlr);
        if (!ready(wlr_, [&] { return name_has_owner(connection.get(), wlr_name); })) {
            return std::unexpected("xdg-desktop-portal-wlr did not start: " + logs());
        }
    }

    options.log_file = (root / "xdg-desktop-portal.log").string();
    auto portal = ChildProcess::start({QUORVEL_XDG_DESKTOP_PORTAL, "-r", "-v"}, options);
    if (!portal) return std::unexpected("xdg-desktop-portal: " + portal.error());
    portal_ = std::move(*portal);
    if (!ready(portal_, [&] { return screenshot_offered(connection.get()); })) {
        return std::unexpected("the Screenshot portal did not appear: " + logs());
    }
    return {};
}

std::string ScreenshotDesktop::stand_in_calls() const { return read_text(folder_.path() / "stand-in-calls"); }

std::string ScreenshotDesktop::logs() const {
    std::string text = "sway: " + sway_.log();
    for (const char* name : {"dbus-daemon", "stand-in", "pipewire", "xdg-desktop-portal-wlr", "xdg-desktop-portal"}) {
        const fs::path log = folder_.path() / (std::string(name) + ".log");
        if (fs::exists(log)) text += std::string("\n---- ") + name + ":\n" + read_text(log);
    }
    return text;
}

namespace {

// The entries of /tmp that must stay in sight behind the private one: a
// checkout, a build folder or a working folder that lives under /tmp (CI
// clones anywhere). Named by their first component below /tmp.
std::vector<std::string> kept_under_tmp() {
    std::vector<std::string> kept;
    std::error_code error;
    const fs::path tmp = fs::canonical("/tmp", error);
    if (error) return kept;
    for (const fs::path& path : {fs::path(QUORVEL_WAYLAND_TEST_DIR), fs::read_symlink("/proc/self/exe", error),
                                 fs::current_path(error)}) {
        const fs::path real = fs::weakly_canonical(path, error);
        if (error || real.empty()) continue;
        const fs::path inside = real.lexically_relative(tmp);
        if (inside.empty() || *inside.begin() == ".." || *inside.begin() == ".") continue;
        const std::string top = inside.begin()->string();
        if (std::find(kept.begin(), kept.end(), top) == kept.end()) kept.push_back(top);
    }
    return kept;
}

std::vector<std::string> private_tmp_kept;

}  // namespace

bool use_private_tmp() {
    if (::geteuid() != 0) return false;
    std::string pattern = "/tmp/quorvel-private-tmp-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return false;
    const std::vector<std::string> kept = kept_under_tmp();
    // As /tmp is: everyone may write, nobody may remove another's files
    // (sway runs as another user).
    if (::chmod(pattern.c_str(), 01777) != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        // Our mounts must not reach the machine's namespace.
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        ::rmdir(pattern.c_str());
        return false;
    }
    // The kept entries are bound into the private folder at the same names
    // first, and come along when it is bound over /tmp.
    for (const std::string& name : kept) {
        const std::string place = pattern + "/" + name;
        const std::string original = "/tmp/" + name;
        struct stat status {};
        const bool folder = ::stat(original.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
        const bool made = folder ? ::mkdir(place.c_str(), 0755) == 0 : ::close(::creat(place.c_str(), 0644)) == 0;
        if (!made || ::mount(original.c_str(), place.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            private_tmp_folder = pattern;
            private_tmp_kept = kept;
            leave_private_tmp();
            return false;
        }
    }
    if (::mount(pattern.c_str(), "/tmp", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        private_tmp_folder = pattern;
        private_tmp_kept = kept;
        leave_private_tmp();
        return false;
    }
    private_tmp_folder = pattern;
    private_tmp_kept = kept;
    return true;
}

void leave_private_tmp() {
    if (private_tmp_folder.empty()) return;
    // Fails harmlessly when /tmp was never covered (a start that gave up).
    ::umount2("/tmp", MNT_DETACH);
    // The kept entries are the checkout itself: unbound first, and never
    // removed, only their empty mount points.
    bool all_unbound = true;
    for (const std::string& name : private_tmp_kept) {
        const std::string place = private_tmp_folder + "/" + name;
        if (::umount2(place.c_str(), MNT_DETACH) != 0 && errno != EINVAL && errno != ENOENT) all_unbound = false;
    }
    if (all_unbound) {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(private_tmp_folder, ignored)) {
            const std::string name = entry.path().filename().string();
            if (std::find(private_tmp_kept.begin(), private_tmp_kept.end(), name) != private_tmp_kept.end()) {
                ::rmdir(entry.path().c_str());  // fails, and keeps it, unless it is an empty mount point
                ::unlink(entry.path().c_str());
            } else {
                fs::remove_all(entry.path(), ignored);
            }
        }
        ::rmdir(private_tmp_folder.c_str());
    }
    private_tmp_folder.clear();
    private_tmp_kept.clear();
}

}  // namespace quorvel::testing
