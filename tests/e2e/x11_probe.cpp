// Looks at the program's window from outside, as a window manager would.
//
//   x11_probe state <title>   prints absent, unmapped or mapped
//   x11_probe close <title>   sends a close request (WM_DELETE_WINDOW)
//   x11_probe hints <title>   prints "min <w> <h> max <w> <h>" (0 when unset)
//   x11_probe size <title>    prints "<w> <h>"
//   x11_probe icon <title>    prints the sizes in _NET_WM_ICON, e.g. "16 24 32"
//   x11_probe focus <title>   prints "focused" when the keyboard focus is in the window
//   x11_probe windows <title> prints one line per window with that title, the
//                             first one made first: "mapped|unmapped <icon sizes>"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vanishing_windows.h"

namespace {

bool accepts_close(Display* display, ::Window window) {
    Atom* protocols = nullptr;
    int count = 0;
    if (!XGetWMProtocols(display, window, &protocols, &count)) return false;
    const Atom wanted = XInternAtom(display, "WM_DELETE_WINDOW", False);
    bool found = false;
    for (int i = 0; i < count; ++i) found = found || protocols[i] == wanted;
    XFree(protocols);
    return found;
}

// GTK keeps an unmapped client-leader window with the same name; the leader
// names itself in WM_CLIENT_LEADER.
bool is_client_leader(Display* display, ::Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, remaining = 0;
    unsigned char* data = nullptr;
    const Atom property = XInternAtom(display, "WM_CLIENT_LEADER", False);
    bool leader = false;
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_WINDOW, &type, &format, &items, &remaining,
                           &data) == Success &&
        data != nullptr) {
        leader = items == 1 && *reinterpret_cast<::Window*>(data) == window;
        XFree(data);
    }
    return leader;
}

// The tray icon's embedding window and the tray menu's popup carry the
// application's title too; only the main window is of the normal type.
bool is_normal_window(Display* display, ::Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, remaining = 0;
    unsigned char* data = nullptr;
    const Atom property = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
    const Atom normal = XInternAtom(display, "_NET_WM_WINDOW_TYPE_NORMAL", False);
    const bool found = XGetWindowProperty(display, window, property, 0, 1, False, XA_ATOM, &type, &format, &items,
                                          &remaining, &data) == Success &&
                       items == 1 && *reinterpret_cast<const Atom*>(data) == normal;
    if (data != nullptr) XFree(data);
    return found;
}

std::vector<::Window> children_of(Display* display, ::Window window) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    std::vector<::Window> found;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return found;
    found.assign(children, children + count);
    if (children != nullptr) XFree(children);
    return found;
}

// The application's top-level windows with that title, bottom of the
// stack first; under a window manager that frames them, inside their
// frames.
std::vector<::Window> find_windows(Display* display, const std::string& title) {
    std::vector<::Window> found;
    const auto titled = [&](::Window window) {
        char* name = nullptr;
        bool matches = false;
        if (XFetchName(display, window, &name) && name != nullptr) {
            matches = title == name && accepts_close(display, window) && !is_client_leader(display, window) &&
                      is_normal_window(display, window);
            XFree(name);
        }
        return matches;
    };
    for (const ::Window top : children_of(display, DefaultRootWindow(display))) {
        if (titled(top)) {
            found.push_back(top);
            continue;
        }
        for (const ::Window inner : children_of(display, top)) {
            if (titled(inner)) found.push_back(inner);
        }
    }
    return found;
}

// The first of them: the Reader window, made before any other.
::Window find_window(Display* display, const std::string& title) {
    const auto found = find_windows(display, title);
    return found.empty() ? 0 : found.front();
}

// The sizes in _NET_WM_ICON, e.g. "16 24 32".
std::string icon_sizes(Display* display, ::Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, remaining = 0;
    unsigned char* data = nullptr;
    const Atom property = XInternAtom(display, "_NET_WM_ICON", False);
    std::string sizes;
    if (XGetWindowProperty(display, window, property, 0, 1L << 22, False, XA_CARDINAL, &type, &format, &items,
                           &remaining, &data) == Success &&
        data != nullptr) {
        // Width, height, then width * height pixels, image after image.
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i + 2 <= items;) {
            const unsigned long width = values[i], height = values[i + 1];
            sizes += (sizes.empty() ? "" : " ") + std::to_string(width);
            if (width != height) sizes += "x" + std::to_string(height);
            i += 2 + width * height;
        }
        XFree(data);
    }
    return sizes;
}

bool is_mapped(Display* display, ::Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: x11_probe state|close|hints|size <title>\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "x11_probe: cannot open display\n");
        return 2;
    }
    quorvel::testing::tolerate_vanishing_windows();
    const std::string command = argv[1];
    const ::Window window = find_window(display, argv[2]);
    int status = 0;
    if (command == "windows") {
        for (const ::Window each : find_windows(display, argv[2]))
            std::printf("%s %s\n", is_mapped(display, each) ? "mapped" : "unmapped", icon_sizes(display, each).c_str());
    } else if (command == "state") {
        XWindowAttributes attributes{};
        if (window == 0 || !XGetWindowAttributes(display, window, &attributes)) std::puts("absent");
        else std::puts(attributes.map_state == IsViewable ? "mapped" : "unmapped");
    } else if (window == 0) {
        std::fprintf(stderr, "x11_probe: no window titled '%s'\n", argv[2]);
        status = 1;
    } else if (command == "close") {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        quorvel::testing::window_went_away();  // only the close request counts
        XSendEvent(display, window, False, NoEventMask, &event);
        XSync(display, False);
        if (quorvel::testing::window_went_away()) {
            std::fprintf(stderr, "x11_probe: the window titled '%s' went away\n", argv[2]);
            status = 1;
        }
    } else if (command == "hints") {
        XSizeHints hints{};
        long supplied = 0;
        XGetWMNormalHints(display, window, &hints, &supplied);
        std::printf("min %d %d max %d %d\n", hints.flags & PMinSize ? hints.min_width : 0,
                    hints.flags & PMinSize ? hints.min_height : 0, hints.flags & PMaxSize ? hints.max_width : 0,
                    hints.flags & PMaxSize ? hints.max_height : 0);
    } else if (command == "size") {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, window, &attributes)) {
            std::printf("%d %d\n", attributes.width, attributes.height);
        } else {
            std::fprintf(stderr, "x11_probe: the window titled '%s' went away\n", argv[2]);
            status = 1;
        }
    } else if (command == "focus") {
        ::Window focus = 0;
        int revert = 0;
        XGetInputFocus(display, &focus, &revert);
        // The focus may sit on a child; walk up to the top-level window.
        while (focus != 0 && focus != PointerRoot && focus != window) {
            ::Window root = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(display, focus, &root, &parent, &children, &count)) break;
            if (children != nullptr) XFree(children);
            focus = parent == root ? 0 : parent;
        }
        std::puts(focus == window ? "focused" : "elsewhere");
    } else if (command == "icon") {
        std::puts(icon_sizes(display, window).c_str());
    } else {
        std::fprintf(stderr, "x11_probe: unknown command %s\n", command.c_str());
        status = 2;
    }
    XCloseDisplay(display);
    return status;
}
