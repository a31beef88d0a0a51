// The page channel's request handling over a loopback connection: any bytes end in an answer
// or a close, never a crash or a hang. In the input, "TOKEN" stands for the server's token
// and "HOST" for its address, so requests can get past the checks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/PageServer.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using namespace std::chrono_literals;

struct Served {
    std::filesystem::path bundle;
    std::unique_ptr<mossfeather::PageServer> server;

    Served() {
        char folder[] = "/tmp/fuzz-page-XXXXXX";
        FUZZ_CHECK(::mkdtemp(folder) != nullptr);
        bundle = folder;
        std::ofstream(bundle / "index.html") << "<html>page</html>";
        mossfeather::PageServer::Handlers handlers;
        handlers.call = [](const std::string&, const std::string& method,
                           mossfeather::JSValueArray args, mossfeather::ReactPromise promise) {
            if (method == "fail") {
                promise.Reject("failed");
            } else if (method != "drop") {
                promise.Resolve(mossfeather::JSValue(std::move(args)));
            }
        };
        handlers.keyDown = [](std::int64_t) {};
        handlers.modules = [] {
            return std::vector<mossfeather::ReactHost::ModuleInfo>{{"M", "E", {"echo"}, {"e"}}};
        };
        mossfeather::PageServer::Limits limits;
        limits.headDeadline = 500ms;
        limits.bodyDeadline = 500ms;
        server = std::make_unique<mossfeather::PageServer>(bundle, std::move(handlers), limits);
        FUZZ_CHECK(server->Start());
    }
    ~Served() {
        server.reset();
        std::error_code ignored;
        std::filesystem::remove_all(bundle, ignored);
    }
};

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Served served;
    std::string input(reinterpret_cast<const char*>(data), size);
    ReplaceAll(input, "TOKEN", served.server->Token());
    ReplaceAll(input, "HOST", "127.0.0.1:" + std::to_string(served.server->Port()));

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(served.server->Port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    // The server may answer and close before it has read everything: a failed send is fine.
    for (std::size_t sent = 0; sent < input.size();) {
        const ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    // With our end closed, every request ends: answered, refused, or timed out at a deadline.
    const auto end = std::chrono::steady_clock::now() + 5s;
    bool closed = false;
    char buffer[65536];
    while (!closed && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            closed = ::recv(fd, buffer, sizeof buffer, 0) <= 0;
        }
    }
    ::close(fd);
    FUZZ_CHECK(closed);
    return 0;
}
