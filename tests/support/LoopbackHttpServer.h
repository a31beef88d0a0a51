#pragma once

#include <httplib.h>

#include <string>
#include <string_view>
#include <thread>

namespace mossfeather::testing {

// An HTTP server on 127.0.0.1 with a port the system picks. Register routes on Routes(),
// then Start(); the destructor stops the server and joins its thread.
class LoopbackHttpServer {
public:
    LoopbackHttpServer() = default;
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    httplib::Server& Routes() { return server_; }
    void Start();
    void Stop();

    int Port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by path.
    std::string Url(std::string_view path = "") const;

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace mossfeather::testing
