#include "platform/linux/x11/x_selection_reader.h"

#include "platform/linux/x11/x_target_tier.h"
#include "platform/linux/x11/xcb_connection.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

namespace quorvel::gtk {

using Clock = XSelectionReader::Clock;

struct XSelectionReader::Connection : XcbConnection {
    xcb_atom_t selection = XCB_ATOM_NONE;
    xcb_atom_t targets = XCB_ATOM_NONE;
    xcb_atom_t utf8_string = XCB_ATOM_NONE;
    xcb_atom_t incr = XCB_ATOM_NONE;
    xcb_atom_t multiple = XCB_ATOM_NONE;
    xcb_atom_t atom_pair = XCB_ATOM_NONE;
    // One property per target asked for at once; more are named as needed.
    std::vector<xcb_atom_t> properties;
    // Atom names never change while the server runs.
    std::unordered_map<xcb_atom_t, std::string> names;
};

namespace {

using Connection = XSelectionReader::Connection;

// Every name asked at once: one wait for all of them.
std::optional<std::vector<xcb_atom_t>> intern_all(xcb_connection_t* xcb, const std::vector<std::string>& names) {
    std::vector<xcb_intern_atom_cookie_t> cookies;
    cookies.reserve(names.size());
    for (const std::string& name : names) {
        cookies.push_back(xcb_intern_atom(xcb, 0, static_cast<std::uint16_t>(name.size()), name.data()));
    }
    std::vector<xcb_atom_t> atoms;
    bool all = true;
    for (const auto cookie : cookies) {
        auto reply = xcb_answer(xcb, cookie, xcb_intern_atom_reply);
        all = all && reply;
        atoms.push_back(reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE});
    }
    if (!all) return std::nullopt;
    return atoms;
}

SelectionFailure failure(SelectionMiss miss, std::string message) {
    return {miss, std::move(message)};
}

// Makes sure there are `count` properties to receive answers in.
bool enough_properties(Connection& connection, std::size_t count) {
    if (connection.properties.size() >= count) return true;
    std::vector<std::string> names;
    for (std::size_t i = connection.properties.size(); i < count; ++i) {
        names.push_back("QUORVEL_SELECTION_" + std::to_string(i));
    }
    auto atoms = intern_all(connection.xcb, names);
    if (!atoms) return false;
    connection.properties.insert(connection.properties.end(), atoms->begin(), atoms->end());
    return true;
}

// The names of `atoms`, those not yet known asked for at once.
bool learn_names(Connection& connection, const std::vector<xcb_atom_t>& atoms) {
    std::vector<std::pair<xcb_atom_t, xcb_get_atom_name_cookie_t>> asked;
    for (const xcb_atom_t atom : atoms) {
        if (atom == XCB_ATOM_NONE || connection.names.contains(atom)) continue;
        if (std::ranges::any_of(asked, [atom](const auto& pair) { return pair.first == atom; })) continue;
        asked.emplace_back(atom, xcb_get_atom_name(connection.xcb, atom));
    }
    bool all = true;
    for (const auto& [atom, cookie] : asked) {
        auto reply = xcb_answer(connection.xcb, cookie, xcb_get_atom_name_reply);
        if (!reply) {
            all = false;
            continue;
        }
        connection.names.emplace(atom, std::string(xcb_get_atom_name_name(reply.get()),
                                                   static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get()))));
    }
    return all;
}

// The window an owner puts its answers on, for one call; destroyed with it.
class Requestor {
public:
    Requestor(xcb_connection_t* xcb, xcb_window_t root) : xcb_(xcb), window_(xcb_generate_id(xcb)) {
        // PropertyChange from the start: INCR pieces come as property changes.
        const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(xcb, XCB_COPY_FROM_PARENT, window_, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    }
    ~Requestor() {
        xcb_destroy_window(xcb_, window_);
        xcb_flush(xcb_);
    }
    Requestor(const Requestor&) = delete;
    Requestor& operator=(const Requestor&) = delete;

    xcb_window_t window() const { return window_; }

private:
    xcb_connection_t* xcb_;
    xcb_window_t window_;
};

// One target on its way from the owner.
struct Transfer {
    enum class State { asked, reading, in_pieces, done, refused };
    xcb_atom_t target = XCB_ATOM_NONE;
    xcb_atom_t property = XCB_ATOM_NONE;
    State state = State::asked;
    xcb_atom_t type = XCB_ATOM_NONE;
    int item_bits = 8;
    std::string bytes;  // as they came over the wire

