#include "app/PageServer.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <stdexcept>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/Debug.h"

namespace mossfeather {

namespace {

constexpr auto kKeepAlive = std::chrono::seconds(15);

// Gives the page NativeModules.<Module>.<method>(...) returning promises, and
// DeviceEventEmitter.addListener(name, fn) for the modules' events. The module table is
// put in where "__MODULES__" stands.
constexpr const char* kNativeScript = R"JS((function () {
  'use strict';
  const script = document.currentScript;
  const base = script.src.replace(/mossfeather\/native\.js(\?.*)?$/, '');
  const modules = __MODULES__;

  const listeners = new Map();
  const DeviceEventEmitter = {
    addListener(name, fn) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (...args) => fn(...args);
      listeners.get(name).add(entry);
      return { remove() { const set = listeners.get(name); if (set) set.delete(entry); } };
    },
    removeAllListeners(name) { listeners.delete(name); },
    emit(name, ...args) {
      const set = listeners.get(name);
      if (!set) return;
      for (const fn of Array.from(set)) {
        try { fn(...args); } catch (e) { console.error(e); }
      }
    },
  };
  class NativeEventEmitter {
    addListener(name, fn) { return DeviceEventEmitter.addListener(name, fn); }
    removeAllListeners(name) { DeviceEventEmitter.removeAllListeners(name); }
  }

  async function call(module, method, args) {
    const response = await fetch(base + 'mossfeather/call', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ module, method, args }),
    });
    if (!response.ok) throw new Error('Call refused: ' + response.status);
    const answer = await response.json();
    if (answer.ok) return answer.value;
    const error = new Error(answer.error);
    error.code = 'EUNSPECIFIED';
    throw error;
  }

  const NativeModules = {};
  for (const m of modules) {
    const api = {};
    for (const method of m.methods) {
      api[method] = (...args) => call(m.name, method, args);
    }
    NativeModules[m.name] = api;
  }

  const events = new EventSource(base + 'mossfeather/events');
  events.onopen = () => { document.documentElement.dataset.mossfeatherEvents = 'open'; };
  events.onmessage = (message) => {
    const event = JSON.parse(message.data);
    DeviceEventEmitter.emit(event.name, ...event.args);
  };

  document.addEventListener('keydown', (e) => {
    fetch(base + 'mossfeather/keydown', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ keyCode: e.keyCode }),
    }).catch(() => {});
  });

  window.NativeModules = NativeModules;
  window.DeviceEventEmitter = DeviceEventEmitter;
  window.NativeEventEmitter = NativeEventEmitter;
})();
)JS";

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

void SetCommonHeaders(httplib::Response& response) {
    response.set_header("Referrer-Policy", "no-referrer");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Cache-Control", "no-store");
    response.set_header("Content-Security-Policy", "frame-ancestors 'none'");
}

void Refuse(httplib::Response& response) {
    response.status = 403;
    response.set_content("Forbidden", "text/plain");
}

// Waits for one call's promise.
struct CallWaiter {
    std::mutex mutex;
    std::condition_variable settled;
    std::optional<nlohmann::json> answer;

    void Settle(nlohmann::json value) {
        {
            std::lock_guard lock(mutex);
            answer = std::move(value);
        }
        settled.notify_all();
    }
};

}  // namespace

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
    : bundleFolder_(std::move(bundleFolder)),
      handlers_(std::move(handlers)),
      token_(MakeRandomToken()),
      server_(std::make_unique<httplib::Server>()) {}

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

std::string PageServer::NativeScript() const {
    nlohmann::json table = nlohmann::json::array();
    for (const auto& module : handlers_.modules()) {
        table.push_back({{"name", module.name},
                         {"eventEmitter", module.eventEmitterName},
                         {"methods", module.methods},
                         {"events", module.events}});
    }
    std::string script = kNativeScript;
    const std::string marker = "__MODULES__";
    // The table is JSON: it cannot end the script element or the statement it stands in.
    script.replace(script.find(marker), marker.size(), table.dump());
    return script;
}

