#include "tests/support/LoopbackHttpServer.h"

#include <stdexcept>

namespace mossfeather::testing {

LoopbackHttpServer::~LoopbackHttpServer() {
    Stop();
}

void LoopbackHttpServer::Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("cannot bind a loopback port");
    }
    // The socket already listens: clients may connect before the accept loop runs.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only works once the accept loop has begun.
    while (!server_.is_running()) {
        std::this_thread::yield();
    }
}

void LoopbackHttpServer::Stop() {
    if (thread_.joinable()) {
        server_.stop();
        thread_.join();
    }
}

std::string LoopbackHttpServer::Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace mossfeather::testing
