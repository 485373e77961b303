#include "platform/linux/handover_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/linux/unique_fd.h"

namespace quorvel::gtk {
namespace {

constexpr int connect_tries = 40;
constexpr auto between_tries = std::chrono::milliseconds(25);
constexpr int answer_timeout_ms = 10'000;

std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// A message: layout (u32, little-endian), payload size (u32), payload.
void append_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

bool running_copy_holds_lock(const std::filesystem::path& folder, const InstanceNames& names) {
    UniqueFd lock(::open((folder / names.lock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return false;
    // Taken for a moment only: closing the file lets go of it.
    return ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

std::string handover_working_directory() {
    std::error_code error;
    auto path = std::filesystem::current_path(error);
    return error ? std::string() : path.string();
}

std::expected<sockaddr_un, Error> handover_socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path)) return fail("socket path too long: " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

std::string take_activation_token() {
    std::string token;
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        const char* value = std::getenv(name);
        if (token.empty() && value != nullptr) token = value;
        ::unsetenv(name);
    }
    return token;
}

std::string activation_token_in(std::string_view pipe_contents) {
    constexpr std::string_view key = "XDG_ACTIVATION_TOKEN=";
    for (std::size_t start = 0; start < pipe_contents.size();) {
        const std::size_t end = std::min(pipe_contents.find('\n', start), pipe_contents.size());
        const std::string_view line = pipe_contents.substr(start, end - start);
        if (line.starts_with(key)) return std::string(line.substr(key.size()));
        start = end + 1;
    }
    return {};
}

namespace {

// The read end of a pipe that already holds the token line, its write end
// closed: the running copy reads it without waiting.
std::expected<UniqueFd, Error> token_pipe(std::string_view token) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(os_error("pipe"));
    UniqueFd reading(ends[0]);
    UniqueFd writing(ends[1]);
    const std::string line = "XDG_ACTIVATION_TOKEN=" + std::string(token) + "\n";
    // A pipe holds far more than one line; a token that does not fit is not one.
    if (line.size() > 4096) return fail("activation token too long");
    if (::write(writing.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        return fail(os_error("pipe"));
    return reading;
}

// Sends the first bytes of `message` with `descriptor` attached.
ssize_t send_with_descriptor(int socket, std::string_view message, int descriptor) {
    iovec part{const_cast<char*>(message.data()), message.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* attached = CMSG_FIRSTHDR(&header);
    attached->cmsg_level = SOL_SOCKET;
    attached->cmsg_type = SCM_RIGHTS;
    attached->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(attached), &descriptor, sizeof(int));
    return ::sendmsg(socket, &header, MSG_NOSIGNAL);
}

}  // namespace

Outcome hand_over(const std::filesystem::path& folder, const InstanceNames& names, std::uint32_t layout,
                  std::string_view payload, std::string_view activation_token) {
    const auto address = handover_socket_address(folder / names.channel);
    if (!address) return std::unexpected(address.error());

    UniqueFd socket;
    for (int attempt = 0;; ++attempt) {
        socket = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!socket) return fail(os_error("socket"));
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) break;
        if (attempt + 1 == connect_tries) return fail("the running copy was not found within 1000 ms");
        std::this_thread::sleep_for(between_tries);
    }

    std::string message;
    append_u32(message, layout);
    append_u32(message, static_cast<std::uint32_t>(payload.size()));
    message += payload;
    // Without its token the hand-over still shows the window.
    UniqueFd token;
    if (!activation_token.empty()) token = token_pipe(activation_token).value_or(UniqueFd());
    for (std::size_t sent = 0; sent < message.size();) {
        const std::string_view rest = std::string_view(message).substr(sent);
        const ssize_t n = token ? send_with_descriptor(socket.get(), rest, token.get())
                                : ::send(socket.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n > 0) token.reset();  // it went with the first bytes
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(os_error("hand-over"));
        sent += static_cast<std::size_t>(n);
    }
    pollfd ready{socket.get(), POLLIN, 0};
    if (::poll(&ready, 1, answer_timeout_ms) <= 0)
        return fail("the running copy did not answer within " + std::to_string(answer_timeout_ms) + " ms");
    char answer = 0;
    if (::recv(socket.get(), &answer, 1, 0) != 1) return fail("the running copy closed without answering");
    return {};
}

}  // namespace quorvel::gtk