bool PageServer::Start(int port) {
    auto& server = *server_;
    server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    // An answer leaves in two writes (head, then body): with Nagle's algorithm the body
    // waits for the client's delayed acknowledgement of the head, 40 ms on every call.
    server.set_tcp_nodelay(true);
    // Module calls are small; a larger body is refused (413) before it is read whole.
    server.set_payload_max_length(kMaxRequestBytes);
    const std::string prefix = "/" + token_;

    server.set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
            SetCommonHeaders(response);
            if (!Admit(request.get_header_value("Host"), request.get_header_value("Origin"),
                       request.path)) {
                Refuse(response);
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });

    server.Get(prefix + "/mossfeather/native.js",
               [this](const httplib::Request&, httplib::Response& response) {
                   response.set_content(NativeScript(), "text/javascript");
               });

    server.Post(prefix + "/mossfeather/call", [this](const httplib::Request& request,
                                                     httplib::Response& response) {
        const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("module") || !body["module"].is_string() ||
            !body.contains("method") || !body["method"].is_string() ||
            (body.contains("args") && !body["args"].is_array())) {
            response.status = 400;
            response.set_content("Bad call", "text/plain");
            return;
        }
        JSValueArray args;
        if (body.contains("args")) {
            for (const auto& item : body["args"]) {
                args.push_back(JSValue::FromJson(item));
            }
        }
        auto waiter = std::make_shared<CallWaiter>();
        ReactPromise promise(
            [waiter](const JSValue& value) {
                waiter->Settle({{"ok", true}, {"value", value.ToJson()}});
            },
            [waiter](const std::string& message) {
                waiter->Settle({{"ok", false}, {"error", message}});
            });
        handlers_.call(body["module"].get<std::string>(), body["method"].get<std::string>(),
                       std::move(args), std::move(promise));
        // The call may settle later on another thread; the answer waits for it.
        std::unique_lock lock(waiter->mutex);
        while (!waiter->answer) {
            {
                std::lock_guard stopLock(mutex_);
                if (stopping_) {
                    break;
                }
            }
            waiter->settled.wait_for(lock, std::chrono::milliseconds(200));
        }
        if (!waiter->answer) {
            response.status = 503;
            response.set_content("Shutting down", "text/plain");
            return;
        }
        response.set_content(waiter->answer->dump(), "application/json");
    });

    server.Post(prefix + "/mossfeather/keydown", [this](const httplib::Request& request,
                                                        httplib::Response& response) {
        const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("keyCode") || !body["keyCode"].is_number()) {
            response.status = 400;
            response.set_content("Bad key", "text/plain");
            return;
        }
        handlers_.keyDown(JSValue::FromJson(body["keyCode"]).AsInt64());
        response.set_content("{}", "application/json");
    });

    server.Get(prefix + "/mossfeather/events", [this](const httplib::Request&,
                                                      httplib::Response& response) {
        std::uint64_t next;
        {
            std::lock_guard lock(mutex_);
            next = firstEvent_ + events_.size();
        }
        response.set_chunked_content_provider(
            "text/event-stream", [this, next](std::size_t, httplib::DataSink& sink) mutable {
                std::string chunk;
                {
                    std::unique_lock lock(mutex_);
                    changed_.wait_for(lock, kKeepAlive, [&] {
                        return stopping_ || next < firstEvent_ + events_.size();
                    });
                    if (stopping_) {
                        return false;
                    }
                    next = std::max(next, firstEvent_);
                    for (; next < firstEvent_ + events_.size(); ++next) {
                        chunk += "data: " + events_[next - firstEvent_] + "\n\n";
                    }
                }
                if (chunk.empty()) {
                    chunk = ": keep-alive\n\n";
                }
                return sink.write(chunk.data(), chunk.size());
            });
    });

    if (!server.set_mount_point(prefix, bundleFolder_.string())) {
        platform::DebugPrintf("Bundle folder %s not found\n", bundleFolder_.string().c_str());
    }

    if (port == 0) {
        port_ = server.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) {
            return false;
        }
    } else {
        if (!server.bind_to_port("127.0.0.1", port)) {
            return false;
        }
        port_ = port;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only ends a server that has begun listening.
    while (!server_->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void PageServer::Stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void PageServer::Emit(const std::string& emitter, const std::string& name,
                      const JSValueArray& args) {
    JSValue arguments{JSValueArray(args)};
    const nlohmann::json event = {
        {"emitter", emitter}, {"name", name}, {"args", arguments.ToJson()}};
    {
        std::lock_guard lock(mutex_);
        events_.push_back(event.dump());
        if (events_.size() > kEventBacklog) {
            events_.pop_front();
            ++firstEvent_;
        }
    }
    changed_.notify_all();
}

}  // namespace mossfeather
