#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/ReactHost.h"

namespace mossfeather {

// The page channel: serves the bundle folder and our native-module script on 127.0.0.1,
// takes module calls as JSON POSTs, sends events as Server-Sent Events and hands the
// page's key presses on. Every request must carry the token made at start as the first
// segment of its path, name this server in Host and, if it has an Origin, come from this
// server's origin; anything else is answered 403 before its body is read or a handler runs.
//
//   GET  /<token>/...                   files of the bundle folder (index.html at "/")
//   GET  /<token>/mossfeather/native.js  NativeModules and DeviceEventEmitter for the page
//   POST /<token>/mossfeather/call       {"module","method","args":[...]} ->
//                                         {"ok":true,"value":v} or {"ok":false,"error":m}
//   GET  /<token>/mossfeather/events     text/event-stream of {"emitter","name","args"}
//   POST /<token>/mossfeather/keydown    {"keyCode": n}
//
// One I/O thread serves every connection, event-driven: no connection holds a thread while
// it waits. A request's head and its body each have a deadline; connections are bounded per
// client address and in all, and at a bound a refused connection is closed to make room,
// else the one that has waited longest for its first head, else the idle keep-alive that has
// waited longest, so refused, idle or trickling clients cannot lock the page out.
class PageServer {
public:
    struct Handlers {
        // Called on the I/O thread: it must not block. The promise may settle on any thread.
        std::function<void(const std::string& module, const std::string& method, JSValueArray args,
                           ReactPromise promise)>
            call;
        std::function<void(std::int64_t keyCode)> keyDown;
        // The module table that native.js publishes.
        std::function<std::vector<ReactHost::ModuleInfo>()> modules;
    };

    struct Limits {
        // From a connection's start (or the end of its last answer) to a complete head.
        std::chrono::milliseconds headDeadline{10000};
        // From the head to the end of the body.
        std::chrono::milliseconds bodyDeadline{10000};
        // Open connections in all, and from one client address.
        std::size_t maxConnections = 1024;
        std::size_t maxConnectionsPerClient = 768;
        // Open event streams; a new one beyond this closes the oldest.
        std::size_t maxEventStreams = 256;
        // A comment line on an event stream that has carried nothing for this long.
        std::chrono::milliseconds keepAlive{15000};
    };

    PageServer(std::filesystem::path bundleFolder, Handlers handlers);
    PageServer(std::filesystem::path bundleFolder, Handlers handlers, Limits limits);
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // Binds 127.0.0.1:port (0 for any free port) and serves on its own thread. False when
    // the port cannot be bound.
    bool Start(int port = 0);
    // Closes every connection (event streams and calls still waiting included), then joins
    // the I/O thread. Promises still held elsewhere settle into nothing.
    void Stop();

    int Port() const { return port_; }
    const std::string& Token() const { return token_; }
    // http://127.0.0.1:<port>/<token>/
    std::string PageAddress() const;

    // Sends an event to every connected page. Any thread.
    void Emit(const std::string& emitter, const std::string& name, const JSValueArray& args);
    // Pages whose event stream is open. Any thread.
    std::size_t ConnectedPages() const;
    // Asks every connected page to show marker in its title (an empty one: its own title
    // again), so that its window can be told apart. Any thread.
    void MarkPageTitles(const std::string& marker);

    // The largest request body taken.
    static constexpr std::size_t kMaxRequestBytes = 1 << 20;
    // The emitter of events for our page script itself, never for the bundle's listeners.
    static constexpr const char* kPageEmitter = "mossfeather:page";
    // Events waiting for one slow stream; a stream that falls further behind skips the oldest.
    static constexpr std::size_t kEventBacklog = 1024;

    struct Impl;

private:
    friend struct Impl;
    bool Admit(const std::string& host, const std::string& origin, const std::string& path) const;
    std::string NativeScript() const;

    std::filesystem::path bundleFolder_;
    Handlers handlers_;
    Limits limits_;
    std::string token_;
    int port_ = 0;
    std::shared_ptr<Impl> impl_;
};

// 32 random bytes as 64 hex digits, from the kernel's random source.
std::string MakeRandomToken();

}  // namespace mossfeather
