#include "app/PageServer.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "platform/Debug.h"

namespace mossfeather {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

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
// A refused or failed request whose body was not read: what the client still sends is
// read and dropped for a while, so that closing does not reset the connection before the
// client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 4 << 20;
constexpr std::size_t kMaxHeadBytes = 16 * 1024;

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

template <class Body>
void SetCommonHeaders(http::response<Body>& response) {
    response.set("Referrer-Policy", "no-referrer");
    response.set("X-Content-Type-Options", "nosniff");
    response.set(http::field::cache_control, "no-store");
    response.set("Content-Security-Policy", "frame-ancestors 'none'");
}

// Texts that are not UTF-8 (a device's name, say) go out with U+FFFD in place of bad bytes.
std::string Dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view View(beast::string_view text) {
    return {text.data(), text.size()};
}

// The path of a request target, without its query.
std::string_view PathOf(std::string_view target) {
    return target.substr(0, target.find('?'));
}

// %XX decoded; none for a broken escape or a NUL.
std::optional<std::string> PercentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            return std::nullopt;
        }
        const char hex[3] = {text[i + 1], text[i + 2], 0};
        const char c = static_cast<char>(std::strtol(hex, nullptr, 16));
        if (c == '\0') {
            return std::nullopt;
        }
        out += c;
        i += 2;
    }
    return out;
}

// A file of the bundle folder for a decoded path below the token ("/", "/a/b.js"); none
// for a path that leaves the folder or names no regular file.
std::optional<std::filesystem::path> BundleFile(const std::filesystem::path& folder,
                                                std::string rest) {
    if (rest.empty() || rest[0] != '/' || rest.find('\\') != std::string::npos) {
        return std::nullopt;
    }
    if (rest.back() == '/') {
        rest += "index.html";
    }
    std::filesystem::path relative;
    std::size_t start = 1;
    while (start <= rest.size()) {
        const std::size_t end = std::min(rest.find('/', start), rest.size());
        const std::string segment = rest.substr(start, end - start);
        if (segment == "..") {
            return std::nullopt;
        }
        if (!segment.empty() && segment != ".") {
            relative /= segment;
        }
        start = end + 1;
    }
    const std::filesystem::path file = folder / relative;
    struct stat info {};
    if (relative.empty() || ::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return file;
}

const char* ContentType(const std::filesystem::path& file) {
    static const std::pair<const char*, const char*> types[] = {
        {".html", "text/html"},        {".htm", "text/html"},     {".js", "text/javascript"},
        {".mjs", "text/javascript"},   {".css", "text/css"},      {".json", "application/json"},
        {".map", "application/json"},  {".svg", "image/svg+xml"}, {".png", "image/png"},
        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},   {".gif", "image/gif"},
        {".ico", "image/x-icon"},      {".webp", "image/webp"},   {".woff", "font/woff"},
        {".woff2", "font/woff2"},      {".ttf", "font/ttf"},      {".txt", "text/plain"},
        {".wasm", "application/wasm"},
    };
    const std::string extension = file.extension().string();
    for (const auto& [ending, type] : types) {
        if (extension == ending) {
            return type;
        }
    }
    return "application/octet-stream";
}

std::string Chunk(std::string_view payload) {
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", payload.size());
    std::string chunk = size;
    chunk.append(payload);
    chunk += "\r\n";
    return chunk;
}

constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream\r\n"
    "Transfer-Encoding: chunked\r\n"
    "Cache-Control: no-store\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Security-Policy: frame-ancestors 'none'\r\n"
    "\r\n";

// Where promises and events reach the I/O thread from: closed (io null) when the server
// stops, so a promise that settles later posts nothing.
struct Gate {
    std::mutex mutex;
    net::io_context* io = nullptr;
};

class Session;

}  // namespace

struct PageServer::Impl {
    explicit Impl(PageServer& owner) : owner(owner) {}

