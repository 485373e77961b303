/*
 * Reads the text of the primary selection over a short-lived Wayland connection. A first round
 * trip collects the registry's globals and decides which data-control protocol to bind; a second
 * lets the new device announce its offers and name the primary one. The best text type offered is
 * then requested through a pipe, which is read until the owner closes it. One deadline, fixed at
 * the start, covers all these waits. Listeners write into plain local objects through raw
 * pointers, so those objects must stay in place for as long as events are dispatched.
 */
#include "platform/linux/wayland/data_control_selection.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "ext-data-control-v1-client-protocol.h"
#include "platform/linux/unique_fd.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace quorvel::gtk {
namespace {

using Clock = std::chrono::steady_clock;

// The MIME types that carry text, best first. The first is what toolkits
// offer; the X names come from selections that XWayland bridges.
constexpr std::array<std::string_view, 4> text_types = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain",
                                                        "TEXT"};

// The two data-control protocols have the same requests and events under
// other names; one traits type per protocol lets one reader serve both.
struct ExtProtocol {
    using Manager = ext_data_control_manager_v1;
    using Device = ext_data_control_device_v1;
    using Offer = ext_data_control_offer_v1;
    using DeviceListener = ext_data_control_device_v1_listener;
    using OfferListener = ext_data_control_offer_v1_listener;
    static constexpr const wl_interface* manager_interface = &ext_data_control_manager_v1_interface;
    // Version 1 already has the primary selection, so on_global takes this manager at whatever
    // version it is announced.
    static constexpr std::uint32_t version = 1;
    static Device* get_device(Manager* manager, wl_seat* seat) {
        return ext_data_control_manager_v1_get_data_device(manager, seat);
    }
    static void add_listener(Device* device, const DeviceListener* listener, void* data) {
        ext_data_control_device_v1_add_listener(device, listener, data);
    }
    static void add_listener(Offer* offer, const OfferListener* listener, void* data) {
        ext_data_control_offer_v1_add_listener(offer, listener, data);
    }
    static void receive(Offer* offer, const char* type, int fd) { ext_data_control_offer_v1_receive(offer, type, fd); }
    // Overloading on the object's type lets ProtocolDeleter destroy a manager, device or offer
    // through the same call.
    static void destroy(Manager* manager) { ext_data_control_manager_v1_destroy(manager); }
    static void destroy(Device* device) { ext_data_control_device_v1_destroy(device); }
    static void destroy(Offer* offer) { ext_data_control_offer_v1_destroy(offer); }
};

// Version 2 is the first with the primary selection.
struct WlrProtocol {
    using Manager = zwlr_data_control_manager_v1;
    using Device = zwlr_data_control_device_v1;
    using Offer = zwlr_data_control_offer_v1;
    using DeviceListener = zwlr_data_control_device_v1_listener;
    using OfferListener = zwlr_data_control_offer_v1_listener;
    static constexpr const wl_interface* manager_interface = &zwlr_data_control_manager_v1_interface;
    static constexpr std::uint32_t version = 2;
    static Device* get_device(Manager* manager, wl_seat* seat) {
        return zwlr_data_control_manager_v1_get_data_device(manager, seat);
    }
    static void add_listener(Device* device, const DeviceListener* listener, void* data) {
        zwlr_data_control_device_v1_add_listener(device, listener, data);
    }
    static void add_listener(Offer* offer, const OfferListener* listener, void* data) {
        zwlr_data_control_offer_v1_add_listener(offer, listener, data);
    }
    static void receive(Offer* offer, const char* type, int fd) { zwlr_data_control_offer_v1_receive(offer, type, fd); }
    static void destroy(Manager* manager) { zwlr_data_control_manager_v1_destroy(manager); }
    static void destroy(Device* device) { zwlr_data_control_device_v1_destroy(device); }
    static void destroy(Offer* offer) { zwlr_data_control_offer_v1_destroy(offer); }
};

