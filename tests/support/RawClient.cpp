/*
 * A test client on a plain TCP socket to loopback. The constructor may bind a source address and
 * set the receive buffer before connecting, and records whether connect worked. Every read goes
 * through ReadSome, which polls until a deadline shared by one call, appends to received_ and
 * latches closed_ on end of stream or error. ReadUntil, TakeResponse and ClosedByServer are loops
 * over it that differ only in when they stop; received_ keeps everything not yet taken, so
 * TakeResponse consumes from its front while ReadUntil only looks.
 */
#include "tests/support/RawClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>

namespace mossfeather::testing {

RawClient::RawClient(int port) : RawClient(port, Options{}) {}

RawClient::RawClient(int port, const Options& options)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (options.receiveBuffer > 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer,
                     sizeof options.receiveBuffer);
    }
    if (!options.source.empty()) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        if (::inet_pton(AF_INET, options.source.c_str(), &source.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            // A bad source address or failed bind returns before connect, so connected_ stays
            // false.
            return;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

RawClient::~RawClient() {
    ::close(fd_);
}

bool RawClient::Send(std::string_view bytes) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; a short send
    // also counts as failure.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

std::string RawClient::ReadUntil(std::string_view text, std::chrono::milliseconds patience) {
    const auto end = std::chrono::steady_clock::now() + patience;
    // Only what arrived since the last look is searched: a long stream stays linear.
    std::size_t from = 0;
    while (received_.find(text, from) == std::string::npos) {
        // The next search keeps text.size() - 1 old bytes, so a match split across reads is still
        // found: with 10 bytes held and a 4-byte text, it starts at 7.
        from = received_.size() >= text.size() ? received_.size() - text.size() + 1 : 0;
        if (!ReadSome(end)) {
            break;
        }
    }
    return received_;
}

std::string RawClient::TakeResponse(std::chrono::milliseconds patience) {
    const auto end = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const std::size_t headEnd = received_.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            std::string head = received_.substr(0, headEnd);
            std::transform(head.begin(), head.end(), head.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // Lowercasing makes the field name case-insensitive, and the leading CRLF keeps the
            // status line out; 17 is the length of that search string, and strtoull skips the
            // blanks after the colon.
            const std::size_t field = head.find("\r\ncontent-length:");
            const std::size_t length = field == std::string::npos
                                           ? 0
                                           : std::strtoull(head.c_str() + field + 17, nullptr, 10);
            // A head ending at 100 with length 5 needs 109 bytes: the head, the blank line and the
            // body.
            if (received_.size() >= headEnd + 4 + length) {
                std::string response = received_.substr(0, headEnd + 4 + length);
                received_.erase(0, response.size());
                return response;
            }
        }
        if (!ReadSome(end)) {
            return {};
        }
    }
}

bool RawClient::ClosedByServer(std::chrono::milliseconds patience) {
    const auto end = std::chrono::steady_clock::now() + patience;
    // Reads until the peer closes or time runs out; data that arrives meanwhile stays in
    // received_.
    while (ReadSome(end)) {
    }
    return closed_;
}

bool RawClient::ReadSome(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // Once closed, past the deadline, or after a poll timeout or error, nothing is read.
    if (closed_ || left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return false;
    }
    char buffer[4096];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    // recv gives 0 when the peer closed and -1 on error; both end the stream for good.
    if (got <= 0) {
        closed_ = true;
        return false;
    }
    received_.append(buffer, static_cast<std::size_t>(got));
    return true;
}

}  // namespace mossfeather::testing
