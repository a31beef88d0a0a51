#pragma once

// The AppService connection over a Unix-domain stream socket in a per-user folder
// (mode 0700). Frames are length:u32 (little-endian) followed by the body.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "appservice/AppServiceConnection.h"

namespace mossfeather::platform {

// Makes dir (mode 0700) or checks the one there: a real folder (no link), owned by this
// user; group and others lose any access it gave them. False with a reason otherwise.
bool EnsurePrivateDirectory(const std::filesystem::path& dir, std::string& error);

// A transport over a connected stream socket; it owns fd.
std::unique_ptr<FrameTransport> MakeSocketTransport(int fd, CodecLimits limits = {});

struct SocketConnectResult {
    AppServiceConnectionStatus status = AppServiceConnectionStatus::Unknown;
    std::unique_ptr<FrameTransport> transport;  // set with Success
};

// Connects to the listener at path, sends the hello and waits (at most timeout) for its
// answer.
SocketConnectResult ConnectAppServiceSocket(const std::filesystem::path& path,
                                            const std::string& serviceName,
                                            const std::string& familyName,
                                            std::chrono::milliseconds timeout,
                                            const CodecLimits& limits = {});

// Whether a peer whose credentials the kernel reported may use the service.
bool IsPeerAllowed(uid_t peerUid, uid_t allowedUid);

// The UI host's end: accepts the bridge's connections.
class AppServiceListener {
public:
    struct Options {
        std::filesystem::path socketPath;  // its folder is made private
        std::string serviceName;
        std::string familyName;
        uid_t allowedUid = static_cast<uid_t>(-1);  // -1: this process's effective user
        std::chrono::milliseconds helloTimeout{5000};
        CodecLimits limits;
        // Which peer process may connect (its id from the kernel); any of the user's when
        // unset.
        std::function<bool(pid_t pid)> acceptPeer;
    };
    // Called on the listener's thread with each accepted connection; the connection starts
    // delivering once the handler returns, so it can subscribe first.
    using AcceptHandler = std::function<void(std::shared_ptr<AppServiceConnection> connection)>;

    AppServiceListener(Options options, AcceptHandler onAccept);
    ~AppServiceListener();
    AppServiceListener(const AppServiceListener&) = delete;
    AppServiceListener& operator=(const AppServiceListener&) = delete;

    // Binds and starts accepting; false with a reason when the folder is unsafe, the path
    // too long, or another listener is live on it.
    bool Start(std::string& error);
    // Stops accepting and removes the socket; connections already accepted stay open.
    void Stop();

private:
    void Run();
    void Accept(int fd);

    Options options_;
    AcceptHandler onAccept_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
};

}  // namespace mossfeather::platform
