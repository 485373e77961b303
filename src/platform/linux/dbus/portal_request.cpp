/*
 * Turns the portal's two-step exchange, a method call and a later Response signal, into one
 * blocking call. request() puts a token of its own into the options, works out the path of the
 * Request object from it and subscribes there before it calls, then runs a private main context
 * until the signal or a timer fires. The subscription writes into a shared Answer that the waiting
 * loop reads. Registration of the application id comes before each portal call and is repeated
 * when the portal's bus name has a new owner; a mutex guards the remembered owner.
 */
#include "platform/linux/dbus/portal_request.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>
#include <vector>

namespace quorvel::gtk {
namespace {

constexpr const char* request_interface = "org.freedesktop.portal.Request";
constexpr const char* registry_interface = "org.freedesktop.host.portal.Registry";

// Takes ownership of the error and frees it on return, so a caller must not use or free it
// afterwards. Null is allowed and gives "unknown error".
std::string error_text(GError* error) {
    GErrorPtr owned(error);
    return owned ? owned->message : "unknown error";
}

// GLib wants an int, where -1 would mean its default timeout and a large count would not fit. The
// clamp keeps the result from 1 ms to one hour: 0 becomes 1, and two hours (7'200'000) become
// 3'600'000.
int milliseconds(std::chrono::milliseconds duration) {
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(duration.count(), 1, 3'600'000));
}

// The unique name (such as ":1.42") of the process that holds a bus name. Any failure, also a name
// without an owner, gives nullopt; asking for the owner does not start the service.
std::optional<std::string> name_owner(GDBusConnection* connection, const char* name) {
    GVariantPtr reply(g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                                  milliseconds(DesktopPortal::quick_timeout), nullptr, nullptr));
    if (!reply) return std::nullopt;
    const char* owner = nullptr;
    g_variant_get(reply.get(), "(&s)", &owner);
    // The "&s" above borrows from the reply, which is freed on return, hence the copy.
    return std::string(owner);
}

// A main context of the request's own, made the thread's default while it
// lives, so the Response signal is dispatched here and nowhere else.
class PrivateContext {
public:
    // GDBus delivers a signal to the context that was the thread's default when the subscription
    // was made, so this object has to exist before the subscription does.
    PrivateContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
    ~PrivateContext() {
        // Pushes and pops must pair up on the same thread, so this object must be destroyed on the
        // thread that made it.
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    PrivateContext(const PrivateContext&) = delete;
    PrivateContext& operator=(const PrivateContext&) = delete;
    GMainContext* get() const { return context_; }

private:
    GMainContext* context_;
};

// What the Response signal brought. The flag alone tells whether it came: the other members hold
// their defaults until then, and 2 is also a code a portal can send.
struct Answer {
    bool received = false;
    guint32 response = 2;
    GVariantPtr results;
};

// The subscription to one Request object's Response signal. The answer is
// shared with the subscription, which may outlive this by a dispatch.
class ResponseSubscription {
public:
    ResponseSubscription(GDBusConnection* connection, const std::string& path, std::shared_ptr<Answer> answer)
        : connection_(connection) {
        subscribe(path, std::move(answer));
    }
    ~ResponseSubscription() { g_dbus_connection_signal_unsubscribe(connection_, id_); }
    ResponseSubscription(const ResponseSubscription&) = delete;
    ResponseSubscription& operator=(const ResponseSubscription&) = delete;

    // Listens at another path while filling the same answer. The id is replaced, so the destructor
    // removes the newer subscription and the old one is already gone.
    void move_to(const std::string& path, std::shared_ptr<Answer> answer) {
        g_dbus_connection_signal_unsubscribe(connection_, id_);
        subscribe(path, std::move(answer));
    }

private:
    void subscribe(const std::string& path, std::shared_ptr<Answer> answer) {
        // The subscription gets a heap copy of the shared_ptr, freed by the last lambda when GDBus
        // drops the subscription. The Answer therefore stays valid for a signal that is already on
        // its way.
        id_ = g_dbus_connection_signal_subscribe(
            connection_, DesktopPortal::bus_name, request_interface, "Response", path.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            &ResponseSubscription::on_response, new std::shared_ptr<Answer>(std::move(answer)),
            [](gpointer data) { delete static_cast<std::shared_ptr<Answer>*>(data); });
    }

