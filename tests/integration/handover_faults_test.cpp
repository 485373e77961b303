// The hand-over socket between two copies of the program when the other
// side misbehaves: a second copy that disappears in the middle of its
// message, one that connects and says nothing, and a running copy that
// takes the message but hangs up without answering.
#include <gtest/gtest.h>

#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/handover.h"
#include "platform/linux/handover_client.h"
#include "platform/linux/single_instance.h"
#include "platform/linux/unique_fd.h"
#include "support/temp_folder.h"

namespace quorvel::gtk {
namespace {

namespace fs = std::filesystem;
using Folder = test_support::TempFolder;
using namespace std::chrono_literals;

const InstanceNames names = instance_names("app.quorvelread.test");

// A stand-in running copy's channel: a Unix stream socket listening at `path`.
void listen_at(const fs::path& path, UniqueFd& listener) {
    listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
}

std::string header(std::uint32_t layout, std::uint32_t size) {
    std::string out;
    for (const std::uint32_t value : {layout, size})
        for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

UniqueFd connect_to(const fs::path& socket_path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
    return fd;
}

void send_bytes(const UniqueFd& fd, std::string_view bytes) {
    ASSERT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Lets the main loop handle whatever is pending.
void run_loop_a_while() {
    const auto until = std::chrono::steady_clock::now() + 200ms;
    while (std::chrono::steady_clock::now() < until) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(5ms);
    }
}

std::size_t open_descriptors() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Hands over on another thread while this one runs the main loop that
// answers it, as the two processes would.
Outcome hand_over_while_serving(const fs::path& folder, std::string_view payload, std::string_view token = {}) {
    auto sent = std::async(std::launch::async, [&] {
        return hand_over(folder, names, handover_current_layout, payload, token);
    });
    while (sent.wait_for(5ms) != std::future_status::ready) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
    return sent.get();
}

TEST(HandoverFaults, APeerThatVanishesMidMessageIsDroppedAndTheNextOneIsServed) {
    Folder folder;
    auto check = InstanceCheck::run(folder.path(), names);
    ASSERT_TRUE(check.owner.has_value());
    std::vector<std::pair<std::uint32_t, std::string>> received;
    check.owner->serve([&](std::uint32_t layout, std::string payload, std::string) {
        received.emplace_back(layout, std::move(payload));
    });
    const fs::path socket_path = folder.path() / names.channel;
    run_loop_a_while();
    const std::size_t descriptors = open_descriptors();

    struct Case {
        std::string_view name;
        std::string bytes;  // sent before the peer closes
    };
    const Case cases[] = {
        {"nothing at all", ""},
        {"the first bytes of the header", header(handover_current_layout, 20).substr(0, 3)},
        {"the header only", header(handover_current_layout, 20)},
        {"half of the payload", header(handover_current_layout, 20) + std::string("/home/u\0/usr/b", 14)},
        {"a size past the limit", header(handover_current_layout, 0xFFFFFFFFu) + "/home/u"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            const UniqueFd peer = connect_to(socket_path);
            ASSERT_TRUE(peer);
            if (!c.bytes.empty()) send_bytes(peer, c.bytes);
            run_loop_a_while();
        }  // the peer goes away here
        run_loop_a_while();
        EXPECT_TRUE(received.empty()) << "an incomplete message is never acted on";
        EXPECT_EQ(open_descriptors(), descriptors) << "the broken connection is closed";
    }

    // A peer that connects and stays silent holds up nobody.
    const UniqueFd silent = connect_to(socket_path);
    ASSERT_TRUE(silent);
    send_bytes(silent, header(handover_current_layout, 5));
    run_loop_a_while();

    const std::string payload = std::string("/home/u\0/usr/bin/quorvel-read\0--hidden", 38);
    const Outcome handed = hand_over_while_serving(folder.path(), payload);
    ASSERT_TRUE(handed.has_value()) << handed.error().message;
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].first, handover_current_layout);
    EXPECT_EQ(received[0].second, payload);
}

TEST(HandoverActivationToken, ReachesTheRunningCopyBesideTheUnchangedPayload) {
    Folder folder;
    auto check = InstanceCheck::run(folder.path(), names);
    ASSERT_TRUE(check.owner.has_value());
    struct Received {
        std::string payload;
        std::string token;
    };
    std::vector<Received> received;
    check.owner->serve([&](std::uint32_t, std::string payload, std::string token) {
        received.push_back({std::move(payload), std::move(token)});
    });
    run_loop_a_while();
    const std::size_t descriptors = open_descriptors();
    const std::string payload = std::string("/home/u\0/usr/bin/quorvel-read", 30);
    // A payload past what one write of the socket carries at once, too.
    const std::string long_payload = payload + '\0' + std::string(300'000, 'x');
    struct Case {
        const char* name;
        std::string payload;
        std::string token;
    };
    const Case cases[] = {
        {"a Wayland token", payload, "sway-token-1234"},
        {"an X11 startup id", payload, "xterm-1234-host-_TIME5678"},
        {"no token", payload, ""},
        {"a long payload", long_payload, "long-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        received.clear();
        const Outcome handed = hand_over_while_serving(folder.path(), c.payload, c.token);
        ASSERT_TRUE(handed.has_value()) << handed.error().message;
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].payload, c.payload);
        EXPECT_EQ(received[0].token, c.token);
        EXPECT_EQ(open_descriptors(), descriptors) << "the token's pipe is closed on both sides";
    }
}

// An older running copy reads with recv() and nothing else: it gets the
// payload as it always did and answers; the token's pipe never reaches it.
TEST(HandoverActivationToken, AnOlderRunningCopyReadsThePayloadAndAnswersAsBefore) {
    Folder folder;
    const fs::path socket_path = folder.path() / names.channel;
    UniqueFd listener;
    ASSERT_NO_FATAL_FAILURE(listen_at(socket_path, listener));
    const std::string payload = std::string("/home/u\0/usr/bin/quorvel-read\0--hidden", 38);

    const std::size_t descriptors = open_descriptors();
    auto older_copy = std::async(std::launch::async, [&] {
        UniqueFd connection(::accept(listener.get(), nullptr, nullptr));
        std::string got;
        char buffer[256];
        ssize_t n = 0;
        while (got.size() < 8 + payload.size() && (n = ::recv(connection.get(), buffer, sizeof buffer, 0)) > 0)
            got.append(buffer, static_cast<std::size_t>(n));
        const char answer = 1;
        (void)::send(connection.get(), &answer, 1, MSG_NOSIGNAL);
        return got;
    });
    const Outcome handed = hand_over(folder.path(), names, handover_current_layout, payload, "older-copy-token");
    ASSERT_TRUE(handed.has_value()) << handed.error().message;
    EXPECT_EQ(older_copy.get(), header(handover_current_layout, static_cast<std::uint32_t>(payload.size())) + payload);
    EXPECT_EQ(open_descriptors(), descriptors) << "a descriptor the older copy could not take stayed open";
    const auto read = read_handover_payload(handover_current_layout, payload);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->args, (std::vector<std::string>{"/usr/bin/quorvel-read", "--hidden"}));
}

