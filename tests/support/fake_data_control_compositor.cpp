/*
 * Runs a small Wayland server on its own thread that offers a seat and, as configured, the ext and
 * wlr data control managers, each with its own text. A client that asks for a data device is told
 * at once of one plain text offer as the primary selection and of an empty regular selection; when
 * it asks to receive the offer, the text is written to its descriptor. start() prepares socket and
 * globals before the thread exists, and from then on the display belongs to that thread until the
 * destructor has joined it.
 */
#include "support/fake_data_control_compositor.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server.h>

#include "ext-data-control-v1-server-protocol.h"
#include "wlr-data-control-unstable-v1-server-protocol.h"

namespace quorvel::testing {
namespace {

// Fits each request without arguments that ends an object, so all the tables below share it.
void destroy_resource(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }

// The text a protocol's offers deliver, kept as the offer's user data.
void write_text(wl_resource* offer, const char* type, std::int32_t fd) {
    // Not a copy: the string lives in the compositor's offer_, and the pointer came here by way of
    // global, manager and offer.
    const auto* text = static_cast<const std::string*>(wl_resource_get_user_data(offer));
    // For another type nothing is written, and the reader just sees the end of the data when the
    // descriptor closes.
    if (std::string_view(type) == "text/plain;charset=utf-8") {
        // A write may take only part: if 3 of 5 bytes go out, the next one starts at byte 3 with 2
        // left. An error ends the loop, and the descriptor is closed either way, which is how the
        // reader learns that the text is over.
        std::size_t written = 0;
        while (written < text->size()) {
            const ssize_t step = ::write(fd, text->data() + written, text->size() - written);
            if (step <= 0) break;
            written += static_cast<std::size_t>(step);
        }
    }
    ::close(fd);
}

// Serves the pointer, keyboard and touch requests alike, as they share one signature.
void seat_get_device(wl_client*, wl_resource*, std::uint32_t) {}

// Filled by position, so the entries must keep the order of the protocol's requests. The same goes
// for the tables below.
const struct wl_seat_interface seat_implementation = {seat_get_device, seat_get_device, seat_get_device,
                                                      destroy_resource};

void bind_seat(wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
    wl_resource* seat = wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
    wl_resource_set_implementation(seat, &seat_implementation, nullptr, nullptr);
    // No input devices. The seat is there because a client must name one to get a data device.
    wl_seat_send_capabilities(seat, 0);
}

// ---- ext-data-control-v1 ----

const struct ext_data_control_offer_v1_interface ext_offer_implementation = {
    [](wl_client*, wl_resource* offer, const char* type, std::int32_t fd) { write_text(offer, type, fd); },
    destroy_resource};

// Selections set by the client are accepted and ignored, so what it reads stays the configured
// text.
const struct ext_data_control_device_v1_interface ext_device_implementation = {
    [](wl_client*, wl_resource*, wl_resource*) {}, destroy_resource, [](wl_client*, wl_resource*, wl_resource*) {}};

const struct ext_data_control_manager_v1_interface ext_manager_implementation = {
    [](wl_client*, wl_resource*, std::uint32_t) {},
    [](wl_client* client, wl_resource* manager, std::uint32_t id, wl_resource*) {
        const int version = wl_resource_get_version(manager);
        wl_resource* device = wl_resource_create(client, &ext_data_control_device_v1_interface, version, id);
        wl_resource_set_implementation(device, &ext_device_implementation, nullptr, nullptr);
        // Id 0 lets the server pick the id, as it is the server that introduces an offer.
        wl_resource* offer = wl_resource_create(client, &ext_data_control_offer_v1_interface, version, 0);
        // Hands on the text pointer that binding stored in the manager, for write_text to find.
        wl_resource_set_implementation(offer, &ext_offer_implementation, wl_resource_get_user_data(manager), nullptr);
        // The order matters: the client has to learn of the offer before events name its type or
        // make it a selection.
        ext_data_control_device_v1_send_data_offer(device, offer);
        ext_data_control_offer_v1_send_offer(offer, "text/plain;charset=utf-8");
        // Null says the regular clipboard is empty, so a client that reads it instead of the
        // primary selection finds no text.
        ext_data_control_device_v1_send_selection(device, nullptr);
        ext_data_control_device_v1_send_primary_selection(device, offer);
    },
    destroy_resource};

// `text` is the pointer given when the global was created, so managers of the two protocols
// deliver different texts.
void bind_ext(wl_client* client, void* text, std::uint32_t version, std::uint32_t id) {
    wl_resource* manager =
        wl_resource_create(client, &ext_data_control_manager_v1_interface, static_cast<int>(version), id);
    wl_resource_set_implementation(manager, &ext_manager_implementation, text, nullptr);
}

// ---- zwlr_data_control (the primary selection from version 2) ----

const struct zwlr_data_control_offer_v1_interface wlr_offer_implementation = {
    [](wl_client*, wl_resource* offer, const char* type, std::int32_t fd) { write_text(offer, type, fd); },
    destroy_resource};

const struct zwlr_data_control_device_v1_interface wlr_device_implementation = {
    [](wl_client*, wl_resource*, wl_resource*) {}, destroy_resource, [](wl_client*, wl_resource*, wl_resource*) {}};

// The same steps as for the ext protocol, on the wlr types.
const struct zwlr_data_control_manager_v1_interface wlr_manager_implementation = {
    [](wl_client*, wl_resource*, std::uint32_t) {},
    [](wl_client* client, wl_resource* manager, std::uint32_t id, wl_resource*) {
        const int version = wl_resource_get_version(manager);
        wl_resource* device = wl_resource_create(client, &zwlr_data_control_device_v1_interface, version, id);
        wl_resource_set_implementation(device, &wlr_device_implementation, nullptr, nullptr);
        wl_resource* offer = wl_resource_create(client, &zwlr_data_control_offer_v1_interface, version, 0);
        wl_resource_set_implementation(offer, &wlr_offer_implementation, wl_resource_get_user_data(manager), nullptr);
        zwlr_data_control_device_v1_send_data_offer(device, offer);
        zwlr_data_control_offer_v1_send_offer(offer, "text/plain;charset=utf-8");
        zwlr_data_control_device_v1_send_selection(device, nullptr);
        // A client bound at version 1 does not know this event and must not be sent it; it gets
        // the offer and the empty regular selection only.
        if (version >= ZWLR_DATA_CONTROL_DEVICE_V1_PRIMARY_SELECTION_SINCE_VERSION)
            zwlr_data_control_device_v1_send_primary_selection(device, offer);
    },
    destroy_resource};

void bind_wlr(wl_client* client, void* text, std::uint32_t version, std::uint32_t id) {
    wl_resource* manager =
        wl_resource_create(client, &zwlr_data_control_manager_v1_interface, static_cast<int>(version), id);
    wl_resource_set_implementation(manager, &wlr_manager_implementation, text, nullptr);
}

}  // namespace

std::expected<void, std::string> FakeDataControlCompositor::start(const std::string& folder,
                                                                  FakeDataControlOffer offer) {
    // Moved into the member first, because the globals keep pointers to its texts long after this
    // call returns.
    offer_ = std::move(offer);
    socket_ = folder + "/wayland-fake";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equal length is refused too, which leaves room for the closing zero byte. copy() does not
    // write one; it comes from the zeroed address.
    if (socket_.size() >= sizeof address.sun_path) return std::unexpected("socket path too long");
    socket_.copy(address.sun_path, socket_.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binding fails if the path already exists, so each running compositor needs a folder of its
    // own.
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0) {
        if (fd >= 0) ::close(fd);
        return std::unexpected("no socket");
    }
    display_ = wl_display_create();
    // Once added, the descriptor belongs to the display, which closes it when destroyed; only a
    // failure closes it here.
    if (display_ == nullptr || wl_display_add_socket_fd(display_, fd) != 0) {
        ::close(fd);
        return std::unexpected("no server");
    }
    wl_global_create(display_, &wl_seat_interface, 1, nullptr, bind_seat);
    // Version 0 leaves a protocol out, so a test can offer either one, both or neither.
    if (offer_.ext_version > 0)
        wl_global_create(display_, &ext_data_control_manager_v1_interface, static_cast<int>(offer_.ext_version),
                         &offer_.ext_text, bind_ext);
    if (offer_.wlr_version > 0)
        wl_global_create(display_, &zwlr_data_control_manager_v1_interface, static_cast<int>(offer_.wlr_version),
                         &offer_.wlr_text, bind_wlr);
    // Comes after the globals, since the display is not to be used from two threads at once.
    thread_ = std::thread([this] { serve(); });
    return {};
}

void FakeDataControlCompositor::serve() {
    wl_event_loop* loop = wl_display_get_event_loop(display_);
    while (!stopping_.load()) {
        // Returns after 50 ms at the latest when idle, so that stopping_ is looked at again.
        wl_event_loop_dispatch(loop, 50);
        // Events are only buffered while requests are handled; this sends them to the clients.
        wl_display_flush_clients(display_);
    }
}

// Joining first gives the display back to this thread. Clients go before the display, as
// destroying the display does not disconnect them.
FakeDataControlCompositor::~FakeDataControlCompositor() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
    if (display_ != nullptr) {
        wl_display_destroy_clients(display_);
        wl_display_destroy(display_);
    }
    // The display was given a descriptor and not a path, so the socket file has to be removed
    // here.
    if (!socket_.empty()) ::unlink(socket_.c_str());
}

}  // namespace quorvel::testing
