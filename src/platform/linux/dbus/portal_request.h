#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/error.h"
#include "platform/linux/gtk/gobject_ptr.h"

namespace quorvel::gtk {

struct GVariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
// Owns one (non-floating) reference to a GVariant.
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// The desktop portal (org.freedesktop.portal.Desktop at
// /org/freedesktop/portal/desktop) as seen from one bus connection.
//
// Before the first portal call on the connection, and again whenever another
// process has come to own the portal's name (it restarted), the program
// registers its application id with org.freedesktop.host.portal.Registry,
// where the portal has one: newer portals name a program outside a sandbox by
// that id and tie it to the connection at its first call. A portal without
// the Registry is used as it is.
//
// Every member may be called from any thread. request() and
// interface_version() block the calling thread for at most their timeout,
// dispatching nothing but their own reply.
class DesktopPortal : public std::enable_shared_from_this<DesktopPortal> {
public:
    static constexpr const char* bus_name = "org.freedesktop.portal.Desktop";
    static constexpr const char* object_path = "/org/freedesktop/portal/desktop";
    // Calls that never ask the user anything answer within this.
    static constexpr std::chrono::milliseconds quick_timeout{10'000};

    // The portal on the session bus. Fails only when there is no session bus;
    // whether a portal runs shows at the first call.
    static std::expected<std::shared_ptr<DesktopPortal>, Error> on_session_bus(std::string app_id);
    // The portal on `connection`, a message bus connection (tests use a bus of
    // their own). The watch for a restarted portal runs on the thread-default
    // main context of the calling thread.
    static std::shared_ptr<DesktopPortal> on_connection(GDBusConnection* connection, std::string app_id);

    ~DesktopPortal();
    DesktopPortal(const DesktopPortal&) = delete;
    DesktopPortal& operator=(const DesktopPortal&) = delete;

    // The `version` property of a portal interface; fails when no portal runs
    // or the portal does not offer the interface (a desktop without a back-end
    // for it).
    std::expected<std::uint32_t, Error> interface_version(std::string_view interface);

    // One request: calls `method` of the portal interface `interface` with
    // `arguments`, a tuple whose last member is the method's options (a{sv}),
    // to which a fresh `handle_token` is added. Listens for the Request
    // object's Response signal before making the call, as the portal
    // documentation asks, so a quick answer is never missed. Returns the
    // results (a{sv}) of a response 0; fails when the user cancelled (1), the
    // request ended otherwise (2), the call failed, or no response came
    // within `timeout` (the request is then closed). `arguments` may be
    // floating; this takes it.
    std::expected<GVariantPtr, Error> request(std::string_view interface, std::string_view method,
                                              GVariant* arguments, std::chrono::milliseconds timeout);

    // The bus connection, for signal subscriptions and plain calls.
    GDBusConnection* connection() const { return connection_.get(); }

    // Registers with the Registry unless already registered with the
    // portal's current owner. request() and interface_version() call it first.
    void ensure_registered();

private:
    DesktopPortal(GDBusConnection* connection, std::string app_id);
    void watch_owner();

    GObjectPtr<GDBusConnection> connection_;
    const std::string app_id_;
    std::mutex registration_mutex_;
    std::string registered_owner_;  // guarded by registration_mutex_; empty: none
    guint owner_watch_ = 0;
};

// A token the portal accepts in handle_token and session_handle_token
// ([A-Za-z0-9_], unique within the process).
std::string fresh_portal_token();

// The path of the Request (or Session) object the portal makes for `token`
// on a connection with unique name `unique_name` (":1.42").
std::string portal_object_path(std::string_view kind, std::string_view unique_name, std::string_view token);

}  // namespace quorvel::gtk
