/*
 * Connects to a Unix stream socket, sends bytes and collects the answer under one deadline fixed
 * at connecting. The socket is non-blocking: sending and receiving try the system call first, turn
 * to wait_for() when it would block or was interrupted, and then try again. Time spent in one step
 * is therefore gone for the later ones.
 */
#include "platform/linux/wayland/unix_socket_exchange.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace quorvel::gtk {
namespace {

std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::expected<UnixSocketExchange, Error> UnixSocketExchange::connect(const std::string& path,
                                                                     std::chrono::milliseconds time_limit) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte of sun_path is kept for the terminating NUL, which the zeroed address supplies.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        return fail("socket path \"" + path + "\" is empty or too long");
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return fail(system_error("socket"));
    UnixSocketExchange exchange(std::move(fd), Clock::now() + time_limit);
    if (::connect(exchange.fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) return fail(system_error(("connect to " + path).c_str()));
        if (auto ready = exchange.wait_for(POLLOUT); !ready) return std::unexpected(ready.error());
        // Writable only means that a pending attempt has ended; SO_ERROR holds its outcome.
        int error = 0;
        socklen_t length = sizeof(error);
        if (::getsockopt(exchange.fd_.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            errno = error;
            return fail(system_error(("connect to " + path).c_str()));
        }
    }
    return exchange;
}

Outcome UnixSocketExchange::wait_for(short events) {
    for (;;) {
        // Rounded up because poll() counts whole milliseconds: with 0.4 ms left, rounding down
        // would give 0 and report the timeout early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
        if (left.count() <= 0) return fail("the compositor did not answer in time");
        pollfd entry{fd_.get(), events, 0};
        // The cap keeps the value within int. A longer wait goes round the loop again, as an
        // interrupted one does, with the remaining time computed afresh.
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (ready > 0) return {};
        if (ready < 0 && errno != EINTR) return fail(system_error("poll"));
    }
}

Outcome UnixSocketExchange::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // The kernel may take only part of the bytes, so the view shrinks by what was sent.
        // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE, which by
        // default ends the process.
        const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (auto ready = wait_for(POLLOUT); !ready) return ready;
        } else {
            return fail(system_error("send"));
        }
    }
    return {};
}

std::expected<std::string, Error> UnixSocketExchange::receive_exactly(std::size_t count) {
    std::string data(count, '\0');
    std::size_t have = 0;
    // A stream keeps no message borders: 14 bytes may arrive as 6 and then 8. A count of 0 returns
    // an empty string without touching the socket.
    while (have < count) {
        const ssize_t got = ::recv(fd_.get(), data.data() + have, count - have, 0);
        if (got > 0) {
            have += static_cast<std::size_t>(got);
        } else if (got == 0) {
            return fail("the compositor closed the connection after " + std::to_string(have) + " of " +
                        std::to_string(count) + " bytes");
        } else if (errno == EAGAIN || errno == EINTR) {
            if (auto ready = wait_for(POLLIN); !ready) return std::unexpected(ready.error());
        } else {
            return fail(system_error("recv"));
        }
    }
    return data;
}

std::expected<std::string, Error> UnixSocketExchange::receive_to_end(std::size_t limit) {
    std::string data;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::recv(fd_.get(), buffer, sizeof(buffer), 0);
        if (got > 0) {
            // Checked before appending, so `data` never outgrows the limit: with 20000, a first
            // 16384 bytes leave room for 3616 more. Exactly `limit` bytes still pass.
            if (data.size() + static_cast<std::size_t>(got) > limit) {
                return fail("the compositor's answer is longer than " + std::to_string(limit) + " bytes");
            }
            data.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            return data;
        } else if (errno == EAGAIN || errno == EINTR) {
            if (auto ready = wait_for(POLLIN); !ready) return std::unexpected(ready.error());
        } else {
            return fail(system_error("recv"));
        }
    }
}

}  // namespace quorvel::gtk
