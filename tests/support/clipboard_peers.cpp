#include "support/clipboard_peers.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>

namespace quorvel::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

Atom atom(Display* display, const std::string& name) { return XInternAtom(display, name.c_str(), False); }

std::string name_of(Display* display, Atom value) {
    if (value == None) return {};
    char* name = XGetAtomName(display, value);
    if (name == nullptr) return {};
    std::string copy = name;
    XFree(name);
    return copy;
}

std::size_t item_size(int format) {
    if (format == 16) return sizeof(short);
    if (format == 32) return sizeof(long);
    return 1;
}

int item_count(const std::string& bytes, int format) { return static_cast<int>(bytes.size() / item_size(format)); }

bool is_meta(std::string_view target) {
    for (std::string_view meta : {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE", "INSERT_SELECTION",
                                  "INSERT_PROPERTY"}) {
        if (target == meta) return true;
    }
    return false;
}

// A window to receive conversions on; PropertyChangeMask is what INCR needs.
Window make_window(Display* display) {
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display, window, PropertyChangeMask);
    return window;
}

void wait_readable(Display* display, int milliseconds) {
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    ::poll(&fd, 1, milliseconds);
}

using EventMatch = std::function<bool(const XEvent&)>;

// The first event `match` accepts, leaving all others queued for their turn.
bool wait_for_event(Display* display, Clock::time_point deadline, const EventMatch& match, XEvent& out) {
    auto predicate = [](Display*, XEvent* event, XPointer arg) -> Bool {
        return (*reinterpret_cast<const EventMatch*>(arg))(*event) ? True : False;
    };
    while (true) {
        XPending(display);
        if (XCheckIfEvent(display, &out, predicate, reinterpret_cast<XPointer>(const_cast<EventMatch*>(&match)))) {
            return true;
        }
        if (Clock::now() >= deadline) return false;
        wait_readable(display, 10);
    }
}

struct Property {
    Atom type = None;
    int format = 0;
    std::string bytes;
};

// Reads and deletes a property of our window.
Property take_property(Display* display, Window window, Atom property) {
    Property taken;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 0x1FFFFFFF, True, AnyPropertyType, &type, &format, &count,
                           &after, &data) != Success) {
        return taken;
    }
    taken.type = type;
    taken.format = format;
    if (data != nullptr) {
        if (type != None) taken.bytes.assign(reinterpret_cast<const char*>(data), count * item_size(format));
        XFree(data);
    }
    return taken;
}

// One conversion to `window`, INCR included.
std::expected<SelectionData, std::string> fetch(Display* display, Window window, Atom selection, Atom target,
                                                Clock::time_point deadline) {
    const Atom property = atom(display, "QUORVEL_PEER_DATA");
    XDeleteProperty(display, window, property);
    XConvertSelection(display, selection, target, property, window, CurrentTime);
    XFlush(display);
    XEvent event;
    if (!wait_for_event(
            display, deadline,
            [&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == window; }, event)) {
        return std::unexpected("no answer");
    }
    if (event.xselection.property == None) return std::unexpected("refused");
    Property first = take_property(display, window, property);
    if (first.type == None) return std::unexpected("no data");
    if (first.type != atom(display, "INCR")) {
        return SelectionData{name_of(display, first.type), first.format, std::move(first.bytes)};
    }
    SelectionData data;
    const auto new_value = [&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == property &&
               e.xproperty.state == PropertyNewValue;
    };
    while (true) {
        if (!wait_for_event(display, deadline, new_value, event)) return std::unexpected("INCR transfer stalled");
        Property chunk = take_property(display, window, property);
        // A notice left from the INCR property itself: nothing there yet.
        if (chunk.type == None) continue;
        if (chunk.bytes.empty()) return data;
        data.type = name_of(display, chunk.type);
        data.format = chunk.format;
        data.bytes += chunk.bytes;
    }
}

std::vector<Atom> atoms_of(const SelectionData& data) {
    std::vector<Atom> atoms;
    if (data.format != 32) return atoms;
    for (std::size_t at = 0; at + sizeof(long) <= data.bytes.size(); at += sizeof(long)) {
        long value = 0;
        std::memcpy(&value, data.bytes.data() + at, sizeof(long));
        atoms.push_back(static_cast<Atom>(value));
    }
    return atoms;
}

void send_notify(Display* display, const XSelectionRequestEvent& request, Atom property) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = display;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.property = property;
    reply.xselection.time = request.time;
    XSendEvent(display, request.requestor, False, NoEventMask, &reply);
    XFlush(display);
}

void set_atoms(Display* display, Window window, Atom property, std::vector<Atom> atoms) {
    XChangeProperty(display, window, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
}

}  // namespace

std::string short_items(const std::vector<short>& items) {
    return {reinterpret_cast<const char*>(items.data()), items.size() * sizeof(short)};
}

std::string long_items(const std::vector<long>& items) {
    return {reinterpret_cast<const char*>(items.data()), items.size() * sizeof(long)};
}

