/*
 * Tests how the desktop layout is learnt from sway, Hyprland and KWin. Tables of canned replies go
 * straight to the parsers, and expect_layout compares the outputs, their order and the index of
 * the one with the pointer. The query tests then run the sway and Hyprland clients against a fake
 * server on a Unix socket, which records what it was asked. The last tests check which environment
 * variables lead to a query, and run one that was found that way.
 */
#include "platform/linux/wayland/compositor_outputs.h"
#include "platform/linux/wayland/hyprland_outputs.h"
#include "platform/linux/wayland/kwin_outputs.h"
#include "platform/linux/wayland/sway_outputs.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/unique_fd.h"
#include "support/temp_folder.h"

namespace quorvel::gtk {
namespace {

// The three vectors run in parallel, so they must have equal length. pointer_output indexes the
// outputs that remain after disabled ones are dropped, not the entries of the reply.
struct Expected {
    std::vector<std::string> names;
    std::vector<Monitor> areas;
    std::vector<double> scales;
    std::size_t pointer_output;
};

// Returns void because the ASSERT macros need it; a failed one leaves this helper, not the calling
// test. The size check comes first, as the loop indexes the actual outputs by the expected count.
void expect_layout(const std::expected<DesktopLayout, Error>& layout, const Expected& expected) {
    ASSERT_TRUE(layout) << layout.error().message;
    ASSERT_EQ(layout->outputs.size(), expected.names.size());
    for (std::size_t i = 0; i < expected.names.size(); ++i) {
        const OutputPlacement& output = layout->outputs[i];
        EXPECT_EQ(output.name, expected.names[i]);
        EXPECT_EQ(output.area.x, expected.areas[i].x) << output.name;
        EXPECT_EQ(output.area.y, expected.areas[i].y) << output.name;
        EXPECT_EQ(output.area.width, expected.areas[i].width) << output.name;
        EXPECT_EQ(output.area.height, expected.areas[i].height) << output.name;
        EXPECT_DOUBLE_EQ(output.scale, expected.scales[i]) << output.name;
    }
    EXPECT_EQ(layout->pointer_output, expected.pointer_output);
}

// sway's answer, shortened to the fields it always has.
std::string sway_output(const std::string& name, bool active, bool focused, Monitor rect, double scale) {
    // The name goes in unescaped, so it must not hold a quote or backslash. std::to_string writes
    // six decimals: 1.5 becomes 1.500000.
    return R"({"name":")" + name + R"(","active":)" + (active ? "true" : "false") + R"(,"focused":)" +
           (focused ? "true" : "false") + R"(,"scale":)" + std::to_string(scale) + R"(,"rect":{"x":)" +
           std::to_string(rect.x) + R"(,"y":)" + std::to_string(rect.y) + R"(,"width":)" +
           std::to_string(rect.width) + R"(,"height":)" + std::to_string(rect.height) + "}}";
}

struct SwayCase {
    // Becomes part of the test's name, so it has to be unique in its table and made of letters,
    // digits and underscores.
    std::string name;
    std::string reply;
    std::optional<Expected> expected;  // nullopt: must fail
};

class SwayOutputsTest : public ::testing::TestWithParam<SwayCase> {};

TEST_P(SwayOutputsTest, Reads) {
    const SwayCase& c = GetParam();
    auto layout = parse_sway_outputs(c.reply);
    if (!c.expected) {
        EXPECT_FALSE(layout);
        return;
    }
    expect_layout(layout, *c.expected);
}

// The focused output counts as the one with the pointer, so a reply with none focused fails. The
// rect is already in logical units: HEADLESS-2 stays 400x300 at scale 2. In inactive_skipped the
// focused output is second in the reply but has index 0, since OFF is gone by then. A scale of -1
// is accepted on an inactive output, while 0 on an active one fails the whole reply.
INSTANTIATE_TEST_SUITE_P(
    Replies, SwayOutputsTest,
    ::testing::Values(
        SwayCase{"focused_second",
                 "[" + sway_output("HEADLESS-1", true, false, {0, 0, 640, 480}, 1) + "," +
                     sway_output("HEADLESS-2", true, true, {640, 0, 400, 300}, 2) + "]",
                 Expected{{"HEADLESS-1", "HEADLESS-2"}, {{0, 0, 640, 480}, {640, 0, 400, 300}}, {1, 2}, 1}},
        // A disabled output keeps its last rect and has scale -1.
        SwayCase{"inactive_skipped",
                 "[" + sway_output("OFF", false, false, {0, 0, 0, 0}, -1) + "," +
                     sway_output("ON", true, true, {0, 0, 800, 600}, 1.5) + "]",
                 Expected{{"ON"}, {{0, 0, 800, 600}}, {1.5}, 0}},
        SwayCase{"nothing_focused", "[" + sway_output("A", true, false, {0, 0, 640, 480}, 1) + "]", std::nullopt},
        SwayCase{"no_outputs", "[]", std::nullopt},
        SwayCase{"not_json", "i3-ipc", std::nullopt},
        SwayCase{"not_a_list", R"({"success":false})", std::nullopt},
        SwayCase{"rect_missing", R"([{"name":"A","active":true,"focused":true,"scale":1}])", std::nullopt},
        SwayCase{"zero_scale", "[" + sway_output("A", true, true, {0, 0, 640, 480}, 0) + "]", std::nullopt}),
    [](const auto& param_info) { return param_info.param.name; });

// The Monitor argument mixes units, as the reply does: x and y are logical, width and height are
// the mode's pixels before scaling and turning.
std::string hyprland_monitor(const std::string& name, Monitor position_and_pixels, double scale, int transform,
                             bool focused, bool disabled) {
    return R"({"id":0,"name":")" + name + R"(","width":)" + std::to_string(position_and_pixels.width) +
           R"(,"height":)" + std::to_string(position_and_pixels.height) + R"(,"refreshRate":60.0,"x":)" +
           std::to_string(position_and_pixels.x) + R"(,"y":)" + std::to_string(position_and_pixels.y) +
           R"(,"scale":)" + std::to_string(scale) + R"(,"transform":)" + std::to_string(transform) +
           R"(,"focused":)" + (focused ? "true" : "false") + R"(,"disabled":)" + (disabled ? "true" : "false") +
           "}";
}

struct HyprlandCase {
    std::string name;
    std::string monitors;
    // The reply to the separate cursor request. An empty string stands for a reply that could not
    // be read, which is not in itself a failure.
    std::string cursor;
    std::optional<Expected> expected;
};

class HyprlandLayoutTest : public ::testing::TestWithParam<HyprlandCase> {};

TEST_P(HyprlandLayoutTest, Reads) {
    const HyprlandCase& c = GetParam();
    auto layout = parse_hyprland_layout(c.monitors, c.cursor);
    if (!c.expected) {
        EXPECT_FALSE(layout);
        return;
    }
    expect_layout(layout, *c.expected);
}

// DP-1 spans x from 0 to 1919. DP-2 has 2560x1440 pixels at scale 2, so it spans x from 1920 to
// 3199 and y from 0 to 719. Focus is on DP-1, so a result of 0 for a cursor right of it shows the
// fallback at work.
const std::string two_hyprland_monitors = "[" + hyprland_monitor("DP-1", {0, 0, 1920, 1080}, 1, 0, true, false) +
                                          "," +
                                          hyprland_monitor("DP-2", {1920, 0, 2560, 1440}, 2, 0, false, false) + "]";

// The cursor decides first: (2500, 300) lies in DP-2, giving 1. At (2500, 900) it is below DP-2's
// 720 rows and right of DP-1, so the focused monitor is taken instead. A quarter turn swaps the
// sides before scaling: 1920x1080 becomes 1080x1920, and over 1.5 that is 720x1280. With neither a
// cursor nor a focused monitor there is no answer to give.
INSTANTIATE_TEST_SUITE_P(
    Replies, HyprlandLayoutTest,
    ::testing::Values(
        // Mode pixels over the scale give the logical size.
        HyprlandCase{"cursor_on_the_right", two_hyprland_monitors, R"({"x": 2500, "y": 300})",
                     Expected{{"DP-1", "DP-2"}, {{0, 0, 1920, 1080}, {1920, 0, 1280, 720}}, {1, 2}, 1}},
        HyprlandCase{"cursor_unreadable_focused_stands_in", two_hyprland_monitors, "",
                     Expected{{"DP-1", "DP-2"}, {{0, 0, 1920, 1080}, {1920, 0, 1280, 720}}, {1, 2}, 0}},
        HyprlandCase{"cursor_between_outputs_focused_stands_in", two_hyprland_monitors, R"({"x": 2500, "y": 900})",
                     Expected{{"DP-1", "DP-2"}, {{0, 0, 1920, 1080}, {1920, 0, 1280, 720}}, {1, 2}, 0}},
        HyprlandCase{"turned_a_quarter",
                     "[" + hyprland_monitor("DP-1", {0, 0, 1920, 1080}, 1.5, 1, true, false) + "]",
                     R"({"x": 10, "y": 10})", Expected{{"DP-1"}, {{0, 0, 720, 1280}}, {1.5}, 0}},
        HyprlandCase{"disabled_skipped",
                     "[" + hyprland_monitor("OFF", {0, 0, 1920, 1080}, 1, 0, false, true) + "," +
                         hyprland_monitor("ON", {0, 0, 1280, 1024}, 1, 0, true, false) + "]",
                     R"({"x": 10, "y": 10})", Expected{{"ON"}, {{0, 0, 1280, 1024}}, {1}, 0}},
        HyprlandCase{"no_cursor_nothing_focused",
                     "[" + hyprland_monitor("A", {0, 0, 640, 480}, 1, 0, false, false) + "]", "", std::nullopt},
        HyprlandCase{"monitors_not_json", "unknown request", R"({"x": 1, "y": 1})", std::nullopt},
        HyprlandCase{"scale_missing", R"([{"name":"A","x":0,"y":0,"width":640,"height":480,"focused":true}])",
                     R"({"x": 1, "y": 1})", std::nullopt}),
    [](const auto& param_info) { return param_info.param.name; });

// As KWin 6 writes it, between its neighbouring sections.
std::string kwin_information(const std::string& screens) {
    // The Scale: 9 under Compositing is a trap. A parser that read past the end of the Screens
    // section would give the last screen a scale of 9.
    return "actionLeft: 0\n\nScreens\n=======\nActive screen follows mouse:  yes\nNumber of Screens: 2\n\n" +
           screens + "\nCompositing\n===========\nCompositing is active\nScale: 9\n";
}

// Geometry is x,y,widthxheight in logical units, so DP-2 is expected at 1280x720 and not divided
// by its scale of 2.
const std::string kwin_two_screens =
    "Screen 0:\n---------\nName: eDP-1\nEnabled: 1\nGeometry: 0,360,1920x1080\nScale: 1\nRefresh Rate: 60003\n"
    "Adaptive Sync: incapable\nScreen 1:\n---------\nName: DP-2\nEnabled: 1\nGeometry: 1920,0,1280x720\n"
    "Scale: 2\nRefresh Rate: 59951\nAdaptive Sync: incapable\n";

struct KwinCase {
    std::string name;
    std::string information;
    // Name of the active output, matched against the Name lines. It takes the place of a focus
    // flag or cursor position.
    std::string active;
    std::optional<Expected> expected;
};

class KwinLayoutTest : public ::testing::TestWithParam<KwinCase> {};

TEST_P(KwinLayoutTest, Reads) {
    const KwinCase& c = GetParam();
    auto layout = parse_kwin_layout(c.information, c.active);
    if (!c.expected) {
        EXPECT_FALSE(layout);
        return;
    }
    expect_layout(layout, *c.expected);
}

// The screen with Enabled: 0 has no geometry or scale, and that must not fail the reply. An active
// name that matches no screen does, as does a geometry without a height such as 0,0,1920.
INSTANTIATE_TEST_SUITE_P(
    Replies, KwinLayoutTest,
    ::testing::Values(
        KwinCase{"active_second", kwin_information(kwin_two_screens), "DP-2",
                 Expected{{"eDP-1", "DP-2"}, {{0, 360, 1920, 1080}, {1920, 0, 1280, 720}}, {1, 2}, 1}},
        KwinCase{"active_first", kwin_information(kwin_two_screens), "eDP-1",
                 Expected{{"eDP-1", "DP-2"}, {{0, 360, 1920, 1080}, {1920, 0, 1280, 720}}, {1, 2}, 0}},
        KwinCase{"disabled_skipped",
                 kwin_information("Screen 0:\n---------\nName: OFF\nEnabled: 0\nScreen 1:\n---------\nName: ON\n"
                                  "Enabled: 1\nGeometry: 0,0,1600x900\nScale: 1.25\n"),
                 "ON", Expected{{"ON"}, {{0, 0, 1600, 900}}, {1.25}, 0}},
        KwinCase{"active_unknown", kwin_information(kwin_two_screens), "HDMI-A-1", std::nullopt},
        KwinCase{"no_screens_section", "Version\n=======\nKWin version: 6.0\n", "eDP-1", std::nullopt},
        KwinCase{"geometry_unreadable",
                 kwin_information("Screen 0:\n---------\nName: A\nGeometry: 0,0,1920\nScale: 1\n"), "A",
                 std::nullopt}),
    [](const auto& param_info) { return param_info.param.name; });

// A compositor's socket at `path`. Each connection gets the answer
// `respond` gives for the bytes `read_request` read; what was asked is kept
// for the test.
class FakeCompositorSocket {
public:
    using ReadRequest = std::function<std::string(int fd)>;
    using Respond = std::function<std::string(const std::string& request)>;