// Carries no state, so an Owned pointer needs only the object itself; the protocol to call is
// fixed by the template argument.
template <class Protocol, class Object>
struct ProtocolDeleter {
    void operator()(Object* object) const { Protocol::destroy(object); }
};

template <class Protocol, class Object>
using Owned = std::unique_ptr<Object, ProtocolDeleter<Protocol, Object>>;

// Disconnecting ends the connection under every object made from it, so the display has to be
// declared before them and thus destroyed last.
struct DisplayDeleter {
    void operator()(wl_display* display) const { wl_display_disconnect(display); }
};
struct RegistryDeleter {
    void operator()(wl_registry* registry) const { wl_registry_destroy(registry); }
};
struct SeatDeleter {
    void operator()(wl_seat* seat) const {
        // wl_seat.release exists from version 5; older seats are only forgotten.
        if (wl_seat_get_version(seat) >= WL_SEAT_RELEASE_SINCE_VERSION)
            wl_seat_release(seat);
        else
            wl_seat_destroy(seat);
    }
};

// What the registry announces that matters here.
struct Globals {
    // Each optional holds the registry's numeric name for a global, the number wl_registry_bind
    // needs, and is empty when the global was not announced.
    std::optional<std::uint32_t> ext_manager;
    std::optional<std::uint32_t> wlr_manager;  // version 2 or later only
    std::optional<std::uint32_t> seat;
    // The version to bind the seat with, which later decides how SeatDeleter lets go of it.
    std::uint32_t seat_version = 1;
};

// Runs once for each global, from inside the dispatching that roundtrip does. It only records
// names; binding waits until the whole list is known, so that the ext protocol can be preferred
// whatever the order of announcement.
void on_global(void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
    auto& globals = *static_cast<Globals*>(data);
    const std::string_view announced = interface;
    if (announced == ext_data_control_manager_v1_interface.name) globals.ext_manager = name;
    if (announced == zwlr_data_control_manager_v1_interface.name && version >= WlrProtocol::version)
        globals.wlr_manager = name;
    // The first seat: where the user works (compositors have one).
    if (announced == wl_seat_interface.name && !globals.seat) {
        globals.seat = name;
        // Binding above the announced version is a protocol error, and nothing here needs more
        // than the release request. A seat announced at version 9 is bound at 5 and released; one
        // at version 3 is bound at 3 and only destroyed.
        globals.seat_version = std::min<std::uint32_t>(version, WL_SEAT_RELEASE_SINCE_VERSION);
    }
}

// Must exist although it does nothing: libwayland aborts on an event whose listener entry is null.
void on_global_remove(void*, wl_registry*, std::uint32_t) {}

constexpr wl_registry_listener registry_listener = {on_global, on_global_remove};

// The offers the device announces and which one is the primary selection.
template <class Protocol>
class DeviceState {
public:
    using Offer = typename Protocol::Offer;

    // An offer with the MIME types announced for it so far. The offer's listener holds this
    // object's address, so it must not move.
    struct Announced {
        Owned<Protocol, Offer> offer;
        std::vector<std::string> types;
    };

    // The compositor sends one event for each type; the string is copied because it is valid only
    // during the callback.
    static constexpr typename Protocol::OfferListener offer_listener = {
        [](void* data, Offer*, const char* type) { static_cast<Announced*>(data)->types.emplace_back(type); },
    };

    // The entries are matched by position to the protocol's events, so their order must stay as it
    // is. The lambdas capture nothing, as they have to convert to plain C function pointers; the
    // state arrives through data.
    static constexpr typename Protocol::DeviceListener device_listener = {
        // data_offer
        [](void* data, typename Protocol::Device*, Offer* offer) {
            auto& state = *static_cast<DeviceState*>(data);
            auto announced = std::make_unique<Announced>();
            announced->offer.reset(offer);
            // The listener has to be attached here, before control returns to libwayland, because
            // the events with the offer's types follow directly and would otherwise be dropped.
            Protocol::add_listener(offer, &offer_listener, announced.get());
            state.offers_.push_back(std::move(announced));
        },
        // selection: the CLIPBOARD, never read here
        [](void*, typename Protocol::Device*, Offer*) {},
        // finished
        [](void* data, typename Protocol::Device*) { static_cast<DeviceState*>(data)->finished_ = true; },
        // primary_selection
        [](void* data, typename Protocol::Device*, Offer* offer) {
            auto& state = *static_cast<DeviceState*>(data);
            // The last event wins, and a null offer clears the selection. Replaced offers stay in
            // offers_ until the state is destroyed.
            state.primary_ = offer;
        },
    };

