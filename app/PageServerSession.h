#pragma once

// The page channel's own parts, shared by its files: the server's state on its I/O thread
// and one connection (a session). Not for use outside app/PageServer*.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "app/PageServer.h"

namespace mossfeather {

namespace pageserver {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// A refused or failed request whose body was not read: what the client still sends is
// read and dropped for a while, so that closing does not reset the connection before the
// client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 4 << 20;
constexpr std::size_t kMaxHeadBytes = 16 * 1024;

template <class Body>
void SetCommonHeaders(http::response<Body>& response) {
    response.set("Referrer-Policy", "no-referrer");
    response.set("X-Content-Type-Options", "nosniff");
    response.set(http::field::cache_control, "no-store");
    response.set("Content-Security-Policy", "frame-ancestors 'none'");
}

// Texts that are not UTF-8 (a device's name, say) go out with U+FFFD in place of bad bytes.
std::string Dump(const nlohmann::json& value);
std::string_view View(beast::string_view text);
// The path of a request target, without its query.
std::string_view PathOf(std::string_view target);
// An HTTP chunk holding payload.
std::string Chunk(std::string_view payload);

// Where promises and events reach the I/O thread from: closed (io null) when the server
// stops, so a promise that settles later posts nothing.
struct Gate {
    std::mutex mutex;
    net::io_context* io = nullptr;
};

class Session;

// Where a connection stands, in the order connections are closed to make room at a bound:
// refused ones (answered, their body never read), then those waiting for a first head (no
// token shown yet), then idle keep-alives of the page, then none of the busy ones.
enum class Standing { Refused, Stranger, Known, Busy };
constexpr std::size_t kStandings = 4;

}  // namespace pageserver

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
    void OnAccepted(const pageserver::beast::error_code& error, pageserver::tcp::socket socket);
    // Closes one connection (of client, when set) to make room: the first refused one, else
    // the one that has waited longest for its first head, else the idle keep-alive that has
    // waited longest. False when all are busy.
    bool Evict(const std::string* client);
    // Moves the session to the end of the queue of its new standing.
    void Place(pageserver::Session& session, pageserver::Standing standing);
    void Remove(pageserver::Session& session);
    std::size_t Open() const;
    void AddStream(const std::shared_ptr<pageserver::Session>& session);

    PageServer& owner;
    pageserver::net::io_context io{1};
    pageserver::tcp::acceptor acceptor{io};
    pageserver::net::steady_timer acceptRetry{io};
    std::thread thread;
    std::shared_ptr<pageserver::Gate> gate = std::make_shared<pageserver::Gate>();

    // The I/O thread's own: the open connections by standing, each queue in the order its
    // connections took that standing (for those waiting, the order they began to wait).
    using Queue = std::list<std::shared_ptr<pageserver::Session>>;
    std::array<Queue, pageserver::kStandings> queues;
    std::unordered_map<std::string, std::size_t> perClient;
    std::list<std::weak_ptr<pageserver::Session>> streams;
    // Streams open now; read on any thread.
    std::atomic<std::size_t> liveStreams{0};
    bool stopped = false;
};

namespace pageserver {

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
    // Its queue in the server and its place there.
    Standing standing = Standing::Stranger;
    std::list<std::shared_ptr<Session>>::iterator position;

    void ReadHead();
    // Closes the connection at once.
    void Close();
    void OnCallSettled(std::uint64_t id, std::string answer);
    // Queues an event (a whole "data: ...\n\n" block) on an open stream.
    void Enqueue(std::string_view payload);

private:
    // The request's head, body and answer (PageServerConnections.cpp).
    void OnHead(beast::error_code error);
    void ReadBody();
    void OnBody(beast::error_code error);
    void Respond(http::status status, std::string body, const char* type, bool bodyUnread = false);
    template <class Body>
    void Send(std::shared_ptr<http::response<Body>> response, bool bodyUnread);
    void Linger();
    void Drain();

    // The routes (PageServerRoutes.cpp).
    void Route();
    void Call();
    void KeyDown();
    void SendFile(const std::string& rest);

    // An event stream (PageServerEvents.cpp).
    void OpenStream();
    void WatchForClose();
    void ArmKeepAlive();
    void WriteNext();

    PageServer::Impl& impl_;
    beast::tcp_stream stream_;
    const std::string client_;
    beast::flat_buffer buffer_;  // bounded by the parser's head and body limits
    std::optional<http::request_parser<http::string_body>> parser_;
    http::request<http::string_body> request_;
    State state_ = State::Head;
    // A request of this connection has been admitted: its next wait for a head is a
    // keep-alive's.
    bool admitted_ = false;
    std::uint64_t callId_ = 0;
    std::array<char, 4096> sink_{};
    std::size_t drained_ = 0;
    // An event stream's chunks, the first being written while writing_.
    std::deque<std::string> out_;
    bool writing_ = false;
    net::steady_timer keepAliveTimer_;
};

template <class Body>
void Session::Send(std::shared_ptr<http::response<Body>> response, bool bodyUnread) {
    SetCommonHeaders(*response);
    const bool keepAlive = !bodyUnread && request_.keep_alive();
    response->keep_alive(keepAlive);
    state_ = State::Writing;
    if (bodyUnread) {
        // Refused: the first to make room from now on.
        impl_.Place(*this, Standing::Refused);
    }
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

}  // namespace pageserver

}  // namespace mossfeather
