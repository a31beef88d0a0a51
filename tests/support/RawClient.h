#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace mossfeather::testing {

// A client on a bare socket: sends what a test says, byte by byte if need be.
class RawClient {
public:
    struct Options {
        // The loopback address it connects from (127.0.0.2, say); the kernel's choice when
        // empty.
        std::string source;
        // Its receive buffer in bytes (0: the kernel's default); a small one makes a client
        // that stops reading hold the server's writes back sooner.
        int receiveBuffer = 0;
    };

    // Connects to 127.0.0.1:port.
    explicit RawClient(int port);
    RawClient(int port, const Options& options);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return connected_; }
    bool Send(std::string_view bytes);
    // What arrives until text has been seen, the peer closes, or the patience runs out.
    std::string ReadUntil(std::string_view text,
                          std::chrono::milliseconds patience = std::chrono::seconds(10));
    // One answer with a Content-Length body, taken out of what has arrived (so the next
    // read starts after it); empty when none came whole within the patience.
    std::string TakeResponse(std::chrono::milliseconds patience = std::chrono::seconds(10));
    // Whether the server closed the connection within the patience.
    bool ClosedByServer(std::chrono::milliseconds patience = std::chrono::seconds(10));

private:
    bool ReadSome(std::chrono::steady_clock::time_point end);

    int fd_;
    bool connected_ = false;
    bool closed_ = false;
    std::string received_;
};

}  // namespace mossfeather::testing
