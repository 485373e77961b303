#pragma once

#include <gio/gio.h>

#include <functional>

namespace quorvel::gtk {

// Reports each change of the system's network connections that leaves a
// network available (GNetworkMonitor: NetworkManager, the desktop portal or
// the kernel's routing table, whichever GIO finds). Main thread.
class NetworkChangeWatcher {
public:
    explicit NetworkChangeWatcher(std::function<void()> changed);
    NetworkChangeWatcher(const NetworkChangeWatcher&) = delete;
    NetworkChangeWatcher& operator=(const NetworkChangeWatcher&) = delete;
    ~NetworkChangeWatcher();

private:
    static void on_network_changed(GNetworkMonitor*, gboolean available, gpointer self);

    std::function<void()> changed_;
    GNetworkMonitor* monitor_ = nullptr;  // GIO's own; not ours to free
    gulong handler_ = 0;
};

}  // namespace quorvel::gtk
