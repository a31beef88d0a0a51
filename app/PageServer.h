#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/ReactHost.h"

namespace httplib {
class Server;
}

namespace mossfeather {

// The page channel: serves the bundle folder and our native-module script on 127.0.0.1,
// takes module calls as JSON POSTs, sends events as Server-Sent Events and hands the
// page's key presses on. Every request must carry the token made at start as the first
// segment of its path, name this server in Host and, if it has an Origin, come from this
// server's origin; anything else is answered 403 before it reaches a handler.
//
//   GET  /<token>/...                   files of the bundle folder (index.html at "/")
//   GET  /<token>/mossfeather/native.js  NativeModules and DeviceEventEmitter for the page
//   POST /<token>/mossfeather/call       {"module","method","args":[...]} ->
//                                         {"ok":true,"value":v} or {"ok":false,"error":m}
//   GET  /<token>/mossfeather/events     text/event-stream of {"emitter","name","args"}
//   POST /<token>/mossfeather/keydown    {"keyCode": n}
class PageServer {
public:
    struct Handlers {
        std::function<void(const std::string& module, const std::string& method, JSValueArray args,
                           ReactPromise promise)>
            call;
        std::function<void(std::int64_t keyCode)> keyDown;
        // The module table that native.js publishes.
        std::function<std::vector<ReactHost::ModuleInfo>()> modules;
    };

    PageServer(std::filesystem::path bundleFolder, Handlers handlers);
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // Binds 127.0.0.1:port (0 for any free port) and serves on its own thread. False when
    // the port cannot be bound.
    bool Start(int port = 0);
    // Ends every event stream and every call still waiting, then the server.
    void Stop();

    int Port() const { return port_; }
    const std::string& Token() const { return token_; }
    // http://127.0.0.1:<port>/<token>/
    std::string PageAddress() const;

    // Sends an event to every connected page.
    void Emit(const std::string& emitter, const std::string& name, const JSValueArray& args);

    // The largest request body taken.
    static constexpr std::size_t kMaxRequestBytes = 1 << 20;
    // Events kept for slow streams; a stream that falls further behind skips the oldest.
    static constexpr std::size_t kEventBacklog = 1024;

private:
    bool Admit(const std::string& host, const std::string& origin, const std::string& path) const;
    std::string NativeScript() const;

    std::filesystem::path bundleFolder_;
    Handlers handlers_;
    std::string token_;
    int port_ = 0;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;

    // Events and the waits of calls and streams.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> events_;
    std::uint64_t firstEvent_ = 0;  // sequence number of events_.front()
    bool stopping_ = false;
};

// 32 random bytes as 64 hex digits, from the kernel's random source.
std::string MakeRandomToken();

}  // namespace mossfeather
