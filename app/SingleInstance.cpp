/*
 * Keeps one host per user through a Unix stream socket at a fixed path. Claim binds and listens
 * there; if the address is in use, it connects and sends the one-byte open request, and if nobody
 * answers it deletes the stale file and tries once more. Listen runs a thread that accepts peers,
 * checks their user, waits up to a second for one byte and calls onOpen on the open request. A
 * byte on the wake pipe ends that thread. Stop, also run by the destructor, joins it, closes the
 * descriptors and removes the socket file only if this process bound it.
 */
#include "app/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "appservice/AppServiceSocket.h"
#include "platform/Debug.h"

namespace mossfeather {

namespace {

constexpr char kOpen = 'o';

bool MakeAddress(const std::filesystem::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // sun_path must keep room for the terminating zero left by memset, so a path exactly filling
    // it is refused; Claim reports this as too long.
    if (text.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size());
    return true;
}

uid_t PeerUid(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        // On failure the peer check receives -1 cast to uid_t instead of the peer's id.
        return static_cast<uid_t>(-1);
    }
    return credentials.uid;
}

}  // namespace

SingleInstance::SingleInstance(std::filesystem::path socketPath) : path_(std::move(socketPath)) {}

SingleInstance::~SingleInstance() {
    Stop();
}

bool SingleInstance::Notify() {
    sockaddr_un address;
    if (!MakeAddress(path_, address)) {
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    bool sent = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        platform::IsPeerAllowed(PeerUid(fd), ::geteuid())) {
        // MSG_NOSIGNAL keeps a peer that closed early from raising SIGPIPE; success means exactly
        // the one byte went out.
        sent = ::send(fd, &kOpen, 1, MSG_NOSIGNAL) == 1;
    }
    ::close(fd);
    return sent;
}

SingleInstance::Outcome SingleInstance::Claim(std::string& error) {
    if (!platform::EnsurePrivateDirectory(path_.parent_path(), error)) {
        return Outcome::Failed;
    }
    sockaddr_un address;
    if (!MakeAddress(path_, address)) {
        error = "socket path too long: " + path_.string();
        return Outcome::Failed;
    }
    // Two tries: a socket left by a host that died is removed once and bound again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = std::strerror(errno);
            return Outcome::Failed;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd, 8) == 0) {
            fd_ = fd;
            return Outcome::First;
        }
        const int bindError = errno;
        ::close(fd);
        // Only an address in use points to another host; any other bind or listen error ends the
        // claim at once.
        if (bindError != EADDRINUSE) {
            error = std::strerror(bindError);
            return Outcome::Failed;
        }
        // A live host that accepts the byte makes this process the later launch, which then
        // leaves.
        if (Notify()) {
            return Outcome::Notified;
        }
        // Nobody answers there: a stale socket.
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    error = "another instance holds " + path_.string() + " but does not answer";
    return Outcome::Failed;
}

void SingleInstance::Listen(std::function<void()> onOpen) {
    // Without a bound socket, or if the wake pipe cannot be made, no thread starts and Stop has
    // nothing to join.
    if (fd_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        return;
    }
    thread_ = std::thread([this, onOpen = std::move(onOpen)] {
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            // An event on the wake pipe ends the loop even when a connection is also waiting.
            if (fds[1].revents != 0) {
                return;
            }
            const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) {
                continue;
            }
            char request = 0;
            // One byte from a process of this user; a silent peer cannot hold the thread.
            pollfd wait{peer, POLLIN, 0};
            const bool heard = platform::IsPeerAllowed(PeerUid(peer), ::geteuid()) &&
                               ::poll(&wait, 1, 1000) == 1 && ::recv(peer, &request, 1, 0) == 1;
            ::close(peer);
            if (heard && request == kOpen) {
                onOpen();
            }
        }
    });
}

void SingleInstance::Stop() {
    if (thread_.joinable()) {
        const char byte = 0;
        // The byte only wakes the poll; its value is never read.
        [[maybe_unused]] const ssize_t written = ::write(wake_[1], &byte, 1);
        thread_.join();
    }
    for (int& fd : wake_) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
}

}  // namespace mossfeather
