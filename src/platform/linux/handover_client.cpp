#include "platform/linux/handover_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>

#include <cerrno>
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

Outcome hand_over(const std::filesystem::path& folder, const InstanceNames& names, std::uint32_t layout,
                  std::string_view payload) {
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
    for (std::size_t sent = 0; sent < message.size();) {
        const ssize_t n = ::send(socket.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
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
