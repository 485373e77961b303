/*
 * Starts a private D-Bus session bus, then a headless mutter on it, and sends that mutter key
 * events over the bus. start() makes the temporary folder that holds the bus socket, the logs and
 * the named pipe, and stores the display names only once both displays answer; environment()
 * passes them on. add_keyboard() needs the bus address start() leaves behind, and key() needs the
 * session path add_keyboard() stores. stop() takes everything down and empties the object, so
 * start() can begin with it.
 */
#include "support/headless_mutter.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

namespace quorvel::testing {
namespace {

// Splits at the first '=', so "A=b=c" gives A the value "b=c". A line without '=' is skipped, a
// repeated name keeps its last value, and a file that cannot be opened gives an empty map.
std::map<std::string, std::string> read_environment(const std::filesystem::path& path) {
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

// ":3" → the socket XWayland listens on.
std::string x_socket(const std::string& display) {
    if (!display.starts_with(":")) return {};
    // Without a screen number find() gives npos, and npos - 1 still exceeds the string's length,
    // so substr takes the rest: ":3" gives X3. In ":3.0" the dot is at 2, the count is 1, and the
    // result is X3 again.
    return "/tmp/.X11-unix/X" + display.substr(1, display.find('.') - 1);
}

}  // namespace

std::vector<std::string> HeadlessMutter::missing_programs() {
    std::vector<std::string> missing;
    for (const char* name : {"mutter", "Xwayland", "dbus-daemon"})
        if (!program_installed(name)) missing.emplace_back(name);
    return missing;
}

std::expected<void, std::string> HeadlessMutter::start(std::chrono::milliseconds allowed) {
    stop();
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-mutter-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so `pattern` holds the folder's real name only after
    // this call.
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected("no runtime folder");
    runtime_folder_ = pattern;
    if (::chmod(pattern.c_str(), 0700) != 0) return std::unexpected("runtime folder not private");

    const std::string bus_socket = (runtime_folder_ / "bus").string();
    session_bus_ = "unix:path=" + bus_socket;
    ChildOptions bus_options;
    bus_options.log_file = (runtime_folder_ / "dbus.log").string();
    auto bus = ChildProcess::start({"dbus-daemon", "--session", "--nofork", "--nosyslog", "--address=" + session_bus_},
                                   bus_options);
    if (!bus) return std::unexpected(bus.error());
    bus_ = std::move(*bus);
    // The wait also ends when the daemon exits, so a failed bus does not use up the allowed time;
    // running() is asked again afterwards to tell the two outcomes apart.
    if (!wait_until([&] { return !bus_.running() || socket_answers(bus_socket); }, allowed) || !bus_.running()) {
        stop();
        return std::unexpected("the session bus did not start");
    }

    const std::filesystem::path environment_file = runtime_folder_ / "client-environment";
    ChildOptions options;
    options.environment = {"XDG_RUNTIME_DIR=" + runtime_folder_.string(),
                           "HOME=" + runtime_folder_.string(),
                           "XDG_CONFIG_HOME=" + (runtime_folder_ / "config").string(),
                           "XDG_CACHE_HOME=" + (runtime_folder_ / "cache").string(),
                           "XDG_DATA_HOME=" + (runtime_folder_ / "data").string(),
                           "DBUS_SESSION_BUS_ADDRESS=" + session_bus_,
                           "GSETTINGS_BACKEND=memory",
                           "WAYLAND_DISPLAY",
                           "DISPLAY",
                           "XAUTHORITY"};
    options.log_file = (runtime_folder_ / "mutter.log").string();
    const std::filesystem::path fifo = runtime_folder_ / "keep-alive";
    if (::mkfifo(fifo.c_str(), 0600) != 0) {
        stop();
        return std::unexpected("no named pipe");
    }
    // The environment goes to a .new file that is then renamed, so the wait below cannot read a
    // half-written one. exec puts cat in the shell's place, so the command mutter started ends as
    // soon as the pipe closes.
    const std::string record = "env > '" + environment_file.string() + ".new' && mv '" + environment_file.string() +
                               ".new' '" + environment_file.string() + "' && exec cat '" + fifo.string() +
                               "' >/dev/null";
    auto mutter = ChildProcess::start(
        {"mutter", "--headless", "--wayland", "--virtual-monitor", "1280x720", "--", "sh", "-c", record}, options);
    if (!mutter) {
        stop();
        return std::unexpected(mutter.error());
    }
    mutter_ = std::move(*mutter);

    const bool ready = wait_until(
        [&] {
            // A mutter that has exited ends the wait at once; the check after the wait turns that
            // into an error.
            if (!mutter_.running()) return true;
            // The writing end opens once the command reads the pipe.
            if (keep_alive_ < 0) keep_alive_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (keep_alive_ < 0 || !std::filesystem::exists(environment_file)) return false;
            auto values = read_environment(environment_file);
            std::string wayland = values["WAYLAND_DISPLAY"];
            // A bare name such as "wayland-0" is relative to the runtime folder; wayland_display()
            // promises a full path.
            if (!wayland.empty() && !wayland.starts_with("/")) wayland = (runtime_folder_ / wayland).string();
            if (!socket_answers(wayland) || !socket_answers(x_socket(values["DISPLAY"]))) return false;
            wayland_display_ = wayland;
            x_display_ = values["DISPLAY"];
            x_authority_ = values["XAUTHORITY"];
            return true;
        },
        allowed);
    if (!mutter_.running() || !ready) {
        // The log lies in the folder that stop() removes, so the message has to be built first.
        const std::string why = "mutter not ready within " + std::to_string(allowed.count()) + " ms: " + log();
        stop();
        return std::unexpected(why);
    }
    return {};
}

void HeadlessMutter::stop() {
    // Leaving the bus ends the remote desktop session and its keyboard.
    if (bus_connection_ != nullptr) {
        g_dbus_connection_close_sync(bus_connection_, nullptr, nullptr);
        g_object_unref(bus_connection_);
    }
    bus_connection_ = nullptr;
    remote_desktop_.clear();
    // Closing the pipe its command reads ends the command, and mutter with it.
    if (keep_alive_ >= 0) ::close(keep_alive_);
    keep_alive_ = -1;
    // Closing the pipe is the normal way out; mutter is stopped outright only if it is still there
    // after ten seconds. The bus goes after it, since mutter is a client of that bus.
    if (!mutter_.wait_for_exit(std::chrono::seconds(10))) mutter_.stop();
    mutter_ = {};
    bus_.stop();
    if (!runtime_folder_.empty()) {
        std::error_code ignored;
        // Comes after both processes have been stopped, as they keep their logs and sockets here.
        // Errors are dropped, so cleaning up does not throw.
        std::filesystem::remove_all(runtime_folder_, ignored);
    }
    runtime_folder_.clear();
    session_bus_.clear();
    wayland_display_.clear();
    x_display_.clear();
    x_authority_.clear();
}

std::vector<std::string> HeadlessMutter::environment() const {
    return {"WAYLAND_DISPLAY=" + wayland_display_,
            "DISPLAY=" + x_display_,
            "XAUTHORITY=" + x_authority_,
            "DBUS_SESSION_BUS_ADDRESS=" + session_bus_,
            "XDG_RUNTIME_DIR=" + runtime_folder_.string(),
            "HOME=" + runtime_folder_.string(),
            "GSETTINGS_BACKEND=memory",
            "XDG_SESSION_TYPE=wayland"};
}

std::string HeadlessMutter::log() const {
    std::ifstream in(runtime_folder_ / "mutter.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

constexpr const char* remote_desktop_service = "org.gnome.Mutter.RemoteDesktop";

// Makes one blocking call to the remote desktop service, waiting at most 30 seconds. On success
// the caller owns the reply and must release it with g_variant_unref; on failure the text starts
// with the method's name. A floating `arguments`, as g_variant_new returns, is consumed by the
// call, so callers do not free it.
std::expected<GVariant*, std::string> call(GDBusConnection* connection, const std::string& path, const char* interface,
                                           const char* method, GVariant* arguments) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, remote_desktop_service, path.c_str(), interface, method,
                                                  arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
    if (reply == nullptr) {
        std::string why = std::string(method) + ": " + (error != nullptr ? error->message : "failed");
        if (error != nullptr) g_error_free(error);
        return std::unexpected(why);
    }
    return reply;
}

}  // namespace

std::expected<void, std::string> HeadlessMutter::add_keyboard() {
    if (session_bus_.empty()) return std::unexpected("mutter is not running");
    GError* error = nullptr;
    // A connection made from a bus address needs both flags: one for the client's side of the
    // authentication, the other for the Hello message that gets it a unique name on the bus.
    bus_connection_ = g_dbus_connection_new_for_address_sync(
        session_bus_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus_connection_ == nullptr) {
        std::string why = error != nullptr ? error->message : "no bus";
        if (error != nullptr) g_error_free(error);
        return std::unexpected(why);
    }
    auto created = call(bus_connection_, "/org/gnome/Mutter/RemoteDesktop", remote_desktop_service, "CreateSession",
                        nullptr);
    if (!created) return std::unexpected(created.error());
    const gchar* path = nullptr;
    // "&o" lends a pointer into the reply instead of a copy, so the path is copied into
    // remote_desktop_ before the reply is released.
    g_variant_get(*created, "(&o)", &path);
    remote_desktop_ = path;
    g_variant_unref(*created);
    auto started = call(bus_connection_, remote_desktop_, "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr);
    if (!started) return std::unexpected(started.error());
    g_variant_unref(*started);
    return {};
}

// Sends one half of a keystroke, so typing "a" takes two calls: key(0x61, true), then key(0x61,
// false). Until the second, the key counts as held. Returns once the service has replied or the
// call has failed.
std::expected<void, std::string> HeadlessMutter::key(std::uint32_t keysym, bool pressed) {
    if (remote_desktop_.empty()) return std::unexpected("no keyboard added");
    auto done = call(bus_connection_, remote_desktop_, "org.gnome.Mutter.RemoteDesktop.Session",
                     "NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, pressed ? TRUE : FALSE));
    if (!done) return std::unexpected(done.error());
    g_variant_unref(*done);
    return {};
}

}  // namespace quorvel::testing