    bool finished() const { return finished_; }

    // The primary selection's offer and its types; null when there is none.
    const Announced* primary() const {
        if (primary_ == nullptr) return nullptr;
        for (const auto& announced : offers_)
            if (announced->offer.get() == primary_) return announced.get();
        return nullptr;
    }

private:
    // Holds the offers of both selections, since data_offer does not tell which one an offer will
    // serve. The unique_ptr keeps each Announced at its address while the vector grows.
    std::vector<std::unique_ptr<Announced>> offers_;
    // Not owned: points to an offer that offers_ owns.
    Offer* primary_ = nullptr;
    bool finished_ = false;
};

// The result goes to poll, where a negative timeout would mean waiting without limit; hence the
// floor of zero. With zero, poll still reports data that is already there.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// A round trip bounded in time: wl_display_roundtrip would wait for ever on
// a compositor that stopped answering.
Outcome roundtrip(wl_display* display, Clock::time_point deadline) {
    bool done = false;
    // The compositor answers requests in order, so when this callback fires, the events caused by
    // earlier requests have been dispatched too.
    wl_callback* callback = wl_display_sync(display);
    static constexpr wl_callback_listener listener = {
        [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; },
    };
    wl_callback_add_listener(callback, &listener, &done);
    // Declared after done, so the callback is destroyed first on every return. After a timeout no
    // late answer can then write to a variable that is gone.
    std::unique_ptr<wl_callback, decltype(&wl_callback_destroy)> owned(callback, &wl_callback_destroy);
    while (!done) {
        // A read can be prepared only while the event queue is empty, so events queued earlier are
        // dispatched until it is. From here on, each path must either read or cancel the read.
        while (wl_display_prepare_read(display) != 0)
            if (wl_display_dispatch_pending(display) < 0) return fail("data-control: the compositor connection broke");
        // The dispatching just above may have run the callback already. Polling then would wait
        // for an event that need not come and end in a false timeout.
        if (done) {
            wl_display_cancel_read(display);
            break;
        }
        // Requests sit in a client-side buffer, so without a flush the compositor would never see
        // the sync. EAGAIN means the socket is full for the moment; the rest stays queued for a
        // later pass.
        if (wl_display_flush(display) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display);
            return fail("data-control: the compositor connection broke");
        }
        pollfd ready{wl_display_get_fd(display), POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left_until(deadline).count()));
        if (polled <= 0) {
            wl_display_cancel_read(display);
            // A signal is not a timeout: the loop starts over and the wait is computed again from
            // the same deadline.
            if (polled < 0 && errno == EINTR) continue;
            return fail("data-control: the compositor did not answer in time");
        }
        // Reading only queues the events; dispatching runs the listeners, among them the one that
        // sets done.
        if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0)
            return fail("data-control: the compositor connection broke");
    }
    return {};
}