    const PageServer::Limits& Limits() const { return owner.limits_; }
    const PageServer::Handlers& Handlers() const { return owner.handlers_; }
    const std::filesystem::path& Bundle() const { return owner.bundleFolder_; }
    bool Admit(const std::string& host, const std::string& origin, const std::string& path) const {
        return owner.Admit(host, origin, path);
    }
    std::string NativeScript() const { return owner.NativeScript(); }
    const std::string& Token() const { return owner.token_; }

    void Accept();
    void OnAccepted(const beast::error_code& error, tcp::socket socket);
    // Closes the connection that has waited longest for a head (of client, when set).
    bool EvictWaiting(const std::string* client);
    void MarkWaiting(Session& session);
    void Remove(Session& session);
    void AddStream(const std::shared_ptr<Session>& session);

    PageServer& owner;
    net::io_context io{1};
    tcp::acceptor acceptor{io};
    net::steady_timer acceptRetry{io};
    std::thread thread;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();

    // The I/O thread's own, in the order the connections began waiting for a head.
    std::list<std::shared_ptr<Session>> sessions;
    std::unordered_map<std::string, std::size_t> perClient;
    std::list<std::weak_ptr<Session>> streams;
    bool stopped = false;
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
public:
    enum class State { Head, Body, Call, Writing, Stream, Lingering, Closed };

    Session(PageServer::Impl& impl, tcp::socket socket, std::string client)
        : impl_(impl),
          stream_(std::move(socket)),
          client_(std::move(client)),
          keepAliveTimer_(stream_.get_executor()) {}

    State GetState() const { return state_; }
    const std::string& Client() const { return client_; }
    std::list<std::shared_ptr<Session>>::iterator position;

    void ReadHead() {
        state_ = State::Head;
        impl_.MarkWaiting(*this);
        parser_.emplace();
        parser_->header_limit(kMaxHeadBytes);
        // Checked once the head is in, after the token.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        stream_.expires_after(impl_.Limits().headDeadline);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code error, std::size_t) {
                                    self->OnHead(error);
                                });
    }

    // Closes the connection at once.
    void Close() {
        if (state_ == State::Closed) {
            return;
        }
        const auto self = shared_from_this();
        state_ = State::Closed;
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
        keepAliveTimer_.cancel();
        impl_.Remove(*this);
    }

    void OnCallSettled(std::uint64_t id, std::string answer) {
        if (state_ != State::Call || id != callId_) {
            return;
        }
        Respond(http::status::ok, std::move(answer), "application/json");
    }

    // Queues an event (a whole "data: ...\n\n" block) on an open stream.
    void Enqueue(std::string_view payload) {
        if (state_ != State::Stream) {
            return;
        }
        out_.push_back(Chunk(payload));
        if (out_.size() > PageServer::kEventBacklog) {
            // The one being written stays; the oldest waiting goes.
            out_.erase(out_.begin() + (writing_ ? 1 : 0));
        }
        WriteNext();
    }