    // Binds and listens before the thread starts, so a client can connect as soon as the
    // constructor returns. A failure is reported through bound() and leaves no thread behind.
    FakeCompositorSocket(const std::filesystem::path& path, ReadRequest read_request, Respond respond) {
        listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed and the last byte is left alone, so the path ends in a NUL; a
        // longer path would be cut.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        bound_ = ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                 ::listen(listener_.get(), 4) == 0;
        if (!bound_) return;
        // The callbacks are copied into the thread because the parameters end with the
        // constructor. Anything they hold by reference must outlive this object.
        server_ = std::thread([this, read_request, respond] {
            for (;;) {
                // Connections are served one after another, with one request and one answer each.
                // A client that sends two requests therefore has to connect twice.
                UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (!peer) return;  // finish() shut the listener
                const std::string request = read_request(peer.get());
                // Recorded before the answer goes out, so a client that has its answer is already
                // in the list.
                requests_.push_back(request);
                const std::string answer = respond(request);
                (void)!::write(peer.get(), answer.data(), answer.size());
            }
        });
    }
    // A std::thread destroyed while still joinable ends the program, so the server has to be
    // stopped here even when a test returns early.
    ~FakeCompositorSocket() { finish(); }

    bool bound() const { return bound_; }
    // What was asked; only once the client is done, as it stops the server.
    const std::vector<std::string>& requests() {
        // Once the thread is joined nothing else touches the vector, so the reference can be read
        // without a lock.
        finish();
        return requests_;
    }

private:
    void finish() {
        // True when binding failed and no thread was started, or when requests() has already
        // stopped it. That lets the destructor call this again.
        if (!server_.joinable()) return;
        // Wakes the accept() waiting for a connection that will not come.
        ::shutdown(listener_.get(), SHUT_RDWR);
        server_.join();
    }