    bool finished() const { return state == State::done || state == State::refused; }
};

using Event = std::unique_ptr<xcb_generic_event_t, FreeXcbReply>;

// The next event, waiting for it until `deadline`; null once the deadline
// passed or the connection broke.
Event next_event(xcb_connection_t* xcb, Clock::time_point deadline) {
    while (true) {
        if (xcb_generic_event_t* raw = xcb_poll_for_event(xcb)) return Event(raw);
        if (xcb_connection_has_error(xcb) != 0) return nullptr;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) return nullptr;
        pollfd ready{xcb_get_file_descriptor(xcb), POLLIN, 0};
        // Rounded up, so a wait under a millisecond does not spin.
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()) + 1);
        if (polled < 0 && errno != EINTR) return nullptr;
        if (polled == 0 && Clock::now() >= deadline) {
            if (xcb_generic_event_t* raw = xcb_poll_for_event(xcb)) return Event(raw);
            return nullptr;
        }
    }
}

// Marks what `event` says about the transfers; those whose property now
// holds something to read are added to `to_read`.
void note_event(const xcb_generic_event_t* event, xcb_window_t window, std::vector<Transfer>& transfers,
                std::vector<Transfer*>& to_read) {
    const std::uint8_t kind = event->response_type & 0x7f;
    if (kind == XCB_SELECTION_NOTIFY) {
        const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
        if (notify->requestor != window) return;
        for (Transfer& transfer : transfers) {
            if (transfer.state != Transfer::State::asked || transfer.target != notify->target) continue;
            if (notify->property == XCB_ATOM_NONE) {
                transfer.state = Transfer::State::refused;
            } else {
                // Read where the owner says it put the answer.
                transfer.property = notify->property;
                transfer.state = Transfer::State::reading;
                to_read.push_back(&transfer);
            }
            return;
        }
    } else if (kind == XCB_PROPERTY_NOTIFY) {
        const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        if (notify->window != window || notify->state != XCB_PROPERTY_NEW_VALUE) return;
        for (Transfer& transfer : transfers) {
            if (transfer.state == Transfer::State::in_pieces && transfer.property == notify->atom) {
                if (std::ranges::find(to_read, &transfer) == to_read.end()) to_read.push_back(&transfer);
                return;
            }
        }
    }
}

// Reads and deletes each property in `to_read`, all asked at once. The
// deletion is what asks an INCR owner for its next piece.
void take_properties(const Connection& connection, xcb_window_t window, const std::vector<Transfer*>& to_read) {
    xcb_connection_t* xcb = connection.xcb;
    std::vector<xcb_get_property_cookie_t> cookies;
    cookies.reserve(to_read.size());
    for (const Transfer* transfer : to_read) {
        cookies.push_back(
            xcb_get_property(xcb, 1, window, transfer->property, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4));
    }
    for (std::size_t i = 0; i < to_read.size(); ++i) {
        Transfer& transfer = *to_read[i];
        auto reply = xcb_answer(xcb, cookies[i], xcb_get_property_reply);
        if (!reply) {
            transfer.state = Transfer::State::refused;
            continue;
        }
        const int length = std::max(xcb_get_property_value_length(reply.get()), 0);
        const auto* value = static_cast<const char*>(xcb_get_property_value(reply.get()));
        if (transfer.state == Transfer::State::reading) {
            if (reply->type == connection.incr) {
                transfer.state = Transfer::State::in_pieces;
                continue;
            }
            if (reply->type == XCB_ATOM_NONE) {
                // No property where the owner said: it gave nothing.
                transfer.state = Transfer::State::refused;
                continue;
            }
            transfer.type = reply->type;
            transfer.item_bits = reply->format;
            transfer.bytes.assign(value, static_cast<std::size_t>(length));
            transfer.state = Transfer::State::done;
        } else if (transfer.state == Transfer::State::in_pieces) {
            if (length == 0 && reply->type != XCB_ATOM_NONE) {
                transfer.state = Transfer::State::done;
                continue;
            }
            if (reply->type == XCB_ATOM_NONE) continue;  // already taken; the next change brings the piece
            transfer.type = reply->type;
            transfer.item_bits = reply->format;
            transfer.bytes.append(value, static_cast<std::size_t>(length));
        }
    }
}

