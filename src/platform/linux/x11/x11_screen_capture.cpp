#include "platform/linux/x11/x11_screen_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quorvel::gtk {
namespace {

class DisplayLock {
public:
    explicit DisplayLock(Display* display) : display_(display) { XLockDisplay(display_); }
    ~DisplayLock() { XUnlockDisplay(display_); }
    DisplayLock(const DisplayLock&) = delete;
    DisplayLock& operator=(const DisplayLock&) = delete;

private:
    Display* display_;
};

class ErrorTrap;

// Xlib error handlers get no user data. Xlib calls the handler on the thread
// that reads the reply, which is the thread holding the display lock, so the
// trap of that thread is the one to fill.
thread_local ErrorTrap* active_trap = nullptr;

int trap_error(Display* display, XErrorEvent* event);

// Catches the errors of the requests sent while it exists, so a failed
// request is a returned error instead of Xlib's default handler ending the
// process. Must be created and destroyed with the display lock held.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display)
        : display_(display), first_serial_(NextRequest(display)), outer_(active_trap) {
        active_trap = this;
        previous_handler_ = XSetErrorHandler(trap_error);
    }
    ~ErrorTrap() {
        XSetErrorHandler(previous_handler_);
        active_trap = outer_;
    }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Waits until the server has handled every request so far; the first
    // error among ours, described, if there was one.
    std::optional<std::string> sync() {
        XSync(display_, False);
        if (!error_) return std::nullopt;
        char text[160] = {};
        XGetErrorText(display_, error_->error_code, text, sizeof text);
        return std::string(text) + " (request " + std::to_string(error_->request_code) + "." +
               std::to_string(error_->minor_code) + ")";
    }

    int handle(Display* display, XErrorEvent* event) {
        // Errors for requests sent before the trap (e.g. GTK's on the same
        // connection) or on another connection belong to whoever was there.
        if (display != display_ || event->serial < first_serial_) {
            return previous_handler_ ? previous_handler_(display, event) : 0;
        }
        if (!error_) error_ = *event;
        return 0;
    }

private:
    Display* display_;
    unsigned long first_serial_;
    ErrorTrap* outer_;
    XErrorHandler previous_handler_ = nullptr;
    std::optional<XErrorEvent> error_;
};

// An error on a thread without a trap (another connection, while ours is
// installed) has no handler to go to; it is dropped rather than ending the
// process.
int trap_error(Display* display, XErrorEvent* event) {
    return active_trap ? active_trap->handle(display, event) : 0;
}

// The only format we hand on is 32-bit little-endian B, G, R, unused.
std::expected<PixelLayout, Error> root_layout(Display* display) {
    const int screen = DefaultScreen(display);
    const Visual* visual = DefaultVisual(display, screen);
    const int depth = DefaultDepth(display, screen);
    if (visual->c_class != TrueColor || (depth != 24 && depth != 32) || visual->red_mask != 0xff0000 ||
        visual->green_mask != 0x00ff00 || visual->blue_mask != 0x0000ff) {
        return fail("screen capture supports only 24/32-bit TrueColor screens with 8-bit RGB channels (depth " +
                    std::to_string(depth) + ")");
    }
    return PixelLayout::bgrx;
}

Outcome check_image_format(const XImage& image) {
    if (image.bits_per_pixel != 32 || image.byte_order != LSBFirst) {
        return fail("screen capture supports only 32-bit little-endian pixels (got " +
                    std::to_string(image.bits_per_pixel) + " bits, " +
                    (image.byte_order == LSBFirst ? "LSB" : "MSB") + " first)");
    }
    return {};
}

// The picture where `source` has its pixels, kept there by `owner`: a
// screen is tens of megabytes, not worth a copy.
Image share_pixels(const XImage& source, PixelLayout layout, std::shared_ptr<const void> owner) {
    Image image;
    image.width = source.width;
    image.height = source.height;
    image.stride = static_cast<std::size_t>(source.bytes_per_line);
    image.layout = layout;
    image.shared_size = image.stride * static_cast<std::size_t>(source.height);
    image.shared_pixels = std::shared_ptr<const unsigned char>(
        std::move(owner), reinterpret_cast<const unsigned char*>(source.data));
    return image;
}

// Our mapping of a shared-memory segment. Pictures handed out hold it, so
// it outlives the capture's own use of the segment when they need it to.
struct Mapping {
    explicit Mapping(void* at) : address(at) {}
    ~Mapping() { shmdt(address); }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    void* address;
};

std::string describe(const Monitor& monitor) {
    return std::to_string(monitor.width) + "x" + std::to_string(monitor.height) + "+" +
           std::to_string(monitor.x) + "+" + std::to_string(monitor.y);
}

}  // namespace

struct X11ScreenCapture::SharedImage {
    XShmSegmentInfo segment{};
    XImage* image = nullptr;
    bool attached = false;
    std::shared_ptr<Mapping> mapping;

    // Whether a picture handed out still reads the segment, so the server
    // must not write the next one into it.
    bool in_use() const { return mapping && mapping.use_count() > 1; }

    std::expected<XImage*, Error> for_size(Display* display, int width, int height);
    void release(Display* display);
};

X11ScreenCapture::X11ScreenCapture(Display* display, CaptureTransport transport)
    : display_(display), use_shm_(false), shared_(std::make_unique<SharedImage>()) {
    if (transport == CaptureTransport::shared_memory_when_available) {
        DisplayLock lock(display_);
        use_shm_ = XShmQueryExtension(display_) == True;
    }
}