// Reads the pipe to its end; the owner writes and closes it.
std::expected<std::string, Error> read_to_end(int fd, Clock::time_point deadline) {
    std::string bytes;
    char chunk[64 * 1024];
    while (true) {
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left_until(deadline).count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return fail("data-control: the selection's owner did not finish sending it in time");
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(std::string("data-control: reading the selection failed: ") + std::strerror(errno));
        if (got == 0) return bytes;
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
}

// Does the work after the globals are known, for either protocol. The registry and seat are
// borrowed from the caller and must outlive the call. Any failure from here on is an error, not
// "unavailable", since the compositor does offer the protocol.
template <class Protocol>
std::expected<DataControlRead, Error> read_with(wl_display* display, wl_registry* registry, std::uint32_t manager_name,
                                                wl_seat* seat, Clock::time_point deadline) {
    Owned<Protocol, typename Protocol::Manager> manager(static_cast<typename Protocol::Manager*>(
        wl_registry_bind(registry, manager_name, Protocol::manager_interface, Protocol::version)));
    // Declared before the device, so that it is destroyed after it: the device's listener points
    // here. The offers go with the state, still ahead of the manager.
    DeviceState<Protocol> state;
    Owned<Protocol, typename Protocol::Device> device(Protocol::get_device(manager.get(), seat));
    Protocol::add_listener(device.get(), &DeviceState<Protocol>::device_listener, &state);
    // The compositor tells the current selections right after the device
    // is made.
    if (auto done = roundtrip(display, deadline); !done) return std::unexpected(done.error());
    if (state.finished()) return fail("data-control: the compositor ended the data device");
    const auto* primary = state.primary();
    if (primary == nullptr) return fail("data-control: there is no primary selection");

    std::string_view type;
    // The outer loop runs over our preferences, not the owner's order: for an offer of "TEXT" and
    // then "UTF8_STRING", the latter is chosen.
    for (const auto candidate : text_types)
        if (std::find(primary->types.begin(), primary->types.end(), candidate) != primary->types.end()) {
            type = candidate;
            break;
        }
    if (type.empty()) return fail("data-control: the primary selection holds no text");

    int ends[2];
    // Close-on-exec keeps the ends out of child processes; a child holding the write end would
    // keep the reader from seeing the end of the data.
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail("data-control: no pipe");
    UniqueFd read_end(ends[0]);
    {
        UniqueFd write_end(ends[1]);
        Protocol::receive(primary->offer.get(), std::string(type).c_str(), write_end.get());
        // Nothing dispatches this display afterwards, so the request must leave now; left in the
        // buffer, the owner would never be asked and the read would run into the deadline.
        if (wl_display_flush(display) < 0) return fail("data-control: the compositor connection broke");
        // Ours closes here, so the end of the data is seen once the owner
        // closes its copy.
    }
    auto bytes = read_to_end(read_end.get(), deadline);
    if (!bytes) return std::unexpected(bytes.error());
    return DataControlRead{DataControlAnswer::text, std::move(*bytes)};
}

}  // namespace

std::expected<DataControlRead, Error> read_primary_by_data_control(const std::string& wayland_display,
                                                                    std::chrono::milliseconds timeout) {
    // Fixed once for all steps: with a timeout of 1000 ms, round trips that take 300 ms leave 700
    // ms for the owner to send its text.
    const auto deadline = Clock::now() + timeout;
    std::unique_ptr<wl_display, DisplayDeleter> display(
        wl_display_connect(wayland_display.empty() ? nullptr : wayland_display.c_str()));
    if (!display) return DataControlRead{};
    std::unique_ptr<wl_registry, RegistryDeleter> registry(wl_display_get_registry(display.get()));
    Globals globals;
    wl_registry_add_listener(registry.get(), &registry_listener, &globals);
    if (auto done = roundtrip(display.get(), deadline); !done) return std::unexpected(done.error());
    // Without a seat there is no device to ask for, so this too counts as unavailable and not as a
    // failure.
    if (!globals.seat || (!globals.ext_manager && !globals.wlr_manager)) return DataControlRead{};

    std::unique_ptr<wl_seat, SeatDeleter> seat(static_cast<wl_seat*>(
        wl_registry_bind(registry.get(), *globals.seat, &wl_seat_interface, globals.seat_version)));
    // With both managers announced, ext is used and there is no second attempt through wlr if it
    // fails.
    if (globals.ext_manager)
        return read_with<ExtProtocol>(display.get(), registry.get(), *globals.ext_manager, seat.get(), deadline);
    return read_with<WlrProtocol>(display.get(), registry.get(), *globals.wlr_manager, seat.get(), deadline);
}

}  // namespace quorvel::gtk
