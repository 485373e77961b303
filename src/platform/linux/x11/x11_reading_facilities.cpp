#include "platform/linux/x11/x11_reading_facilities.h"

#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <string>

#include "platform/jpeg/striped_jpeg_encoder.h"
#include "platform/linux/stage_log_file.h"
#include "platform/linux/thread_sleeper.h"
#include "platform/linux/x11/x11_focus_tracker.h"
#include "platform/linux/x11/x11_hotkeys.h"
#include "platform/linux/x11/x11_screen_capture.h"
#include "platform/linux/x11/xtest_input.h"
#include "reading/action_serializer.h"

namespace quorvel::gtk {
namespace {

// Screenshots run on worker threads; a connection of their own keeps them
// off GTK's and lets a capture never wait for the main loop.
class OwnedConnectionCapture final : public ScreenCapture {
public:
    static std::shared_ptr<ScreenCapture> open(const std::string& display_name) {
        Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
        if (display == nullptr) return nullptr;
        return std::make_shared<OwnedConnectionCapture>(display);
    }

    explicit OwnedConnectionCapture(Display* display) : display_(display), capture_(display) {}
    ~OwnedConnectionCapture() override = default;

    std::expected<std::vector<Monitor>, Error> monitors() override { return capture_.monitors(); }
    std::expected<Image, Error> capture(const Monitor& monitor) override { return capture_.capture(monitor); }

private:
    struct CloseDisplay {
        void operator()(Display* display) const { XCloseDisplay(display); }
    };
    // Declared first so it closes last, after the capture let go of it.
    std::unique_ptr<Display, CloseDisplay> display_;
    X11ScreenCapture capture_;
};

std::string default_display_name() {
    GdkDisplay* display = gdk_display_get_default();
    const char* name = display != nullptr ? gdk_display_get_name(display) : nullptr;
    return name != nullptr ? name : "";
}

// The release as the main loop sees it comes first in the noted steps.
X11ReadingFacilities::HotkeyDelivery noting_delivery(X11ReadingFacilities::HotkeyDelivery deliver,
                                                     std::shared_ptr<StageLog> stages) {
    if (!stages) return deliver;
    return [deliver = std::move(deliver), stages](const Hotkey& hotkey, HotkeyState state) {
        if (state == HotkeyState::released) stages->note("hotkey release seen");
        deliver(hotkey, state);
        if (state == HotkeyState::released) stages->note("hotkey handled");
    };
}

// While a hotkey is down the focus tracker looks at the focused window, so
// the action that starts on the release finds it looked up.
X11ReadingFacilities::HotkeyDelivery looking_ahead(X11ReadingFacilities::HotkeyDelivery deliver,
                                                   std::shared_ptr<std::weak_ptr<X11FocusTracker>> focus) {
    return [deliver = std::move(deliver), focus = std::move(focus)](const Hotkey& hotkey, HotkeyState state) {
        if (state == HotkeyState::pressed) {
            if (const auto tracker = focus->lock()) tracker->look_ahead();
        }
        deliver(hotkey, state);
    };
}

}  // namespace

X11ReadingFacilities::X11ReadingFacilities(HotkeyDelivery deliver, X11Clipboard::Poster post)
    : X11ReadingFacilities(std::move(deliver), std::move(post), StageLogFile::from_environment()) {}

X11ReadingFacilities::X11ReadingFacilities(HotkeyDelivery deliver, X11Clipboard::Poster post,
                                           std::shared_ptr<StageLog> stages)
    : X11ReadingFacilities(std::move(deliver), std::move(post), std::move(stages),
                           std::make_shared<std::weak_ptr<X11FocusTracker>>()) {}

X11ReadingFacilities::X11ReadingFacilities(HotkeyDelivery deliver, X11Clipboard::Poster post,
                                           std::shared_ptr<StageLog> stages,
                                           std::shared_ptr<std::weak_ptr<X11FocusTracker>> focus_slot)
    : hotkeys_(std::make_shared<X11HotkeyService>(
          looking_ahead(noting_delivery(std::move(deliver), stages), focus_slot))),
      clipboard_(std::make_shared<X11Clipboard>(post)),
      focus_slot_(focus_slot) {
    facilities_.stages = std::move(stages);
    const std::string display_name = default_display_name();
    std::weak_ptr<X11HotkeyService> grabs = hotkeys_;
    facilities_.hotkeys = hotkeys_;
    facilities_.clipboard = clipboard_;
    facilities_.input = std::make_shared<XTestInputSimulator>(display_name, [grabs] {
        const auto service = grabs.lock();
        return service && service->grab_active();
    });
    facilities_.screen = OwnedConnectionCapture::open(display_name);
    facilities_.jpeg = std::make_shared<jpeg::StripedJpegEncoder>();
    facilities_.sleeper = std::make_shared<ThreadSleeper>();
    facilities_.serializer = std::make_shared<ActionSerializer>();
    // Without it every program gets Ctrl+C and any clipboard owner counts.
    auto primary = std::make_shared<X11Clipboard>(std::move(post), X11Clipboard::default_request_timeout,
                                                  X11Selection::primary);
    // An id of the program's own X connection, to know its windows by.
    std::uint32_t our_window = 0;
    if (GdkDisplay* display = gdk_display_get_default(); display != nullptr && GDK_IS_X11_DISPLAY(display)) {
        our_window = static_cast<std::uint32_t>(XAllocID(gdk_x11_display_get_xdisplay(display)));
    }
    auto focus = X11FocusTracker::open(display_name, std::move(primary), our_window).value_or(nullptr);
    *focus_slot = focus;
    facilities_.focus = std::move(focus);
}

X11ReadingFacilities::~X11ReadingFacilities() = default;

void X11ReadingFacilities::tray_menu_opening() {
    if (const auto tracker = focus_slot_->lock()) tracker->look_ahead();
}

void X11ReadingFacilities::shut_down() {
    if (shut_down_) return;
    shut_down_ = true;
    hotkeys_->release();
    // Nothing to report at exit: without a manager the text goes with us.
    (void)clipboard_->offer_to_clipboard_manager();
}

}  // namespace quorvel::gtk
