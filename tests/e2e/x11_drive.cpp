// Acts on the X display as the user and other programs would.
//
//   x11_drive keys <combo>...       presses each combo (e.g. ctrl+alt+r) and
//                                   releases it in reverse order, XTest;
//                                   prints "released <ms since the epoch>"
//                                   once the server has each release
//   x11_drive down <key>...         presses each key (ctrl, alt, shift or a
//                                   keysym name) and keeps it down, XTest
//   x11_drive up <key>...           releases each key
//   x11_drive held                  prints the modifier keys down (keysym
//                                   names, left and right) or "none"
//   x11_drive pointer <x> <y>       moves the pointer
//   x11_drive monitors <split-x>    splits the screen into two monitors side
//                                   by side at split-x (RandR 1.5)
//   x11_drive click <button>        clicks a pointer button where the pointer is
//   x11_drive double-click <button> two clicks in quick succession
//   x11_drive focus-class <class>   gives the keyboard focus to the first
//                                   mapped window of that WM_CLASS
//   x11_drive owner <selection>     prints the owner window of a selection
//                                   (hexadecimal) or "none"
//   x11_drive find-class <class>    prints "<x> <y> <w> <h>" of the first
//                                   mapped window of that WM_CLASS, nested
//                                   ones included, or "none"
//   x11_drive mapped-type <type>    prints "yes" when a top-level window of
//                                   _NET_WM_WINDOW_TYPE_<type> is mapped
//   x11_drive supports <atom>       prints "yes" when the window manager lists
//                                   the atom in _NET_SUPPORTED, else "no"
//   x11_drive hold-grab <combo>     grabs the combination on the root window
//                                   as another program would, prints
//                                   "grabbed", and keeps it until stdin ends

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "vanishing_windows.h"