// Asks the owner for every transfer's target at once, answers to come to
// `window`.
void ask_for(const Connection& connection, xcb_window_t window, const std::vector<Transfer>& transfers) {
    for (const Transfer& transfer : transfers) {
        xcb_convert_selection(connection.xcb, window, connection.selection, transfer.target, transfer.property,
                              XCB_CURRENT_TIME);
    }
    xcb_flush(connection.xcb);
}

// Follows the owner's answers until every transfer is finished or the
// deadline passes.
void follow(const Connection& connection, xcb_window_t window, std::vector<Transfer>& transfers,
            Clock::time_point deadline) {
    xcb_connection_t* xcb = connection.xcb;
    const auto all_finished = [&] { return std::ranges::all_of(transfers, &Transfer::finished); };
    while (!all_finished()) {
        Event event = next_event(xcb, deadline);
        if (!event) return;
        // Everything already here is dealt with before any reading: the
        // properties it names are then asked for together.
        std::vector<Transfer*> to_read;
        note_event(event.get(), window, transfers, to_read);
        while (xcb_generic_event_t* raw = xcb_poll_for_queued_event(xcb)) {
            const Event queued(raw);
            note_event(queued.get(), window, transfers, to_read);
        }
        take_properties(connection, window, to_read);
        xcb_flush(xcb);
    }
}

// What became of a MULTIPLE request.
enum class MultipleAnswer {
    answered,  // the owner converted the targets (some may be refused)
    refused,   // refused, malformed, or said done having converted nothing
    silent,    // no answer by the time given
};

// Every transfer through one MULTIPLE request: the owner converts them all
// in a single answer, instead of taking a turn of its event loop for each.
// Unless answered, nothing has been read.
MultipleAnswer fetch_through_multiple(const Connection& connection, std::vector<Transfer>& transfers,
                                      xcb_atom_t pairs_property, Clock::time_point multiple_deadline,
                                      Clock::time_point deadline) {
    xcb_connection_t* xcb = connection.xcb;
    std::vector<xcb_atom_t> pairs;
    for (const Transfer& transfer : transfers) {
        pairs.push_back(transfer.target);
        pairs.push_back(transfer.property);
    }
    const Requestor requestor(xcb, connection.root);
    xcb_change_property(xcb, XCB_PROP_MODE_REPLACE, requestor.window(), pairs_property, connection.atom_pair, 32,
                        static_cast<std::uint32_t>(pairs.size()), pairs.data());
    std::vector<Transfer> multiple{{.target = connection.multiple, .property = pairs_property}};
    ask_for(connection, requestor.window(), multiple);
    follow(connection, requestor.window(), multiple, multiple_deadline);
    const Transfer& answer = multiple.front();
    if (!answer.finished()) return MultipleAnswer::silent;
    if (answer.state != Transfer::State::done || answer.item_bits != 32 || answer.bytes.size() != pairs.size() * 4) {
        return MultipleAnswer::refused;
    }
    // The owner puts None in place of each property it could not fill.
    std::vector<Transfer*> to_read;
    for (std::size_t i = 0; i < transfers.size(); ++i) {
        xcb_atom_t filled = XCB_ATOM_NONE;
        std::memcpy(&filled, answer.bytes.data() + (2 * i + 1) * 4, 4);
        if (filled == XCB_ATOM_NONE) {
            transfers[i].state = Transfer::State::refused;
        } else {
            transfers[i].property = filled;
            transfers[i].state = Transfer::State::reading;
            to_read.push_back(&transfers[i]);
        }
    }
    take_properties(connection, requestor.window(), to_read);
    xcb_flush(xcb);
    // What comes in pieces (INCR) follows.
    follow(connection, requestor.window(), transfers, deadline);
    if (std::ranges::none_of(transfers, [](const Transfer& t) { return t.state == Transfer::State::done; })) {
        // Nothing came of it: an owner that only claims to know MULTIPLE.
        for (std::size_t i = 0; i < transfers.size(); ++i) {
            transfers[i] = Transfer{.target = pairs[2 * i], .property = pairs[2 * i + 1]};
        }
        return MultipleAnswer::refused;
    }
    return MultipleAnswer::answered;
}

// What one save has learnt of the owner's MULTIPLE.
enum class MultipleSupport { untried, works, useless };