    static void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* parameters, gpointer data) {
        Answer& answer = **static_cast<std::shared_ptr<Answer>*>(data);
        // The first well-formed answer wins. A signal of another type is ignored, so the wait goes
        // on until a proper one or the deadline.
        if (answer.received || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
        GVariant* results = nullptr;
        // The "@a{sv}" hands out a new reference to the dictionary, which the answer takes over on
        // the next line; no unref is needed here.
        g_variant_get(parameters, "(u@a{sv})", &answer.response, &results);
        answer.results.reset(results);
        answer.received = true;
    }

    GDBusConnection* connection_;
    guint id_ = 0;
};

// A one-shot timer on a given context that raises a flag. The callback keeps the address of
// expired_, which is why the object can be neither copied nor moved.
class TimeoutSource {
public:
    TimeoutSource(GMainContext* context, std::chrono::milliseconds after)
        : source_(g_timeout_source_new(static_cast<guint>(milliseconds(after)))) {
        g_source_set_callback(
            source_,
            [](gpointer data) {
                *static_cast<bool*>(data) = true;
                // Removing the source makes it fire once. The reference from g_timeout_source_new
                // remains and is dropped in the destructor, where destroying an already removed
                // source does nothing.
                return G_SOURCE_REMOVE;
            },
            &expired_, nullptr);
        g_source_attach(source_, context);
    }
    ~TimeoutSource() {
        g_source_destroy(source_);
        g_source_unref(source_);
    }
    TimeoutSource(const TimeoutSource&) = delete;
    TimeoutSource& operator=(const TimeoutSource&) = delete;
    bool expired() const { return expired_; }

private:
    GSource* source_;
    bool expired_ = false;
};

// The arguments with a handle_token in their options (the last member).
std::expected<GVariant*, Error> with_handle_token(GVariant* arguments, const std::string& token) {
    // Anything but a tuple counts as 0 members, so one test covers both a wrong type and an empty
    // tuple, and count - 1 below cannot wrap around.
    const gsize count = g_variant_is_of_type(arguments, G_VARIANT_TYPE_TUPLE) ? g_variant_n_children(arguments) : 0;
    if (count == 0) return fail("portal request: the arguments are not a tuple ending in options");
    GVariantPtr options(g_variant_get_child_value(arguments, count - 1));
    if (!g_variant_is_of_type(options.get(), G_VARIANT_TYPE_VARDICT))
        return fail("portal request: the last argument is not an a{sv} of options");

    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    GVariantIter iter;
    g_variant_iter_init(&iter, options.get());
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        // A handle_token given by the caller is left out: request() listens at the path made from
        // its own token, and two entries with one key would leave it open which the portal reads.
        if (g_strcmp0(key, "handle_token") != 0) g_variant_builder_add(&builder, "{sv}", key, value);
        // Unlike g_variant_iter_loop, g_variant_iter_next leaves the value's reference with us.
        // The key is borrowed and must not be freed.
        g_variant_unref(value);
    }
    g_variant_builder_add(&builder, "{sv}", "handle_token", g_variant_new_string(token.c_str()));

    std::vector<GVariant*> members;
    // Copies all members but the last. With three arguments, i runs over 0 and 1, and the rebuilt
    // options become member 2.
    for (gsize i = 0; i + 1 < count; ++i) members.push_back(g_variant_get_child_value(arguments, i));
    members.push_back(g_variant_builder_end(&builder));
    GVariant* tuple = g_variant_new_tuple(members.data(), members.size());
    // The tuple has taken references of its own, so ours are dropped. The options are not in this
    // loop: the builder returned them floating and the tuple sank them. The tuple itself goes back
    // floating, for the caller to sink.
    for (gsize i = 0; i + 1 < count; ++i) g_variant_unref(members[i]);
    return tuple;
}