    UniqueFd listener_;
    bool bound_ = false;
    // Written by the server thread until finish() has joined it.
    std::vector<std::string> requests_;
    std::thread server_;
};

std::string read_bytes(int fd, std::size_t count) {
    std::string data(count, '\0');
    std::size_t have = 0;
    // A stream socket may hand over fewer bytes than asked for, so reading goes on until the count
    // is reached. If the peer closes or the read fails first, the string comes back shorter.
    while (have < count) {
        const ssize_t got = ::read(fd, data.data() + have, count - have);
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
    }
    data.resize(have);
    return data;
}

// Builds a message of 6 bytes of magic, 4 of length, 4 of type, then the payload. Both numbers are
// in the machine's own byte order, and the length covers the payload alone, so an empty message is
// 14 bytes long with length 0.
std::string i3_frame(std::uint32_t type, const std::string& payload) {
    std::string frame = "i3-ipc";
    const auto length = static_cast<std::uint32_t>(payload.size());
    frame.append(reinterpret_cast<const char*>(&length), 4);
    frame.append(reinterpret_cast<const char*>(&type), 4);
    return frame + payload;
}

TEST(SwayQueryTest, AsksForTheOutputsInI3IpcAndReadsTheAnswer) {
    const std::string outputs = "[" + sway_output("HEADLESS-1", true, true, {0, 0, 640, 480}, 1) + "]";
    test_support::TempFolder folder;
    const auto path = folder.path() / "sway-ipc.sock";
    // The request has no payload, so its 14-byte header is all there is to read. Waiting for more
    // would leave client and server blocked on each other.
    FakeCompositorSocket sway(
        path, [](int fd) { return read_bytes(fd, 14); }, [&](const std::string&) { return i3_frame(3, outputs); });
    ASSERT_TRUE(sway.bound());
    expect_layout(query_sway(path.string()), Expected{{"HEADLESS-1"}, {{0, 0, 640, 480}}, {1}, 0});
    // Comes after the query because requests() stops the server. The comparison covers the whole
    // frame and also shows that one request was sent.
    EXPECT_EQ(sway.requests(), std::vector<std::string>{i3_frame(3, "")});
}

TEST(SwayQueryTest, RefusesAnAnswerToAnotherMessage) {
    const std::string outputs = "[" + sway_output("HEADLESS-1", true, true, {0, 0, 640, 480}, 1) + "]";
    test_support::TempFolder folder;
    const auto path = folder.path() / "sway-ipc.sock";
    // The payload is the same valid list as in the test above, so the type of 4 instead of 3 is
    // what must cause the refusal.
    FakeCompositorSocket sway(
        path, [](int fd) { return read_bytes(fd, 14); }, [&](const std::string&) { return i3_frame(4, outputs); });
    ASSERT_TRUE(sway.bound());
    EXPECT_FALSE(query_sway(path.string()));
}

TEST(SwayQueryTest, FailsWithoutACompositor) {
    test_support::TempFolder folder;
    // The folder is new and holds no such socket, so connecting is what fails.
    EXPECT_FALSE(query_sway((folder.path() / "absent.sock").string()));
}

// A request is one write; the client then waits for the answer.
std::string read_one_write(int fd) {
    // Both requests, j/monitors and j/cursorpos, fit easily. Reading on for the end of the stream
    // would block, as the client keeps its side open while it waits.
    char buffer[256];
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    // A failed read gives -1, which must not become a huge length; it yields an empty request.
    return std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
}

FakeCompositorSocket::Respond hyprland_answers(std::map<std::string, std::string> answers) {
    // The map moves into the returned function, which outlives this call. Requests match by their
    // full text, and the reply to an unlisted one is not JSON.
    return [answers = std::move(answers)](const std::string& request) {
        const auto found = answers.find(request);
        return found == answers.end() ? std::string("unknown request") : found->second;
    };
}

TEST(HyprlandQueryTest, AsksForMonitorsThenTheCursor) {
    test_support::TempFolder folder;
    const auto path = folder.path() / ".socket.sock";
    // The cursor at (2000, 10) lies in DP-2 while DP-1 has the focus, so index 1 proves that the
    // second answer was used.
    FakeCompositorSocket hyprland(path, read_one_write,
                                  hyprland_answers({{"j/monitors", two_hyprland_monitors},
                                                    {"j/cursorpos", R"({"x": 2000, "y": 10})"}}));
    ASSERT_TRUE(hyprland.bound());
    expect_layout(query_hyprland(path.string()),
                  Expected{{"DP-1", "DP-2"}, {{0, 0, 1920, 1080}, {1920, 0, 1280, 720}}, {1, 2}, 1});
    EXPECT_EQ(hyprland.requests(), (std::vector<std::string>{"j/monitors", "j/cursorpos"}));
}

struct EnvironmentCase {
    std::string name;
    std::map<std::string, std::string> variables;
    bool expect_query;
};

class LayoutQueryFromEnvironmentTest : public ::testing::TestWithParam<EnvironmentCase> {};

TEST_P(LayoutQueryFromEnvironmentTest, PicksTheCompositorItNames) {
    const EnvironmentCase& c = GetParam();
    // A variable missing from the map reads as unset, which differs from one set to an empty
    // string.
    const LayoutQuery query = layout_query_from_environment([&](const char* name) -> std::optional<std::string> {
        const auto found = c.variables.find(name);
        if (found == c.variables.end()) return std::nullopt;
        return found->second;
    });
    // Checks just whether a query was offered, without running it, so the sockets named in the
    // table need not exist.
    EXPECT_EQ(static_cast<bool>(query), c.expect_query);
}

// XDG_CURRENT_DESKTOP is a list split at colons, and an entry must match whole: foo:KDE counts,
// KDEish does not. An empty SWAYSOCK counts as unset.
INSTANTIATE_TEST_SUITE_P(
    Sessions, LayoutQueryFromEnvironmentTest,
    ::testing::Values(EnvironmentCase{"sway", {{"SWAYSOCK", "/run/user/1000/sway-ipc.sock"}}, true},
                      EnvironmentCase{"hyprland", {{"HYPRLAND_INSTANCE_SIGNATURE", "abc"}}, true},
                      EnvironmentCase{"kde", {{"XDG_CURRENT_DESKTOP", "KDE"}}, true},
                      EnvironmentCase{"kde_in_a_list", {{"XDG_CURRENT_DESKTOP", "foo:KDE"}}, true},
                      EnvironmentCase{"gnome", {{"XDG_CURRENT_DESKTOP", "GNOME"}}, false},
                      EnvironmentCase{"kde_prefix_only", {{"XDG_CURRENT_DESKTOP", "KDEish"}}, false},
                      EnvironmentCase{"empty_swaysock", {{"SWAYSOCK", ""}}, false},
                      EnvironmentCase{"nothing", {}, false}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(LayoutQueryFromEnvironmentTest, HyprlandSocketInTheRuntimeFolder) {
    test_support::TempFolder runtime;
    // bind() creates the socket but not the folders above it.
    std::filesystem::create_directories(runtime.path() / "hypr" / "sig-for-test");
    const std::string monitors = "[" + hyprland_monitor("A", {0, 0, 640, 480}, 1, 0, true, false) + "]";
    FakeCompositorSocket hyprland(runtime.path() / "hypr" / "sig-for-test" / ".socket.sock", read_one_write,
                                  hyprland_answers({{"j/monitors", monitors}, {"j/cursorpos", R"({"x": 1, "y": 1})"}}));
    ASSERT_TRUE(hyprland.bound());
    // The socket is found from both values together: the runtime folder, then hypr, then the
    // signature.
    const std::map<std::string, std::string> variables = {{"HYPRLAND_INSTANCE_SIGNATURE", "sig-for-test"},
                                                          {"XDG_RUNTIME_DIR", runtime.path().string()}};
    const LayoutQuery query = layout_query_from_environment([&](const char* name) -> std::optional<std::string> {
        const auto found = variables.find(name);
        if (found == variables.end()) return std::nullopt;
        return found->second;
    });
    ASSERT_TRUE(query);
    expect_layout(query(), Expected{{"A"}, {{0, 0, 640, 480}}, {1}, 0});
}

}  // namespace
}  // namespace quorvel::gtk