private:
    void OnHead(beast::error_code error) {
        if (error) {
            Close();
            return;
        }
        const auto& request = parser_->get();
        const std::string path(PathOf(View(request.target())));
        if (!impl_.Admit(std::string(View(request[http::field::host])),
                         std::string(View(request[http::field::origin])), path)) {
            Respond(http::status::forbidden, "Forbidden", "text/plain", /*bodyUnread=*/true);
            return;
        }
        // A body announced beyond the bound is refused from the head; a chunked one at the
        // bound.
        const auto length = parser_->content_length();
        if (length && *length > PageServer::kMaxRequestBytes) {
            Respond(http::status::payload_too_large, "Payload Too Large", "text/plain", true);
            return;
        }
        parser_->body_limit(PageServer::kMaxRequestBytes);
        state_ = State::Body;
        stream_.expires_after(impl_.Limits().bodyDeadline);
        if (beast::iequals(request[http::field::expect], "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                             [self = shared_from_this()](beast::error_code e, std::size_t) {
                                 if (e) {
                                     self->Close();
                                 } else {
                                     self->ReadBody();
                                 }
                             });
            return;
        }
        ReadBody();
    }

    void ReadBody() {
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code error, std::size_t) {
                             self->OnBody(error);
                         });
    }

    void OnBody(beast::error_code error) {
        if (error == http::error::body_limit) {
            Respond(http::status::payload_too_large, "Payload Too Large", "text/plain", true);
            return;
        }
        if (error) {
            Close();
            return;
        }
        request_ = parser_->release();
        parser_.reset();
        Route();
    }

    void Route() {
        const std::string_view path = PathOf(View(request_.target()));
        const auto decoded = PercentDecoded(path.substr(1 + impl_.Token().size()));
        if (!decoded) {
            Respond(http::status::bad_request, "Bad path", "text/plain");
            return;
        }
        const std::string& rest = *decoded;
        const auto method = request_.method();
        if (rest == "/mossfeather/call" && method == http::verb::post) {
            Call();
        } else if (rest == "/mossfeather/keydown" && method == http::verb::post) {
            KeyDown();
        } else if (rest == "/mossfeather/events" && method == http::verb::get) {
            OpenStream();
        } else if (rest == "/mossfeather/native.js" && method == http::verb::get) {
            Respond(http::status::ok, impl_.NativeScript(), "text/javascript");
        } else if (method == http::verb::get || method == http::verb::head) {
            SendFile(rest);
        } else {
            Respond(http::status::not_found, "Not Found", "text/plain");
        }
    }

    void Call() {
        const nlohmann::json body = nlohmann::json::parse(request_.body(), nullptr, false);
        if (!body.is_object() || !body.contains("module") || !body["module"].is_string() ||
            !body.contains("method") || !body["method"].is_string() ||
            (body.contains("args") && !body["args"].is_array())) {
            Respond(http::status::bad_request, "Bad call", "text/plain");
            return;
        }
        JSValueArray args;
        try {
            if (body.contains("args")) {
                for (const auto& item : body["args"]) {
                    args.push_back(JSValue::FromJson(item));
                }
            }
        } catch (const JSValueDepthError&) {
            Respond(http::status::bad_request, "Bad call: nested too deeply", "text/plain");
            return;
        }
        state_ = State::Call;
        stream_.expires_never();
        const std::uint64_t id = ++callId_;
        // Settled on this thread (answered at once) or on another (posted here).
        auto deliver = [gate = impl_.gate, weak = weak_from_this(), id](std::string answer) {
            std::unique_lock lock(gate->mutex);
            if (!gate->io) {
                return;
            }
            if (gate->io->get_executor().running_in_this_thread()) {
                lock.unlock();
                if (const auto self = weak.lock()) {
                    self->OnCallSettled(id, std::move(answer));
                }
                return;
            }
            net::post(*gate->io, [weak, id, answer = std::move(answer)]() mutable {
                if (const auto self = weak.lock()) {
                    self->OnCallSettled(id, std::move(answer));
                }
            });
        };
        ReactPromise promise(
            [deliver](const JSValue& value) {
                deliver(Dump(nlohmann::json{{"ok", true}, {"value", value.ToJson()}}));
            },
            [deliver](const std::string& message) {
                deliver(Dump(nlohmann::json{{"ok", false}, {"error", message}}));
            });
        try {
            impl_.Handlers().call(body["module"].get<std::string>(),
                                  body["method"].get<std::string>(), std::move(args),
                                  std::move(promise));
        } catch (const std::exception& e) {
            // The promise, dropped unsettled, answers "Promise destroyed.".
            platform::DebugPrintf("Page call failed: %s\n", e.what());
        }
    }

    void KeyDown() {
        const nlohmann::json body = nlohmann::json::parse(request_.body(), nullptr, false);
        if (!body.is_object() || !body.contains("keyCode") || !body["keyCode"].is_number()) {
            Respond(http::status::bad_request, "Bad key", "text/plain");
            return;
        }
        impl_.Handlers().keyDown(JSValue::FromJson(body["keyCode"]).AsInt64());
        Respond(http::status::ok, "{}", "application/json");
    }

    void SendFile(const std::string& rest) {
        const auto file = BundleFile(impl_.Bundle(), rest);
        http::file_body::value_type body;
        beast::error_code error;
        if (file) {
            body.open(file->c_str(), beast::file_mode::scan, error);
        }
        if (!file || error) {
            Respond(http::status::not_found, "Not Found", "text/plain");
            return;
        }
        auto response = std::make_shared<http::response<http::file_body>>(
            http::status::ok, request_.version(), std::move(body));
        response->set(http::field::content_type, ContentType(*file));
        response->prepare_payload();
        if (request_.method() == http::verb::head) {
            Send(std::make_shared<http::response<http::empty_body>>([&] {
                     http::response<http::empty_body> head{http::status::ok, request_.version()};
                     head.set(http::field::content_type, ContentType(*file));
                     head.content_length(response->payload_size());
                     return head;
                 }()),
                 false);
            return;
        }
        Send(std::move(response), false);
    }

    void Respond(http::status status, std::string body, const char* type, bool bodyUnread = false) {
        auto response = std::make_shared<http::response<http::string_body>>(
            status, request_.version() ? request_.version() : 11, std::move(body));
        response->set(http::field::content_type, type);
        response->prepare_payload();
        Send(std::move(response), bodyUnread);
    }

    template <class Body>
    void Send(std::shared_ptr<http::response<Body>> response, bool bodyUnread) {
        SetCommonHeaders(*response);
        const bool keepAlive = !bodyUnread && request_.keep_alive();
        response->keep_alive(keepAlive);
        state_ = State::Writing;
        // A client that does not read its answer does not keep the connection.
        stream_.expires_after(impl_.Limits().bodyDeadline);
        http::async_write(stream_, *response,
                          [self = shared_from_this(), response, keepAlive, bodyUnread](
                              beast::error_code error, std::size_t) {
                              if (error || self->state_ != State::Writing) {
                                  self->Close();
                              } else if (keepAlive) {
                                  self->request_ = {};
                                  self->ReadHead();
                              } else if (bodyUnread) {
                                  self->Linger();
                              } else {
                                  self->Close();
                              }
                          });
    }

    void Linger() {
        state_ = State::Lingering;
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(kLingerTime);
        Drain();
    }

    void Drain() {
        stream_.async_read_some(net::buffer(sink_), [self = shared_from_this()](
                                                        beast::error_code error, std::size_t n) {
            self->drained_ += n;
            if (error || self->drained_ > kLingerBytes) {
                self->Close();
            } else {
                self->Drain();
            }
        });
    }

    void OpenStream() {
        state_ = State::Stream;
        stream_.expires_never();
        impl_.AddStream(shared_from_this());
        out_.emplace_back(kStreamHead);
        WriteNext();
        WatchForClose();
        ArmKeepAlive();
    }

    // A stream's client sends nothing more: its end (or anything it sends) closes it.
    void WatchForClose() {
        stream_.async_read_some(
            net::buffer(sink_),
            [self = shared_from_this()](beast::error_code, std::size_t) { self->Close(); });
    }

    void ArmKeepAlive() {
        keepAliveTimer_.expires_after(impl_.Limits().keepAlive);
        keepAliveTimer_.async_wait([self = shared_from_this()](beast::error_code error) {
            if (error || self->state_ != State::Stream) {
                return;
            }
            if (self->out_.empty()) {
                self->Enqueue(": keep-alive\n\n");
            }
            self->ArmKeepAlive();
        });
    }

    void WriteNext() {
        if (writing_ || out_.empty() || state_ != State::Stream) {
            return;
        }
        writing_ = true;
        net::async_write(stream_, net::buffer(out_.front()),
                         [self = shared_from_this()](beast::error_code error, std::size_t) {
                             self->writing_ = false;
                             if (!self->out_.empty()) {
                                 self->out_.pop_front();
                             }
                             if (error) {
                                 self->Close();
                             } else {
                                 self->WriteNext();
                             }
                         });
    }

    PageServer::Impl& impl_;
    beast::tcp_stream stream_;
    const std::string client_;
    beast::flat_buffer buffer_;  // bounded by the parser's head and body limits
    std::optional<http::request_parser<http::string_body>> parser_;
    http::request<http::string_body> request_;
    State state_ = State::Head;
    std::uint64_t callId_ = 0;
    std::array<char, 4096> sink_{};
    std::size_t drained_ = 0;
    // An event stream's chunks, the first being written while writing_.
    std::deque<std::string> out_;
    bool writing_ = false;
    net::steady_timer keepAliveTimer_;
};

}  // namespace