X11ScreenCapture::~X11ScreenCapture() {
    std::lock_guard guard(mutex_);
    DisplayLock lock(display_);
    shared_->release(display_);
}

std::expected<std::vector<Monitor>, Error> X11ScreenCapture::monitors() {
    DisplayLock lock(display_);
    const ::Window root = DefaultRootWindow(display_);

    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (XRRQueryExtension(display_, &event_base, &error_base) && XRRQueryVersion(display_, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 5))) {
        int count = 0;
        XRRMonitorInfo* list = XRRGetMonitors(display_, root, True, &count);
        std::vector<Monitor> result;
        for (int i = 0; list && i < count; ++i) {
            // A monitor without area cannot be captured; skip it, keep the order.
            if (list[i].width > 0 && list[i].height > 0) {
                result.push_back({list[i].x, list[i].y, list[i].width, list[i].height});
            }
        }
        if (list) XRRFreeMonitors(list);
        if (!result.empty()) return result;
    }

    // Asked fresh: DisplayWidth/DisplayHeight are only as current as the
    // last configuration event this connection handled.
    ::Window root_return = 0;
    int x = 0;
    int y = 0;
    unsigned int width = 0;
    unsigned int height = 0;
    unsigned int border = 0;
    unsigned int depth = 0;
    if (!XGetGeometry(display_, root, &root_return, &x, &y, &width, &height, &border, &depth)) {
        return fail("cannot read the size of the root window");
    }
    return std::vector<Monitor>{{0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)}};
}

std::expected<Image, Error> X11ScreenCapture::capture(const Monitor& monitor) {
    if (monitor.width <= 0 || monitor.height <= 0) {
        return fail("cannot capture an empty area " + describe(monitor));
    }
    std::lock_guard guard(mutex_);
    DisplayLock lock(display_);
    return capture_locked(monitor);
}

std::expected<Image, Error> X11ScreenCapture::capture_locked(const Monitor& monitor) {
    auto layout = root_layout(display_);
    if (!layout) return std::unexpected(layout.error());
    const ::Window root = DefaultRootWindow(display_);

    if (use_shm_) {
        auto image = shared_->for_size(display_, monitor.width, monitor.height);
        if (image) {
            if (auto format = check_image_format(**image); !format) return std::unexpected(format.error());
            ErrorTrap trap(display_);
            const Bool done = XShmGetImage(display_, root, *image, monitor.x, monitor.y, AllPlanes);
            if (auto error = trap.sync(); error || !done) {
                return fail("cannot capture " + describe(monitor) + ": " + error.value_or("XShmGetImage failed"));
            }
            return share_pixels(**image, *layout, shared_->mapping);
        }
        // The server could not attach our segment (e.g. it runs on another
        // machine); the core protocol works everywhere.
        use_shm_ = false;
    }

    ErrorTrap trap(display_);
    XImage* image = XGetImage(display_, root, monitor.x, monitor.y, static_cast<unsigned int>(monitor.width),
                              static_cast<unsigned int>(monitor.height), AllPlanes, ZPixmap);
    const auto error = trap.sync();
    if (!image || error) {
        if (image) XDestroyImage(image);
        return fail("cannot capture " + describe(monitor) + ": " + error.value_or("XGetImage failed"));
    }
    const std::shared_ptr<XImage> owned(image, [](XImage* unused) { XDestroyImage(unused); });
    if (auto format = check_image_format(*image); !format) return std::unexpected(format.error());
    return share_pixels(*image, *layout, owned);
}

std::expected<XImage*, Error> X11ScreenCapture::SharedImage::for_size(Display* display, int width, int height) {
    if (image && image->width == width && image->height == height && !in_use()) return image;
    release(display);

    const int screen = DefaultScreen(display);
    image = XShmCreateImage(display, DefaultVisual(display, screen),
                            static_cast<unsigned int>(DefaultDepth(display, screen)), ZPixmap, nullptr, &segment,
                            static_cast<unsigned int>(width), static_cast<unsigned int>(height));
    if (!image) return fail("XShmCreateImage failed");

    const auto bytes = static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(height);
    segment.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (segment.shmid < 0) {
        release(display);
        return fail("shmget failed");
    }
    void* address = shmat(segment.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        shmctl(segment.shmid, IPC_RMID, nullptr);
        segment.shmid = -1;
        release(display);
        return fail("shmat failed");
    }
    segment.shmaddr = static_cast<char*>(address);
    image->data = segment.shmaddr;
    mapping = std::make_shared<Mapping>(address);
    segment.readOnly = False;

    ErrorTrap trap(display);
    const Bool sent = XShmAttach(display, &segment);
    const auto error = trap.sync();
    // Marked for removal now that the server holds it (or failed to): the
    // segment disappears with the last detach even if we crash.
    shmctl(segment.shmid, IPC_RMID, nullptr);
    if (!sent || error) {
        release(display);
        return fail("XShmAttach failed: " + error.value_or("not sent"));
    }
    attached = true;
    return image;
}

void X11ScreenCapture::SharedImage::release(Display* display) {
    if (attached) {
        ErrorTrap trap(display);
        XShmDetach(display, &segment);
        // The server must let go before our mapping does.
        trap.sync();
        attached = false;
    }
    if (image) {
        // Frees only the XImage structure; the pixels are the segment.
        XDestroyImage(image);
        image = nullptr;
    }
    // Unmapped when the last picture that reads it goes.
    mapping.reset();
    segment = {};
}

}  // namespace quorvel::gtk
