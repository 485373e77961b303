/*
 * Runs a dbus-daemon with a configuration of its own and watches which names are owned on it.
 * PrivateSessionBus::start() writes the configuration, starts the daemon, reads the address it
 * prints and opens a first connection, watcher_, which the name queries use. connect() opens
 * further, separate connections to the same address. ChildProcess holds a process and ends it at
 * the latest when destroyed, so the early returns in start() leave no daemon running.
 */
#include "support/private_session_bus.h"

#include <fstream>
#include <thread>

namespace quorvel::test_support {

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                  const std::map<std::string, std::string>& environment) {
    gtk::GObjectPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE));
    // The child inherits this process's environment; TRUE lets the given values replace inherited
    // ones of the same name.
    for (const auto& [name, value] : environment)
        g_subprocess_launcher_setenv(launcher.get(), name.c_str(), value.c_str(), TRUE);
    std::vector<const gchar*> args;
    // Only pointers are stored, so argv must outlive the spawn; the null added after them marks
    // the end of the list.
    for (const auto& arg : argv) args.push_back(arg.c_str());
    args.push_back(nullptr);
    GSubprocess* process = g_subprocess_launcher_spawnv(launcher.get(), args.data(), nullptr);
    if (process == nullptr) return nullptr;
    return std::make_unique<ChildProcess>(process);
}

ChildProcess::~ChildProcess() { stop(); }

// Kills the process, then waits until it has really ended. The flag makes later calls do nothing,
// so an explicit stop() followed by the destructor is fine.
void ChildProcess::stop() {
    if (stopped_) return;
    stopped_ = true;
    g_subprocess_force_exit(process_.get());
    (void)g_subprocess_wait(process_.get(), nullptr, nullptr);
}

std::unique_ptr<PrivateSessionBus> PrivateSessionBus::start(const std::filesystem::path& folder, std::string& why) {
    const auto config = folder / "bus.conf";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // daemon reads it. unix:dir= lets the daemon choose the socket's name inside the folder, which
    // is why the address has to be read back from it.
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << folder.string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    const gchar* argv[] = {"dbus-daemon", "--nofork", "--print-address=1", nullptr, nullptr};
    const std::string config_argument = "--config-file=" + config.string();
    // Fills the fourth slot; the fifth stays null and ends the list. --print-address=1 means file
    // descriptor 1, the standard output that is piped below.
    argv[3] = config_argument.c_str();
    GError* error = nullptr;
    GSubprocess* process = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
    if (process == nullptr) {
        why = std::string("cannot start dbus-daemon: ") + error->message;
        g_error_free(error);
        return nullptr;
    }
    auto daemon = std::make_unique<ChildProcess>(process);
    // The address comes once the bus listens; a failed start closes the pipe.
    gtk::GObjectPtr<GDataInputStream> out(g_data_input_stream_new(g_subprocess_get_stdout_pipe(process)));
    gchar* line = g_data_input_stream_read_line_utf8(out.get(), nullptr, nullptr, nullptr);
    if (line == nullptr) {
        why = "dbus-daemon printed no address";
        return nullptr;
    }
    std::string address(line);
    g_free(line);
    std::unique_ptr<PrivateSessionBus> bus(new PrivateSessionBus(std::move(daemon), std::move(address)));
    bus->watcher_ = bus->connect();
    if (!bus->watcher_) {
        why = "cannot connect to the private bus";
        return nullptr;
    }
    return bus;
}

PrivateSessionBus::~PrivateSessionBus() {
    // watcher_ is null when start() could not connect and drops the half-made bus.
    if (watcher_) g_dbus_connection_close_sync(watcher_.get(), nullptr, nullptr);
}

gtk::GObjectPtr<GDBusConnection> PrivateSessionBus::connect() const {
    // Makes a new connection on each call, unlike g_bus_get_sync, which shares one. The result is
    // null on failure, and the reason is not kept.
    return gtk::GObjectPtr<GDBusConnection>(g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
}

bool PrivateSessionBus::name_has_owner(const std::string& name) const {
    GVariant* reply = g_dbus_connection_call_sync(watcher_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // A failed call counts as "no owner": wait_for_name() keeps polling on it, while
    // wait_until_name_gone() takes the name as gone.
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

bool PrivateSessionBus::wait_for_name(const std::string& name, std::chrono::milliseconds bound) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // The name is asked for before the clock is checked, so even a bound of zero gets one query. A
    // bound of 100 ms allows about six, 20 ms apart, if the bus replies at once.
    while (!name_has_owner(name)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool PrivateSessionBus::wait_until_name_gone(const std::string& name, std::chrono::milliseconds bound) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // Polls like wait_for_name() with the condition turned round, so a name that never had an
    // owner gives true at once.
    while (name_has_owner(name)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace quorvel::test_support