void PageServer::Impl::Accept() {
    acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
        OnAccepted(error, std::move(socket));
    });
}

void PageServer::Impl::OnAccepted(const beast::error_code& error, tcp::socket socket) {
    if (stopped || error == net::error::operation_aborted) {
        return;
    }
    if (error) {
        // Out of descriptors: make room and try again shortly.
        if (error == net::error::no_descriptors || error.value() == ENFILE) {
            EvictWaiting(nullptr);
        }
        acceptRetry.expires_after(std::chrono::milliseconds(10));
        acceptRetry.async_wait([this](beast::error_code e) {
            if (!e && !stopped) {
                Accept();
            }
        });
        return;
    }
    beast::error_code ignored;
    auto remote = socket.remote_endpoint(ignored);
    std::string client = ignored ? std::string() : remote.address().to_string();
    const auto& limits = owner.limits_;
    const bool clientFull = perClient[client] >= limits.maxConnectionsPerClient;
    const bool allFull = sessions.size() >= limits.maxConnections;
    if ((clientFull && !EvictWaiting(&client)) ||
        (allFull && !clientFull && !EvictWaiting(nullptr))) {
        socket.close(ignored);
        if (perClient[client] == 0) {
            perClient.erase(client);
        }
        Accept();
        return;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(*this, std::move(socket), client);
    sessions.push_back(session);
    session->position = std::prev(sessions.end());
    ++perClient[client];
    session->ReadHead();
    Accept();
}

bool PageServer::Impl::EvictWaiting(const std::string* client) {
    for (const auto& session : sessions) {
        if (session->GetState() == Session::State::Head &&
            (!client || session->Client() == *client)) {
            session->Close();
            return true;
        }
    }
    return false;
}

void PageServer::Impl::MarkWaiting(Session& session) {
    sessions.splice(sessions.end(), sessions, session.position);
}

void PageServer::Impl::Remove(Session& session) {
    const auto it = perClient.find(session.Client());
    if (it != perClient.end() && --it->second == 0) {
        perClient.erase(it);
    }
    sessions.erase(session.position);  // may drop the last owner: the caller holds one
}

void PageServer::Impl::AddStream(const std::shared_ptr<Session>& session) {
    streams.remove_if([](const std::weak_ptr<Session>& weak) {
        const auto open = weak.lock();
        return !open || open->GetState() != Session::State::Stream;
    });
    streams.push_back(session);
    while (streams.size() > owner.limits_.maxEventStreams) {
        const auto oldest = streams.front().lock();
        streams.pop_front();
        if (oldest) {
            oldest->Close();
        }
    }
}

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
        const auto sessions = impl.sessions;
        for (const auto& session : sessions) {
            session->Close();
        }
    });
    if (impl.thread.joinable()) {
        impl.thread.join();
    }
}

void PageServer::Emit(const std::string& emitter, const std::string& name,
                      const JSValueArray& args) {
    JSValue arguments{JSValueArray(args)};
    const nlohmann::json event = {
        {"emitter", emitter}, {"name", name}, {"args", arguments.ToJson()}};
    std::string payload = "data: " + Dump(event) + "\n\n";
    Impl* impl = impl_.get();
    std::lock_guard lock(impl->gate->mutex);
    if (!impl->gate->io) {
        return;
    }
    net::post(*impl->gate->io, [impl, payload = std::move(payload)] {
        for (const auto& weak : impl->streams) {
            if (const auto session = weak.lock()) {
                session->Enqueue(payload);
            }
        }
    });
}

}  // namespace mossfeather