std::expected<SelectionData, std::string> read_selection(const std::string& display_name, const std::string& selection,
                                                         const std::string& target, std::chrono::milliseconds timeout) {
    DisplayPtr display(XOpenDisplay(display_name.c_str()));
    if (!display) return std::unexpected("no display");
    const Window window = make_window(display.get());
    return fetch(display.get(), window, atom(display.get(), selection), atom(display.get(), target),
                 Clock::now() + timeout);
}

std::expected<std::vector<std::string>, std::string> read_targets(const std::string& display_name,
                                                                  const std::string& selection) {
    DisplayPtr display(XOpenDisplay(display_name.c_str()));
    if (!display) return std::unexpected("no display");
    const Window window = make_window(display.get());
    auto data = fetch(display.get(), window, atom(display.get(), selection), atom(display.get(), "TARGETS"),
                      Clock::now() + std::chrono::seconds(5));
    if (!data) return std::unexpected(data.error());
    std::vector<std::string> names;
    for (Atom value : atoms_of(*data)) names.push_back(name_of(display.get(), value));
    return names;
}

bool selection_has_owner(const std::string& display_name, const std::string& selection) {
    DisplayPtr display(XOpenDisplay(display_name.c_str()));
    return display && XGetSelectionOwner(display.get(), atom(display.get(), selection)) != None;
}

void disown_selection(const std::string& display_name, const std::string& selection) {
    DisplayPtr display(XOpenDisplay(display_name.c_str()));
    if (!display) return;
    XSetSelectionOwner(display.get(), atom(display.get(), selection), None, CurrentTime);
    XSync(display.get(), False);
}

// ---- SelectionOwner ------------------------------------------------------

struct SelectionOwner::Transfer {
    Window requestor = None;
    Atom property = None;
    Atom type = None;
    int format = 8;
    const std::string* bytes = nullptr;
    std::size_t offset = 0;
};

SelectionOwner::SelectionOwner(const std::string& display, const std::string& selection,
                               std::vector<OfferedTarget> targets, Behaviour behaviour)
    : display_(XOpenDisplay(display.c_str())), targets_(std::move(targets)), behaviour_(std::move(behaviour)) {
    if (display_ == nullptr) return;
    window_ = make_window(display_);
    selection_ = atom(display_, selection);
    XSetSelectionOwner(display_, selection_, window_, CurrentTime);
    owns_ = XGetSelectionOwner(display_, selection_) == window_;
    thread_ = std::thread([this] { run(); });
}

SelectionOwner::~SelectionOwner() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_ != nullptr) XCloseDisplay(display_);
}

std::vector<std::string> SelectionOwner::requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

void SelectionOwner::run() {
    bool stuck = false;
    bool first = true;
    while (!stop_) {
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == SelectionClear) {
                lost_ = true;
            } else if (event.type == PropertyNotify && !stuck) {
                continue_transfer(&event);
            } else if (event.type == SelectionRequest) {
                const std::string target = name_of(display_, event.xselectionrequest.target);
                {
                    std::lock_guard lock(mutex_);
                    requested_.push_back(target);
                }
                if (!behaviour_.hang_on.empty() && target == behaviour_.hang_on) stuck = true;
                if (stuck || target == behaviour_.ignore) continue;
                if (first) std::this_thread::sleep_for(behaviour_.first_answer_delay);
                first = false;
                if (const auto slow = behaviour_.render_time.find(target); slow != behaviour_.render_time.end()) {
                    std::this_thread::sleep_for(slow->second);
                }
                handle_request(&event);
                ++answered_;
            }
        }
        wait_readable(display_, 10);
    }
}

void SelectionOwner::handle_request(const void* raw) {
    const XSelectionRequestEvent& request = static_cast<const XEvent*>(raw)->xselectionrequest;
    const std::string target = name_of(display_, request.target);
    // Obsolete requestors name no property: the target stands in for it.
    const Atom property = request.property != None ? request.property : request.target;
    bool answered = false;
    if (target == "TARGETS") {
        std::vector<Atom> atoms{atom(display_, "TARGETS")};
        for (const std::string& name : behaviour_.advertised_only) atoms.push_back(atom(display_, name));
        if (behaviour_.lists_unknown_atom) atoms.push_back(0x1FFFFFF0);
        for (const OfferedTarget& offered : targets_) atoms.push_back(atom(display_, offered.name));
        set_atoms(display_, request.requestor, property, std::move(atoms));
        answered = true;
    } else if (target == "MULTIPLE" && behaviour_.hollow_multiple) {
        answered = true;
    } else if (target != behaviour_.refuse) {
        const auto offered = std::find_if(targets_.begin(), targets_.end(),
                                          [&](const OfferedTarget& t) { return t.name == target; });
        if (offered != targets_.end()) {
            const SelectionData& data = offered->data;
            const Atom type = atom(display_, data.type);
            if (data.bytes.size() > behaviour_.incr_above) {
                XSelectInput(display_, request.requestor, PropertyChangeMask);
                const long size = static_cast<long>(data.bytes.size());
                XChangeProperty(display_, request.requestor, property, atom(display_, "INCR"), 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&size), 1);
                transfers_.push_back({request.requestor, property, type, data.format, &data.bytes, 0});
            } else {
                XChangeProperty(display_, request.requestor, property, type, data.format, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(data.bytes.data()),
                                item_count(data.bytes, data.format));
            }
            answered = true;
        }
    }
    send_notify(display_, request, answered ? property : None);
}