// Words for a response other than 0; request() treats 0 as success before it gets here.
std::string response_text(guint32 response) {
    switch (response) {
    case 1: return "the user cancelled it";
    case 2: return "the portal ended it";
    default: return "the portal answered " + std::to_string(response);
    }
}

}  // namespace

std::string fresh_portal_token() {
    // The counter keeps tokens apart within the process, also between threads, and the process id
    // and random number keep them apart from those of other processes. The first one in process
    // 4711 starts with "quorvel_4711_1_".
    static std::atomic<unsigned> counter{0};
    return "quorvel_" + std::to_string(getpid()) + "_" + std::to_string(++counter) + "_" +
           std::to_string(g_random_int());
}

std::string portal_object_path(std::string_view kind, std::string_view unique_name, std::string_view token) {
    // An object path allows neither ':' nor '.', so the portal's rule drops the first and turns
    // the second into '_'. With kind "request" and token "t", ":1.42" gives
    // "/org/freedesktop/portal/desktop/request/1_42/t".
    std::string sender(unique_name.starts_with(':') ? unique_name.substr(1) : unique_name);
    for (char& c : sender)
        if (c == '.') c = '_';
    std::string path = "/org/freedesktop/portal/desktop/";
    path.append(kind).append("/").append(sender).append("/").append(token);
    return path;
}

std::expected<std::shared_ptr<DesktopPortal>, Error> DesktopPortal::on_session_bus(std::string app_id) {
    GError* error = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) return fail("no session bus: " + error_text(error));
    return on_connection(bus.get(), std::move(app_id));
}

std::shared_ptr<DesktopPortal> DesktopPortal::on_connection(GDBusConnection* connection, std::string app_id) {
    std::shared_ptr<DesktopPortal> portal(new DesktopPortal(connection, std::move(app_id)));
    // This cannot be done in the constructor: weak_from_this() is empty until a shared_ptr owns
    // the object.
    portal->watch_owner();
    return portal;
}

// Takes a reference of its own to the connection; the caller keeps the one it has.
DesktopPortal::DesktopPortal(GDBusConnection* connection, std::string app_id)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))), app_id_(std::move(app_id)) {}

DesktopPortal::~DesktopPortal() {
    if (owner_watch_ != 0) g_dbus_connection_signal_unsubscribe(connection_.get(), owner_watch_);
}

void DesktopPortal::watch_owner() {
    // A restarted portal knows nothing of us: register again at once, so
    // whatever it sends from now on is meant for this application id.
    owner_watch_ = g_dbus_connection_signal_subscribe(
        connection_.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        bus_name, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
            // The signal carries the name, the old owner and the new owner. An empty new owner
            // means the portal has left the bus, and there is nobody to register with yet.
            const gchar* new_owner = nullptr;
            g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
            if (new_owner == nullptr || *new_owner == '\0') return;
            // The subscription holds a weak pointer, so it does not keep the portal object alive.
            // The lock keeps it alive while ensure_registered() runs, and a signal that comes too
            // late finds nothing and is dropped.
            if (const auto portal = static_cast<std::weak_ptr<DesktopPortal>*>(data)->lock())
                portal->ensure_registered();
        },
        new std::weak_ptr<DesktopPortal>(weak_from_this()),
        [](gpointer data) { delete static_cast<std::weak_ptr<DesktopPortal>*>(data); });
}

void DesktopPortal::ensure_registered() {
    // Held across the bus calls, so of several threads arriving together one registers and the
    // others then find the owner already known.
    std::lock_guard lock(registration_mutex_);
    const auto owner = name_owner(connection_.get(), bus_name);
    // The owner is remembered whatever Register answered, so a portal without the Registry is
    // asked once per owner and not before every call. With no owner the code goes on, as the call
    // below can start the portal.
    if (owner && *owner == registered_owner_) return;
    // A portal without the Registry answers UnknownMethod or
    // UnknownInterface: nothing to do there. Any other failure shows at the
    // call that follows.
    GVariantPtr reply(g_dbus_connection_call_sync(connection_.get(), bus_name, object_path, registry_interface,
                                                  "Register", g_variant_new("(sa{sv})", app_id_.c_str(), nullptr),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, milliseconds(quick_timeout),
                                                  nullptr, nullptr));
    // The call may have started the portal: remember who answered.
    registered_owner_ = name_owner(connection_.get(), bus_name).value_or("");
}