// The transfers at `positions` of `transfers`, followed until `deadline`:
// through one MULTIPLE request when there are several and the owner lists
// MULTIPLE, else each on its own, all at once. Until MULTIPLE has worked
// once, an owner that does not answer it within a quarter of the time is
// asked target by target; once it has, a slow answer is only slow, and
// asking again would give the owner the same work twice. `pairs_property`
// is used by none of the transfers.
void fetch_batch(const Connection& connection, std::vector<Transfer>& transfers,
                 const std::vector<std::size_t>& positions, xcb_atom_t pairs_property, MultipleSupport& multiple,
                 Clock::time_point deadline) {
    if (positions.empty()) return;
    std::vector<Transfer> batch;
    for (const std::size_t position : positions) batch.push_back(transfers[position]);
    bool asked = false;
    if (batch.size() > 1 && multiple != MultipleSupport::useless) {
        const auto multiple_deadline =
            multiple == MultipleSupport::works ? deadline : Clock::now() + (deadline - Clock::now()) / 4;
        const MultipleAnswer answer =
            fetch_through_multiple(connection, batch, pairs_property, multiple_deadline, deadline);
        asked = answer == MultipleAnswer::answered || multiple == MultipleSupport::works;
        if (answer == MultipleAnswer::answered) multiple = MultipleSupport::works;
        if (answer == MultipleAnswer::refused) {
            multiple = MultipleSupport::useless;
            asked = false;
        }
        if (answer == MultipleAnswer::silent && multiple != MultipleSupport::works) multiple = MultipleSupport::useless;
    }
    if (!asked) {
        const Requestor requestor(connection.xcb, connection.root);
        ask_for(connection, requestor.window(), batch);
        follow(connection, requestor.window(), batch, deadline);
    }
    for (std::size_t i = 0; i < positions.size(); ++i) transfers[positions[i]] = std::move(batch[i]);
}

// Xlib and GTK keep each 32-bit item in a C long, sign-extended.
std::string as_longs(const std::string& wire) {
    std::string longs(wire.size() / 4 * sizeof(long), '\0');
    for (std::size_t i = 0; i < wire.size() / 4; ++i) {
        std::int32_t item = 0;
        std::memcpy(&item, wire.data() + i * 4, 4);
        const long widened = item;
        std::memcpy(longs.data() + i * sizeof(long), &widened, sizeof(long));
    }
    return longs;
}

std::optional<xcb_window_t> owner_of(xcb_connection_t* xcb, xcb_get_selection_owner_cookie_t cookie) {
    auto reply = xcb_answer(xcb, cookie, xcb_get_selection_owner_reply);
    if (!reply) return std::nullopt;
    return reply->owner;
}

// Asks for `transfers` and, in the same wait, who owns the selection, then
// follows the answers unless nobody does. The owner, or nothing when the
// server did not say.
std::optional<xcb_window_t> ask_owner_and_follow(const Connection& connection, std::vector<Transfer>& transfers,
                                                 Clock::time_point deadline) {
    const Requestor requestor(connection.xcb, connection.root);
    const auto owner_asked = xcb_get_selection_owner(connection.xcb, connection.selection);
    ask_for(connection, requestor.window(), transfers);
    const auto owner = owner_of(connection.xcb, owner_asked);
    if (owner && *owner != XCB_NONE) follow(connection, requestor.window(), transfers, deadline);
    return owner;
}

}  // namespace

std::expected<std::unique_ptr<XSelectionReader>, Error> XSelectionReader::open(const std::string& display_name,
                                                                               std::string_view selection) {
    auto connection = std::make_unique<Connection>();
    if (auto connected = connection->connect(display_name); !connected) {
        return fail("selection: " + connected.error().message);
    }
    const auto atoms = intern_all(connection->xcb,
                                  {std::string(selection), "TARGETS", "UTF8_STRING", "INCR", "MULTIPLE", "ATOM_PAIR"});
    if (!atoms) return fail("selection: cannot name the atoms it needs");
    connection->selection = (*atoms)[0];
    connection->targets = (*atoms)[1];
    connection->utf8_string = (*atoms)[2];
    connection->incr = (*atoms)[3];
    connection->multiple = (*atoms)[4];
    connection->atom_pair = (*atoms)[5];
    // Enough for what programs usually offer; more are named when needed.
    if (!enough_properties(*connection, 16)) return fail("selection: cannot name the atoms it needs");
    return std::make_unique<XSelectionReader>(std::move(connection));
}

