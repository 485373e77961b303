#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include "app/error.h"
#include "reading/facilities.h"

// Xlib's own name for a connection, without pulling Xlib's macros (None,
// Bool, Status...) into every file that includes this one.
struct _XDisplay;
using Display = _XDisplay;

namespace quorvel::gtk {

enum class CaptureTransport {
    // MIT-SHM when the server offers it and accepts our segment, else core.
    shared_memory_when_available,
    // Plain XGetImage; lets tests cover the path remote displays take.
    core_protocol,
};

// Screenshots of the default screen's root window. The Display is borrowed
// and may be shared with GTK's main thread, so every Xlib call runs under
// XLockDisplay (the process must have called XInitThreads). The Display
// must outlive this object, whose destructor detaches the shared segment.
class X11ScreenCapture final : public ScreenCapture {
public:
    explicit X11ScreenCapture(Display* display,
                              CaptureTransport transport = CaptureTransport::shared_memory_when_available);
    ~X11ScreenCapture() override;
    X11ScreenCapture(const X11ScreenCapture&) = delete;
    X11ScreenCapture& operator=(const X11ScreenCapture&) = delete;

    std::expected<std::vector<Monitor>, Error> monitors() override;
    std::expected<Image, Error> capture(const Monitor& monitor) override;

private:
    struct SharedImage;

    std::expected<Image, Error> capture_locked(const Monitor& monitor);

    Display* display_;
    bool use_shm_;
    std::mutex mutex_;
    // The MIT-SHM segment and its XImage, kept for the next capture of the
    // same size. Only touched with mutex_ and the display lock held.
    std::unique_ptr<SharedImage> shared_;
};

}  // namespace quorvel::gtk