std::expected<std::uint32_t, Error> DesktopPortal::interface_version(std::string_view interface) {
    ensure_registered();
    GError* error = nullptr;
    const std::string name(interface);
    GVariantPtr reply(g_dbus_connection_call_sync(
        connection_.get(), bus_name, object_path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", name.c_str(), "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        milliseconds(quick_timeout), nullptr, &error));
    if (!reply) return fail("the desktop portal does not offer " + name + ": " + error_text(error));
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    GVariantPtr owned(value);
    // The bus checks only that the reply holds a variant, not what is inside, and
    // g_variant_get_uint32 must not be given another type.
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32))
        return fail("the desktop portal gave " + name + " a version that is not a number");
    return g_variant_get_uint32(value);
}

std::expected<GVariantPtr, Error> DesktopPortal::request(std::string_view interface, std::string_view method,
                                                         GVariant* arguments, std::chrono::milliseconds timeout) {
    // Sinks a floating reference or adds one to a normal reference. Either way this function has
    // one to release, so the early returns below do not leak the arguments.
    GVariantPtr given(g_variant_ref_sink(arguments));
    const std::string name(interface);
    const std::string member(method);
    const std::string what = name + "." + member;
    const char* unique_name = g_dbus_connection_get_unique_name(connection_.get());
    // A peer-to-peer connection has no unique name, and without one the Request path cannot be
    // worked out.
    if (unique_name == nullptr) return fail(what + ": not a message bus connection");

    const std::string token = fresh_portal_token();
    auto call_arguments = with_handle_token(given.get(), token);
    if (!call_arguments) return std::unexpected(call_arguments.error());
    GVariantPtr call(g_variant_ref_sink(*call_arguments));

    ensure_registered();
    // Declared before the subscription and the timer, so it is destroyed after them.
    PrivateContext context;
    auto answer = std::make_shared<Answer>();
    const std::string expected_path = portal_object_path("request", unique_name, token);
    ResponseSubscription subscription(connection_.get(), expected_path, answer);

    GError* error = nullptr;
    GVariantPtr reply(g_dbus_connection_call_sync(connection_.get(), bus_name, object_path, name.c_str(),
                                                  member.c_str(), call.get(), G_VARIANT_TYPE("(o)"),
                                                  G_DBUS_CALL_FLAGS_NONE,
                                                  milliseconds(std::min(timeout, quick_timeout)), nullptr, &error));
    if (!reply) return fail(what + " failed: " + error_text(error));
    const gchar* handle = nullptr;
    // The handle points into the reply, which has to live until the Close call below has used it.
    g_variant_get(reply.get(), "(&o)", &handle);
    // Portals older than the handle_token rule pick a path of their own.
    if (expected_path != handle) subscription.move_to(handle, answer);

    // The loop sleeps inside each iteration until a source is ready. The timer sits on the same
    // context as the signal, so it wakes the loop even if the portal stays silent.
    TimeoutSource deadline(context.get(), timeout);
    while (!answer->received && !deadline.expired()) g_main_context_iteration(context.get(), TRUE);
    if (!answer->received) {
        // Whatever the portal still shows the user is of no use any more.
        GVariantPtr closed(g_dbus_connection_call_sync(connection_.get(), bus_name, handle, request_interface,
                                                       "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                       milliseconds(quick_timeout), nullptr, nullptr));
        return fail(what + ": no answer from the portal within " + std::to_string(timeout.count()) + " ms");
    }
    if (answer->response != 0) return fail(what + " refused: " + response_text(answer->response));
    if (!answer->results) return fail(what + ": the portal answered without results");
    // The move is needed to turn the move-only pointer, a member of the shared Answer, into the
    // returned value.
    return std::move(answer->results);
}

}  // namespace quorvel::gtk