TEST(HandoverActivationToken, TheStartsOwnTokenIsTakenOutOfTheEnvironment) {
    struct Case {
        const char* name;
        const char* activation;  // XDG_ACTIVATION_TOKEN, null: unset
        const char* startup;     // DESKTOP_STARTUP_ID, null: unset
        std::string token;
    };
    const Case cases[] = {
        {"both: the Wayland token", "wayland-1", "x11-1_TIME5", "wayland-1"},
        {"only the startup id", nullptr, "x11-2_TIME6", "x11-2_TIME6"},
        {"neither", nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.activation != nullptr) ::setenv("XDG_ACTIVATION_TOKEN", c.activation, 1);
        else ::unsetenv("XDG_ACTIVATION_TOKEN");
        if (c.startup != nullptr) ::setenv("DESKTOP_STARTUP_ID", c.startup, 1);
        else ::unsetenv("DESKTOP_STARTUP_ID");
        EXPECT_EQ(take_activation_token(), c.token);
        EXPECT_EQ(std::getenv("XDG_ACTIVATION_TOKEN"), nullptr);
        EXPECT_EQ(std::getenv("DESKTOP_STARTUP_ID"), nullptr);
    }
}

// The second copy's side, against a stand-in for the running copy that
// reads the message and hangs up without the one-byte answer.
TEST(HandoverFaults, ARunningCopyThatHangsUpWithoutAnsweringFailsTheHandOver) {
    Folder folder;
    const fs::path socket_path = folder.path() / names.channel;
    UniqueFd listener;
    ASSERT_NO_FATAL_FAILURE(listen_at(socket_path, listener));

    auto stand_in = std::async(std::launch::async, [&] {
        UniqueFd connection(::accept(listener.get(), nullptr, nullptr));
        std::string got;
        char buffer[256];
        ssize_t n = 0;
        // Read the header and a piece of the payload, then vanish.
        while (got.size() < 12 && (n = ::recv(connection.get(), buffer, sizeof buffer, 0)) > 0)
            got.append(buffer, static_cast<std::size_t>(n));
        return got;
    });
    const Outcome handed = hand_over(folder.path(), names, handover_current_layout, std::string_view("/home/u\0/p", 10));

    // Told apart from the answer time-out by its message: the hang-up ends
    // the wait.
    ASSERT_FALSE(handed.has_value());
    EXPECT_NE(handed.error().message.find("without answering"), std::string::npos) << handed.error().message;
    EXPECT_EQ(stand_in.get().substr(0, 8), header(handover_current_layout, 10));
}

}  // namespace
}  // namespace quorvel::gtk
