#include "app/PageServer.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

#include "app/PageServerSession.h"
#include "platform/Debug.h"

namespace mossfeather {

namespace {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

}  // namespace

namespace net = pageserver::net;
namespace beast = pageserver::beast;
using pageserver::tcp;

std::string MakeRandomToken() {
    std::array<unsigned char, 32> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("no random source for the page token");
        }
        filled += static_cast<std::size_t>(got);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char b : bytes) {
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    return token;
}

PageServer::PageServer(std::filesystem::path bundleFolder, Handlers handlers)
    : PageServer(std::move(bundleFolder), std::move(handlers), Limits{}) {}

PageServer::PageServer(std::filesystem::path bundleFolder, Handlers handlers, Limits limits)
    : bundleFolder_(std::move(bundleFolder)),
      handlers_(std::move(handlers)),
      limits_(limits),
      token_(MakeRandomToken()),
      impl_(std::make_shared<Impl>(*this)) {}

PageServer::~PageServer() {
    Stop();
}

std::string PageServer::PageAddress() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + token_ + "/";
}

bool PageServer::Admit(const std::string& host, const std::string& origin,
                       const std::string& path) const {
    const std::string self = "127.0.0.1:" + std::to_string(port_);
    if (host != self) {
        return false;
    }
    if (!origin.empty() && origin != "http://" + self) {
        return false;
    }
    // "/<token>/..." with the token compared in constant time.
    if (path.size() < token_.size() + 2 || path[0] != '/' || path[token_.size() + 1] != '/') {
        return false;
    }
    return ConstantTimeEqual(std::string_view(path).substr(1, token_.size()), token_);
}

bool PageServer::Start(int port) {
    Impl& impl = *impl_;
    beast::error_code error;
    const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"),
                                 static_cast<unsigned short>(port));
    impl.acceptor.open(endpoint.protocol(), error);
    if (!error) {
        impl.acceptor.set_option(net::socket_base::reuse_address(true), error);
    }
    if (!error) {
        impl.acceptor.bind(endpoint, error);
    }
    if (!error) {
        impl.acceptor.listen(net::socket_base::max_listen_connections, error);
    }
    if (error) {
        beast::error_code ignored;
        impl.acceptor.close(ignored);
        return false;
    }
    port_ = impl.acceptor.local_endpoint().port();
    {
        std::lock_guard lock(impl.gate->mutex);
        impl.gate->io = &impl.io;
    }
    impl.Accept();
    impl.thread = std::thread([&impl] {
        // A handler's failure is traced; the server serves on.
        for (;;) {
            try {
                impl.io.run();
                return;
            } catch (const std::exception& e) {
                platform::DebugPrintf("Page channel: %s\n", e.what());
            }
        }
    });
    return true;
}

void PageServer::Stop() {
    Impl& impl = *impl_;
    {
        std::lock_guard lock(impl.gate->mutex);
        if (!impl.gate->io) {
            return;
        }
        impl.gate->io = nullptr;
    }
    net::post(impl.io, [&impl] {
        impl.stopped = true;
        beast::error_code ignored;
        impl.acceptor.close(ignored);
        impl.acceptRetry.cancel();
        for (auto& queue : impl.queues) {
            const auto sessions = queue;
            for (const auto& session : sessions) {
                session->Close();
            }
        }
    });
    if (impl.thread.joinable()) {
        impl.thread.join();
    }
}

}  // namespace mossfeather
