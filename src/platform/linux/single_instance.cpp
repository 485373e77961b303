#include "platform/linux/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace quorvel::gtk {
namespace {

// A message: layout (u32, little-endian), payload size (u32), payload.
constexpr std::size_t header_size = 8;
constexpr std::uint32_t max_payload = 1u << 20;

std::uint32_t read_u32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

}  // namespace

// One hand-over connection being read on the main loop.
struct Connection {
    UniqueFd socket;
    std::string received;
    std::string activation_token;
    unsigned source = 0;
};

namespace {

// The token in a descriptor the sender attached: a pipe it already wrote
// and closed. Read once, without waiting: anything else gives no token.
std::string token_from(UniqueFd descriptor) {
    const int flags = ::fcntl(descriptor.get(), F_GETFL);
    if (flags < 0 || ::fcntl(descriptor.get(), F_SETFL, flags | O_NONBLOCK) != 0) return {};
    std::array<char, 4096> buffer;
    const ssize_t got = ::read(descriptor.get(), buffer.data(), buffer.size());
    if (got <= 0) return {};
    return activation_token_in(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
}

// recv() that also takes the descriptors sent along; each is read for a
// token and closed.
ssize_t receive(int fd, char* buffer, std::size_t size, std::string& token) {
    iovec part{buffer, size};
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(fd, &header, MSG_CMSG_CLOEXEC);
    if (got < 0) return got;
    for (cmsghdr* attached = CMSG_FIRSTHDR(&header); attached != nullptr; attached = CMSG_NXTHDR(&header, attached)) {
        if (attached->cmsg_level != SOL_SOCKET || attached->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (attached->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int descriptor = -1;
            std::memcpy(&descriptor, CMSG_DATA(attached) + i * sizeof(int), sizeof(int));
            std::string found = token_from(UniqueFd(descriptor));
            if (token.empty()) token = std::move(found);
        }
    }
    return got;
}

}  // namespace

struct InstanceOwner::Channel {
    UniqueFd listener;
    unsigned listen_source = 0;
    HandoverReceiver receiver;
    std::map<int, Connection> connections;

    ~Channel() {
        for (auto& [fd, connection] : connections) g_source_remove(connection.source);
        if (listen_source != 0) g_source_remove(listen_source);
    }

    static gboolean on_listener(gint, GIOCondition, gpointer self) {
        static_cast<Channel*>(self)->accept_all();
        return G_SOURCE_CONTINUE;
    }

    void accept_all() {
        for (;;) {
            UniqueFd socket(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!socket) return;
            ucred peer{};
            socklen_t size = sizeof(peer);
            if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid())
                continue;  // only this user may bring the window forward
            const int fd = socket.get();
            Connection& connection = connections[fd];
            connection.socket = std::move(socket);
            connection.source = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                              &Channel::on_connection, this);
        }
    }

    static gboolean on_connection(gint fd, GIOCondition, gpointer self) {
        return static_cast<Channel*>(self)->read_from(fd) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }

    // False once the connection is done with (and closed).
    bool read_from(int fd) {
        Connection& connection = connections.at(fd);
        std::array<char, 16384> buffer;
        for (;;) {
            const ssize_t got = receive(fd, buffer.data(), buffer.size(), connection.activation_token);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (got <= 0) return close(fd);  // gone before the message was complete
            connection.received.append(buffer.data(), static_cast<std::size_t>(got));
            if (connection.received.size() < header_size) continue;
            const std::uint32_t size = read_u32(connection.received, 4);
            if (size > max_payload) return close(fd);
            if (connection.received.size() < header_size + size) continue;

            // The sender waits until the message has been acted on.
            if (receiver)
                receiver(read_u32(connection.received, 0), connection.received.substr(header_size, size),
                         connection.activation_token);
            const char answer = 1;
            (void)::send(fd, &answer, 1, MSG_NOSIGNAL);
            return close(fd);
        }
    }

    bool close(int fd) {
        connections.erase(fd);  // closes the socket; the caller removes the source
        return false;
    }
};

InstanceOwner::InstanceOwner(UniqueFd lock, UniqueFd listener)
    : lock_(std::move(lock)), channel_(std::make_unique<Channel>()) {
    channel_->listener = std::move(listener);
}

InstanceOwner::InstanceOwner(InstanceOwner&&) noexcept = default;
InstanceOwner& InstanceOwner::operator=(InstanceOwner&&) noexcept = default;
InstanceOwner::~InstanceOwner() = default;

void InstanceOwner::serve(HandoverReceiver receiver) {
    if (!channel_ || !channel_->listener || channel_->listen_source != 0) return;
    channel_->receiver = std::move(receiver);
    channel_->listen_source =
        g_unix_fd_add(channel_->listener.get(), G_IO_IN, &Channel::on_listener, channel_.get());
}

InstanceCheck InstanceCheck::run(const std::filesystem::path& folder, const InstanceNames& names) {
    InstanceCheck check;
    UniqueFd lock(::open((folder / names.lock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return check;  // no working lock: run as the first copy
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) check.second_copy = true;
        return check;
    }

    // Holding the lock, a socket file left by a dead copy is ours to replace.
    const auto path = folder / names.channel;
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const auto address = handover_socket_address(path);
    if (listener && address) {
        ::unlink(path.c_str());
        if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0 ||
            ::listen(listener.get(), 16) != 0)
            listener.reset();
    }
    check.owner = InstanceOwner(std::move(lock), std::move(listener));
    return check;
}

}  // namespace quorvel::gtk
