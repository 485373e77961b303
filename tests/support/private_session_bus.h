#pragma once

#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/gtk/gobject_ptr.h"

namespace quorvel::test_support {

// A child process, ended (SIGKILL) and reaped when this goes.
class ChildProcess {
public:
    // Starts `argv` with the test's environment plus `environment`; its
    // output goes to the test's. Null when it could not start.
    static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                               const std::map<std::string, std::string>& environment);
    explicit ChildProcess(GSubprocess* process) : process_(process) {}
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Ends it now and waits until it is gone.
    void stop();

private:
    gtk::GObjectPtr<GSubprocess> process_;
    bool stopped_ = false;
};

// A D-Bus message bus of the test's own (dbus-daemon with a configuration
// made here: no activation, anyone may own any name), listening in a folder
// of the test. Ended when this goes.
class PrivateSessionBus {
public:
    // Null (with the reason in `why`) when dbus-daemon is missing or fails.
    static std::unique_ptr<PrivateSessionBus> start(const std::filesystem::path& folder, std::string& why);
    ~PrivateSessionBus();

    const std::string& address() const { return address_; }

    // A new connection of the test to the bus; null on failure.
    gtk::GObjectPtr<GDBusConnection> connect() const;

    // Polls until `name` has an owner or `bound` has passed.
    bool wait_for_name(const std::string& name, std::chrono::milliseconds bound = std::chrono::seconds(60)) const;
    // Polls until nobody owns `name` or `bound` has passed.
    bool wait_until_name_gone(const std::string& name,
                              std::chrono::milliseconds bound = std::chrono::seconds(60)) const;

private:
    PrivateSessionBus(std::unique_ptr<ChildProcess> daemon, std::string address)
        : daemon_(std::move(daemon)), address_(std::move(address)) {}
    bool name_has_owner(const std::string& name) const;

    std::unique_ptr<ChildProcess> daemon_;
    std::string address_;
    gtk::GObjectPtr<GDBusConnection> watcher_;
};

// Whether `program` is found on PATH.
inline bool installed(const char* program) {
    gchar* path = g_find_program_in_path(program);
    g_free(path);
    return path != nullptr;
}

// Dispatches whatever is ready on the thread's default main context.
inline void drain_main_context() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// Iterates the thread's default main context until `done()` holds or
// `bound` has passed; returns done().
template <class Done>
bool run_main_context_until(Done done, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    const gint64 deadline = g_get_monotonic_time() + std::chrono::microseconds(bound).count();
    while (!done() && g_get_monotonic_time() < deadline) {
        // A wake-up now and then, so the deadline is seen without events.
        GSource* tick = g_timeout_source_new(50);
        g_source_set_callback(tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(tick, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        g_source_destroy(tick);
        g_source_unref(tick);
    }
    return done();
}

}  // namespace quorvel::test_support