namespace {

std::vector<KeySym> parse_combo(const std::string& combo) {
    std::vector<KeySym> keys;
    std::size_t start = 0;
    while (start <= combo.size()) {
        const std::size_t end = combo.find('+', start);
        const std::string name = combo.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (name == "ctrl") keys.push_back(XK_Control_L);
        else if (name == "alt") keys.push_back(XK_Alt_L);
        else if (name == "shift") keys.push_back(XK_Shift_L);
        else keys.push_back(XStringToKeysym(name.c_str()));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return keys;
}

int press_combos(Display* display, char** combos, int count) {
    for (int c = 0; c < count; ++c) {
        std::vector<KeyCode> codes;
        for (KeySym keysym : parse_combo(combos[c])) {
            const KeyCode code = XKeysymToKeycode(display, keysym);
            if (code == 0) {
                std::fprintf(stderr, "x11_drive: no key for '%s'\n", combos[c]);
                return 1;
            }
            codes.push_back(code);
        }
        for (KeyCode code : codes) XTestFakeKeyEvent(display, code, True, CurrentTime);
        XSync(display, False);
        usleep(30'000);
        for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(display, *it, False, CurrentTime);
        XSync(display, False);
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        std::printf("released %.3f\n", static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6);
        usleep(30'000);
    }
    return 0;
}

int split_monitors(Display* display, int split) {
    const ::Window root = DefaultRootWindow(display);
    const int width = DisplayWidth(display, DefaultScreen(display));
    const int height = DisplayHeight(display, DefaultScreen(display));
    const int width_mm = DisplayWidthMM(display, DefaultScreen(display));
    const int height_mm = DisplayHeightMM(display, DefaultScreen(display));
    const int boxes[2][2] = {{0, split}, {split, width - split}};
    for (int i = 0; i < 2; ++i) {
        const std::string name = "E2E-" + std::to_string(i);
        XRRMonitorInfo monitor{};
        monitor.name = XInternAtom(display, name.c_str(), False);
        monitor.primary = i == 0;
        monitor.automatic = False;
        monitor.x = boxes[i][0];
        monitor.y = 0;
        monitor.width = boxes[i][1];
        monitor.height = height;
        monitor.mwidth = width_mm * boxes[i][1] / width;
        monitor.mheight = height_mm;
        monitor.noutput = 0;
        monitor.outputs = nullptr;
        XRRSetMonitor(display, root, &monitor);
    }
    XSync(display, False);
    return 0;
}

bool is_viewable(Display* display, ::Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

::Window find_class(Display* display, ::Window parent, const std::string& wanted) {
    ::Window root = 0, up = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, parent, &root, &up, &children, &count)) return 0;
    ::Window found = 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
        XClassHint hint{};
        if (XGetClassHint(display, children[i], &hint)) {
            if (hint.res_class != nullptr && wanted == hint.res_class && is_viewable(display, children[i]))
                found = children[i];
            if (hint.res_name != nullptr) XFree(hint.res_name);
            if (hint.res_class != nullptr) XFree(hint.res_class);
        }
        if (found == 0) found = find_class(display, children[i], wanted);
    }
    if (children != nullptr) XFree(children);
    return found;
}

int print_class_geometry(Display* display, const std::string& wanted) {
    const ::Window root = DefaultRootWindow(display);
    const ::Window window = find_class(display, root, wanted);
    XWindowAttributes attributes{};
    if (window == 0 || !XGetWindowAttributes(display, window, &attributes)) {
        std::puts("none");
        return 0;
    }
    int x = 0, y = 0;
    ::Window child = 0;
    if (!XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child)) {
        std::puts("none");
        return 0;
    }
    std::printf("%d %d %d %d\n", x, y, attributes.width, attributes.height);
    return 0;
}

int print_type_mapped(Display* display, const std::string& type) {
    const Atom property = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
    const Atom wanted = XInternAtom(display, ("_NET_WM_WINDOW_TYPE_" + type).c_str(), False);
    ::Window root = DefaultRootWindow(display), up = 0, *children = nullptr;
    unsigned count = 0;
    bool mapped = false;
    if (XQueryTree(display, root, &root, &up, &children, &count)) {
        for (unsigned i = 0; i < count && !mapped; ++i) {
            Atom actual = 0;
            int format = 0;
            unsigned long items = 0, remaining = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display, children[i], property, 0, 8, False, XA_ATOM, &actual, &format, &items,
                                   &remaining, &data) == Success && data != nullptr) {
                const auto* atoms = reinterpret_cast<const Atom*>(data);
                for (unsigned long a = 0; a < items; ++a) {
                    if (atoms[a] == wanted && is_viewable(display, children[i])) mapped = true;
                }
                XFree(data);
            }
        }
        if (children != nullptr) XFree(children);
    }
    std::puts(mapped ? "yes" : "no");
    return 0;
}