XSelectionReader::XSelectionReader(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

XSelectionReader::~XSelectionReader() = default;

std::expected<std::string, SelectionFailure> XSelectionReader::utf8_text(Clock::time_point deadline) {
    std::lock_guard turn(turn_);
    Connection& connection = *connection_;
    if (xcb_connection_has_error(connection.xcb) != 0) {
        return std::unexpected(failure(SelectionMiss::broken, "the X connection is gone"));
    }
    std::vector<Transfer> transfers{{.target = connection.utf8_string, .property = connection.properties[0]}};
    const auto owner = ask_owner_and_follow(connection, transfers, deadline);
    if (!owner) return std::unexpected(failure(SelectionMiss::broken, "the server did not name the owner"));
    if (*owner == XCB_NONE) return std::unexpected(failure(SelectionMiss::no_owner, "nobody holds it"));
    const Transfer& text = transfers.front();
    switch (text.state) {
        case Transfer::State::done:
            if (text.type != connection.utf8_string || text.item_bits != 8) {
                return std::unexpected(failure(SelectionMiss::refused, "the owner sent something other than text"));
            }
            return text.bytes;
        case Transfer::State::refused:
            return std::unexpected(failure(SelectionMiss::refused, "no UTF8_STRING"));
        default:
            if (xcb_connection_has_error(connection.xcb) != 0) {
                return std::unexpected(failure(SelectionMiss::broken, "the X connection is gone"));
            }
            return std::unexpected(failure(SelectionMiss::no_answer, "no answer to the text request"));
    }
}

std::expected<std::vector<ClipboardFormat>, SelectionFailure> XSelectionReader::formats(
    Clock::time_point deadline, Clock::duration budget, const std::function<bool(std::string_view target)>& wanted) {
    std::lock_guard turn(turn_);
    Connection& connection = *connection_;
    xcb_connection_t* xcb = connection.xcb;
    if (xcb_connection_has_error(xcb) != 0) {
        return std::unexpected(failure(SelectionMiss::broken, "the X connection is gone"));
    }
    // Nobody owning the selection is an empty one, not a refusal.
    std::vector<Transfer> listing{{.target = connection.targets, .property = connection.properties[0]}};
    const auto owner = ask_owner_and_follow(connection, listing, deadline);
    if (!owner) return std::unexpected(failure(SelectionMiss::broken, "the server did not name the owner"));
    if (*owner == XCB_NONE) return std::vector<ClipboardFormat>{};
    const Transfer& list = listing.front();
    if (list.state == Transfer::State::refused) {
        return std::unexpected(failure(SelectionMiss::refused, "the owner refused TARGETS"));
    }
    if (list.state != Transfer::State::done) {
        return std::unexpected(failure(SelectionMiss::no_answer, "no answer to TARGETS"));
    }
    if (list.item_bits != 32) {
        return std::unexpected(failure(SelectionMiss::refused, "the owner's TARGETS is not a list of atoms"));
    }
    std::vector<xcb_atom_t> offered(list.bytes.size() / 4);
    std::memcpy(offered.data(), list.bytes.data(), offered.size() * 4);
    // A target the server cannot name (an owner listing a bogus atom) is
    // left out, not the whole clipboard.
    (void)learn_names(connection, offered);
    if (xcb_connection_has_error(xcb) != 0) {
        return std::unexpected(failure(SelectionMiss::broken, "the X connection is gone"));
    }

    // The budget counts from here, as the clipboard's contents are known.
    const Clock::time_point budget_end = std::min(deadline, Clock::now() + budget);
    std::vector<Transfer> transfers;  // in the owner's order
    std::vector<TargetTier> tiers;
    for (const xcb_atom_t target : offered) {
        const auto name = connection.names.find(target);
        if (name == connection.names.end() || name->second.empty() || !wanted(name->second)) continue;
        if (std::ranges::any_of(transfers, [target](const Transfer& t) { return t.target == target; })) continue;
        transfers.push_back({.target = target});
        tiers.push_back(target_tier(name->second));
    }
    // One more for MULTIPLE's list.
    if (!enough_properties(connection, transfers.size() + 1)) {
        return std::unexpected(failure(SelectionMiss::broken, "cannot name the properties it needs"));
    }
    for (std::size_t i = 0; i < transfers.size(); ++i) transfers[i].property = connection.properties[i];
    const xcb_atom_t pairs_property = connection.properties[transfers.size()];
    MultipleSupport multiple = std::ranges::find(offered, connection.multiple) != offered.end()
                                   ? MultipleSupport::untried
                                   : MultipleSupport::useless;
    const auto positions_of = [&](TargetTier tier) {
        std::vector<std::size_t> positions;
        for (std::size_t i = 0; i < transfers.size(); ++i) {
            if (tiers[i] == tier) positions.push_back(i);
        }
        return positions;
    };
    // The text, waited for as long as any request; then the formatted text,
    // then the rest, each tier in one request, and the pictures one at a
    // time, each only while the budget lasts. An answer to MULTIPLE comes
    // whole or not at all, so a tier that is slow loses only itself; and an
    // owner still at work on what we gave up has only that to finish before
    // it can take the copy that follows. Without any text, the best there
    // is counts as the text: a clipboard holding only a picture keeps it.
    bool first = true;
    for (const TargetTier tier : {TargetTier::text, TargetTier::rich, TargetTier::other, TargetTier::picture}) {
        const std::vector<std::size_t> positions = positions_of(tier);
        std::vector<std::vector<std::size_t>> requests;
        if (tier == TargetTier::picture) {
            for (const std::size_t position : positions) requests.push_back({position});
        } else if (!positions.empty()) {
            requests.push_back(positions);
        }
        for (const std::vector<std::size_t>& request : requests) {
            const bool waited_for = first || tier == TargetTier::text;
            if (!waited_for && Clock::now() >= budget_end) break;
            fetch_batch(connection, transfers, request, pairs_property, multiple,
                        waited_for ? deadline : budget_end);
            first = false;
        }
    }

    std::vector<xcb_atom_t> types;
    for (const Transfer& transfer : transfers) types.push_back(transfer.type);
    (void)learn_names(connection, types);
    std::vector<ClipboardFormat> formats;
    std::optional<xcb_atom_t> first_unanswered;
    for (Transfer& transfer : transfers) {
        if (transfer.state == Transfer::State::refused) continue;
        if (transfer.state != Transfer::State::done) {
            // Not come within its time (or never asked for): given up.
            if (!first_unanswered) first_unanswered = transfer.target;
            continue;
        }
        const auto type = connection.names.find(transfer.type);
        if (type == connection.names.end()) continue;
        ClipboardFormat format;
        format.name = connection.names[transfer.target];
        format.type = type->second;
        format.item_bits = transfer.item_bits;
        if (transfer.item_bits == 32) {
            format.bytes = as_longs(transfer.bytes);
        } else if (transfer.item_bits == 8 || transfer.item_bits == 16) {
            format.bytes = std::move(transfer.bytes);
        } else {
            continue;  // no such item size in X
        }
        formats.push_back(std::move(format));
    }
    if (formats.empty() && first_unanswered) {
        return std::unexpected(failure(SelectionMiss::no_answer, "no answer to " + connection.names[*first_unanswered]));
    }
    return formats;
}

std::optional<std::uint32_t> XSelectionReader::owner() {
    std::lock_guard turn(turn_);
    if (xcb_connection_has_error(connection_->xcb) != 0) return std::nullopt;
    return owner_of(connection_->xcb, xcb_get_selection_owner(connection_->xcb, connection_->selection));
}

bool XSelectionReader::connected() const { return xcb_connection_has_error(connection_->xcb) == 0; }

Outcome XSelectionReader::disown() {
    std::lock_guard turn(turn_);
    xcb_connection_t* xcb = connection_->xcb;
    if (xcb_connection_has_error(xcb) != 0) return fail("selection: the X connection is gone");
    xcb_set_selection_owner(xcb, XCB_NONE, connection_->selection, XCB_CURRENT_TIME);
    // The answer also says the server has done it, before anything the
    // caller sends next over another connection.
    const auto owner = owner_of(xcb, xcb_get_selection_owner(xcb, connection_->selection));
    if (!owner) return fail("selection: the server did not name the owner");
    if (*owner != XCB_NONE) return fail("selection: it still has an owner after clearing");
    return {};
}

}  // namespace quorvel::gtk
