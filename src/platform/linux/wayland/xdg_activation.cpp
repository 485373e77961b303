#include "platform/linux/wayland/xdg_activation.h"

#include <wayland-client.h>

#include <cstring>
#include <memory>
#include <string>

#include "xdg-activation-v1-client-protocol.h"

namespace quorvel::gtk {
namespace {

struct QueueDeleter {
    void operator()(wl_event_queue* queue) const { wl_event_queue_destroy(queue); }
};
struct WrapperDeleter {
    void operator()(wl_display* wrapper) const { wl_proxy_wrapper_destroy(wrapper); }
};
struct RegistryDeleter {
    void operator()(wl_registry* registry) const { wl_registry_destroy(registry); }
};
struct ActivationDeleter {
    void operator()(xdg_activation_v1* activation) const { xdg_activation_v1_destroy(activation); }
};

struct Found {
    std::unique_ptr<xdg_activation_v1, ActivationDeleter> activation;
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
    auto& found = *static_cast<Found*>(data);
    if (found.activation || std::strcmp(interface, xdg_activation_v1_interface.name) != 0) return;
    found.activation.reset(
        static_cast<xdg_activation_v1*>(wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1)));
}

void on_global_remove(void*, wl_registry*, std::uint32_t) {}

constexpr wl_registry_listener registry_listener{&on_global, &on_global_remove};

}  // namespace

Outcome activate_surface(wl_display* display, wl_surface* surface, std::string_view token) {
    if (display == nullptr || surface == nullptr) return fail("activation: no Wayland surface");
    std::unique_ptr<wl_event_queue, QueueDeleter> queue(wl_display_create_queue(display));
    if (!queue) return fail("activation: no event queue");
    std::unique_ptr<wl_display, WrapperDeleter> wrapper(static_cast<wl_display*>(wl_proxy_create_wrapper(display)));
    if (!wrapper) return fail("activation: no display wrapper");
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper.get()), queue.get());
    std::unique_ptr<wl_registry, RegistryDeleter> registry(wl_display_get_registry(wrapper.get()));
    Found found;
    wl_registry_add_listener(registry.get(), &registry_listener, &found);
    if (wl_display_roundtrip_queue(display, queue.get()) < 0) return fail("activation: the compositor is gone");
    if (!found.activation) return fail("activation: the compositor offers no xdg_activation_v1");
    const std::string text(token);
    xdg_activation_v1_activate(found.activation.get(), text.c_str(), surface);
    found.activation.reset();
    if (wl_display_roundtrip_queue(display, queue.get()) < 0) return fail("activation: the compositor is gone");
    return {};
}

}  // namespace quorvel::gtk
