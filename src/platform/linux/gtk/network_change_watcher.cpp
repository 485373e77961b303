#include "platform/linux/gtk/network_change_watcher.h"

#include <utility>

namespace quorvel::gtk {

NetworkChangeWatcher::NetworkChangeWatcher(std::function<void()> changed)
    : changed_(std::move(changed)), monitor_(g_network_monitor_get_default()) {
    if (monitor_ != nullptr)
        handler_ = g_signal_connect(monitor_, "network-changed", G_CALLBACK(&NetworkChangeWatcher::on_network_changed),
                                    this);
}

NetworkChangeWatcher::~NetworkChangeWatcher() {
    if (handler_ != 0) g_signal_handler_disconnect(monitor_, handler_);
}

void NetworkChangeWatcher::on_network_changed(GNetworkMonitor*, gboolean available, gpointer self) {
    auto& watcher = *static_cast<NetworkChangeWatcher*>(self);
    if (available && watcher.changed_) watcher.changed_();
}

}  // namespace quorvel::gtk