// Each time the requestor deletes the property, the next chunk; a chunk of
// nothing ends the transfer.
void SelectionOwner::continue_transfer(const void* raw) {
    const XPropertyEvent& notice = static_cast<const XEvent*>(raw)->xproperty;
    if (notice.state != PropertyDelete) return;
    const auto transfer = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
        return t.requestor == notice.window && t.property == notice.atom;
    });
    if (transfer == transfers_.end()) return;
    const std::size_t unit = item_size(transfer->format);
    std::size_t size = std::min(behaviour_.chunk, transfer->bytes->size() - transfer->offset);
    size -= size % unit;
    XChangeProperty(display_, transfer->requestor, transfer->property, transfer->type, transfer->format,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(transfer->bytes->data() + transfer->offset),
                    static_cast<int>(size / unit));
    XFlush(display_);
    transfer->offset += size;
    if (size == 0) transfers_.erase(transfer);
}

// ---- SilentOwner ---------------------------------------------------------

SilentOwner::SilentOwner(const std::string& display, const std::string& selection)
    : display_(XOpenDisplay(display.c_str())) {
    if (display_ == nullptr) return;
    const Window window = make_window(display_);
    const Atom selection_atom = atom(display_, selection);
    XSetSelectionOwner(display_, selection_atom, window, CurrentTime);
    owns_ = XGetSelectionOwner(display_, selection_atom) == window;
}

SilentOwner::~SilentOwner() {
    if (display_ != nullptr) XCloseDisplay(display_);
}

// ---- FakeClipboardManager -----------------------------------------------

FakeClipboardManager::FakeClipboardManager(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (display_ == nullptr) return;
    window_ = make_window(display_);
    const Atom manager = atom(display_, "CLIPBOARD_MANAGER");
    XSetSelectionOwner(display_, manager, window_, CurrentTime);
    owns_ = XGetSelectionOwner(display_, manager) == window_;
    thread_ = std::thread([this] { run(); });
}

FakeClipboardManager::~FakeClipboardManager() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_ != nullptr) XCloseDisplay(display_);
}

int FakeClipboardManager::save_requests() const {
    std::lock_guard lock(mutex_);
    return save_requests_;
}

std::map<std::string, SelectionData> FakeClipboardManager::saved() const {
    std::lock_guard lock(mutex_);
    return saved_;
}

void FakeClipboardManager::run() {
    while (!stop_) {
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == SelectionRequest) handle_request(&event);
        }
        wait_readable(display_, 10);
    }
}

void FakeClipboardManager::handle_request(const void* raw) {
    const XSelectionRequestEvent& request = static_cast<const XEvent*>(raw)->xselectionrequest;
    const std::string target = name_of(display_, request.target);
    const Atom property = request.property != None ? request.property : request.target;
    if (target == "TARGETS") {
        set_atoms(display_, request.requestor, property, {atom(display_, "TARGETS"), atom(display_, "SAVE_TARGETS")});
        send_notify(display_, request, property);
        return;
    }
    if (target != "SAVE_TARGETS") {
        send_notify(display_, request, None);
        return;
    }

    // The requestor may list what to keep; otherwise everything it offers.
    std::vector<Atom> wanted;
    if (request.property != None) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, request.requestor, request.property, 0, 0x1FFFFFFF, False, XA_ATOM, &type,
                               &format, &count, &after, &data) == Success &&
            data != nullptr) {
            const auto* atoms = reinterpret_cast<const long*>(data);
            for (unsigned long i = 0; i < count; ++i) wanted.push_back(static_cast<Atom>(atoms[i]));
        }
        if (data != nullptr) XFree(data);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    const Atom clipboard = atom(display_, "CLIPBOARD");
    if (wanted.empty()) {
        if (auto targets = fetch(display_, window_, clipboard, atom(display_, "TARGETS"), deadline)) {
            wanted = atoms_of(*targets);
        }
    }
    std::map<std::string, SelectionData> copied;
    for (Atom wanted_target : wanted) {
        const std::string name = name_of(display_, wanted_target);
        if (is_meta(name)) continue;
        if (auto data = fetch(display_, window_, clipboard, wanted_target, deadline)) copied[name] = std::move(*data);
    }
    {
        std::lock_guard lock(mutex_);
        saved_ = std::move(copied);
        ++save_requests_;
    }
    // A side-effect target answers with an empty property of type NULL.
    const long nothing = 0;
    XChangeProperty(display_, request.requestor, property, atom(display_, "NULL"), 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&nothing), 0);
    send_notify(display_, request, property);
}

}  // namespace quorvel::testing