int hold_grab(Display* display, const std::string& combo) {
    unsigned modifiers = 0;
    KeyCode code = 0;
    for (KeySym keysym : parse_combo(combo)) {
        if (keysym == XK_Control_L) modifiers |= ControlMask;
        else if (keysym == XK_Alt_L) modifiers |= Mod1Mask;
        else if (keysym == XK_Shift_L) modifiers |= ShiftMask;
        else code = XKeysymToKeycode(display, keysym);
    }
    XGrabKey(display, code, modifiers, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    std::puts("grabbed");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

int print_supported(Display* display, const char* name) {
    const Atom wanted = XInternAtom(display, name, False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long left = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_SUPPORTED", False), 0,
                           4096, False, XA_ATOM, &type, &format, &count, &left, &data) == Success &&
        data != nullptr) {
        if (format == 32) {
            const auto* atoms = reinterpret_cast<const Atom*>(data);
            for (unsigned long i = 0; i < count; ++i) found = found || atoms[i] == wanted;
        }
        XFree(data);
    }
    std::puts(found ? "yes" : "no");
    return 0;
}

// Each key of `names` pressed (or released) in turn, once the server has it.
int send_keys(Display* display, char** names, int count, bool press) {
    for (int n = 0; n < count; ++n) {
        for (KeySym keysym : parse_combo(names[n])) {
            const KeyCode code = XKeysymToKeycode(display, keysym);
            if (code == 0) {
                std::fprintf(stderr, "x11_drive: no key for '%s'\n", names[n]);
                return 1;
            }
            XTestFakeKeyEvent(display, code, press ? True : False, CurrentTime);
            XSync(display, False);
        }
    }
    return 0;
}

int print_held_modifiers(Display* display) {
    char keys[32] = {};
    XQueryKeymap(display, keys);
    std::string held;
    for (KeySym keysym : {XK_Control_L, XK_Control_R, XK_Alt_L, XK_Alt_R, XK_Shift_L, XK_Shift_R, XK_Super_L,
                          XK_Super_R}) {
        const KeyCode code = XKeysymToKeycode(display, keysym);
        if (code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0) {
            held += (held.empty() ? "" : " ") + std::string(XKeysymToString(keysym));
        }
    }
    std::puts(held.empty() ? "none" : held.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || (argc < 3 && std::string(argv[1]) != "held")) {
        std::fprintf(stderr, "usage: x11_drive keys|down|up|held|pointer|monitors|hold-grab ...\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "x11_drive: cannot open display\n");
        return 2;
    }
    quorvel::testing::tolerate_vanishing_windows();
    const std::string command = argv[1];
    int status = 2;
    if (command == "keys") {
        status = press_combos(display, argv + 2, argc - 2);
    } else if (command == "down" || command == "up") {
        status = send_keys(display, argv + 2, argc - 2, command == "down");
    } else if (command == "held") {
        status = print_held_modifiers(display);
    } else if (command == "pointer" && argc == 4) {
        XTestFakeMotionEvent(display, -1, std::stoi(argv[2]), std::stoi(argv[3]), CurrentTime);
        XSync(display, False);
        status = 0;
    } else if (command == "monitors") {
        status = split_monitors(display, std::stoi(argv[2]));
    } else if (command == "click") {
        const unsigned button = static_cast<unsigned>(std::stoi(argv[2]));
        XTestFakeButtonEvent(display, button, True, CurrentTime);
        XSync(display, False);
        usleep(30'000);
        XTestFakeButtonEvent(display, button, False, CurrentTime);
        XSync(display, False);
        status = 0;
    } else if (command == "double-click") {
        const unsigned button = static_cast<unsigned>(std::stoi(argv[2]));
        for (int click = 0; click < 2; ++click) {
            XTestFakeButtonEvent(display, button, True, CurrentTime);
            XTestFakeButtonEvent(display, button, False, CurrentTime);
            XSync(display, False);
            usleep(20'000);
        }
        status = 0;
    } else if (command == "focus-class") {
        const ::Window window = find_class(display, DefaultRootWindow(display), argv[2]);
        status = 1;
        if (window == 0) {
            std::fprintf(stderr, "x11_drive: no mapped window of class %s\n", argv[2]);
        } else {
            quorvel::testing::window_went_away();  // only the focus request counts
            XSetInputFocus(display, window, RevertToParent, CurrentTime);
            XSync(display, False);
            if (quorvel::testing::window_went_away())
                std::fprintf(stderr, "x11_drive: the window of class %s went away\n", argv[2]);
            else
                status = 0;
        }
    } else if (command == "owner") {
        const ::Window owner = XGetSelectionOwner(display, XInternAtom(display, argv[2], False));
        if (owner == None) std::puts("none");
        else std::printf("%lx\n", owner);
        status = 0;
    } else if (command == "find-class") {
        status = print_class_geometry(display, argv[2]);
    } else if (command == "mapped-type") {
        status = print_type_mapped(display, argv[2]);
    } else if (command == "hold-grab") {
        status = hold_grab(display, argv[2]);
    } else if (command == "supports") {
        status = print_supported(display, argv[2]);
    } else {
        std::fprintf(stderr, "x11_drive: unknown command %s\n", command.c_str());
    }
    XCloseDisplay(display);
    return status;
}
