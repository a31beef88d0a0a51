// The page channel's connections: accepting them within their bounds, reading a request's
// head and body against their deadlines, and writing the answer.
#include <cerrno>
#include <limits>

#include "app/PageServerSession.h"

namespace mossfeather {

namespace pageserver {

// Texts that are not UTF-8 (a device's name, say) go out with U+FFFD in place of bad bytes.
std::string Dump(const nlohmann::json& value) {
    // An indent of -1 puts the whole value on one line with no newline, which an event's single
    // "data:" line needs, and the replace handler keeps dump from throwing on bad bytes.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Only re-labels the bytes without copying them, so the result borrows from the request and must
// not outlive it.
std::string_view View(beast::string_view text) {
    return {text.data(), text.size()};
}

// Drops the query: "/t/a.js?v=2" gives "/t/a.js", and with no '?' find gives npos, so the whole
// target is kept.
std::string_view PathOf(std::string_view target) {
    return target.substr(0, target.find('?'));
}

// Runs for each request on a connection, the first and every one after a keep-alive answer; a
// connection that passed admission once waits as Known, a new one as Stranger, and Evict closes
// Strangers before Known ones.
void Session::ReadHead() {
    state_ = State::Head;
    impl_.Place(*this, admitted_ ? Standing::Known : Standing::Stranger);
    // A fresh parser for each request, since a parser holds one message.
    parser_.emplace();
    parser_->header_limit(kMaxHeadBytes);
    // Checked once the head is in, after the token.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // The deadline covers the whole head read; when it passes, the read ends with an error and
    // OnHead closes the connection.
    stream_.expires_after(impl_.Limits().headDeadline);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code error, std::size_t) { self->OnHead(error); });
}

// Closes the connection at once.
void Session::Close() {
    // Close may be reached more than once (timer, read and write handlers); only the first does
    // anything.
    if (state_ == State::Closed) {
        return;
    }
    // Remove erases the queue's reference, which may be the last one, so this keeps the session
    // alive until Close returns.
    const auto self = shared_from_this();
    // liveStreams counts sessions in Stream state, and the state becomes Closed just below, so
    // each stream is subtracted once.
    if (state_ == State::Stream) {
        --impl_.liveStreams;
    }
    state_ = State::Closed;
    beast::error_code ignored;
    // Errors are ignored: the peer may already be gone.
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    // Ends the keep-alive wait so its handler lets go of this session.
    keepAliveTimer_.cancel();
    impl_.Remove(*this);
}

// An error here covers a passed head deadline, a head over kMaxHeadBytes and a client that went
// away.
void Session::OnHead(beast::error_code error) {
    if (error) {
        Close();
        return;
    }
    const auto& request = parser_->get();
    // Admission looks at the path without its query.
    const std::string path(PathOf(View(request.target())));
    // A missing Host or Origin header gives an empty text.
    if (!impl_.Admit(std::string(View(request[http::field::host])),
                     std::string(View(request[http::field::origin])), path)) {
        // The body is still unread, and Respond is told so.
        Respond(http::status::forbidden, "Forbidden", "text/plain", /*bodyUnread=*/true);
        return;
    }
    // Any later head on this connection will wait as Known.
    admitted_ = true;
    // Busy is not a queue Evict looks in, so a request being served is never closed to make room.
    impl_.Place(*this, Standing::Busy);
    // A body announced beyond the bound is refused from the head; a chunked one at the
    // bound.
    const auto length = parser_->content_length();
    // Announced lengths are refused before any body byte is read: 2 MiB against kMaxRequestBytes
    // of 1 MiB (1048576) gets 413.
    if (length && *length > PageServer::kMaxRequestBytes) {
        Respond(http::status::payload_too_large, "Payload Too Large", "text/plain", true);
        return;
    }
    // From here a chunked body that passes the bound ends the read with body_limit, handled in
    // OnBody.
    parser_->body_limit(PageServer::kMaxRequestBytes);
    state_ = State::Body;
    // Replaces the head's deadline, so head and body each get their own full time.
    stream_.expires_after(impl_.Limits().bodyDeadline);
    // A client sending this header waits for the interim answer before sending its body; it is
    // written as raw bytes because it is not a full response.
    if (beast::iequals(request[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        // On a write error the connection is closed; on success the body is read as usual.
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

// buffer_ may already hold body bytes read along with the head, so the same buffer and parser
// continue.
void Session::ReadBody() {
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code error, std::size_t) { self->OnBody(error); });
}

void Session::OnBody(beast::error_code error) {
    // The rest of the body stays unread, as with a refusal at the head.
    if (error == http::error::body_limit) {
        Respond(http::status::payload_too_large, "Payload Too Large", "text/plain", true);
        return;
    }
    if (error) {
        Close();
        return;
    }
    // Moves the finished request out; the parser is dropped until the next ReadHead.
    request_ = parser_->release();
    parser_.reset();
    Route();
}

// request_ is only filled after a body is read, so before that on a new connection its version is
// 0 and HTTP/1.1 is used.
void Session::Respond(http::status status, std::string body, const char* type, bool bodyUnread) {
    auto response = std::make_shared<http::response<http::string_body>>(
        status, request_.version() ? request_.version() : 11, std::move(body));
    response->set(http::field::content_type, type);
    // Sets Content-Length from the body, which keep-alive framing needs.
    response->prepare_payload();
    Send(std::move(response), bodyUnread);
}

// Stops sending but goes on reading and discarding what the client still sends, so that closing
// with unread bytes waiting does not reset the connection and lose the answer before the client
// reads it.
void Session::Linger() {
    state_ = State::Lingering;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    Drain();
}

void Session::Drain() {
    stream_.async_read_some(net::buffer(sink_),
                            [self = shared_from_this()](beast::error_code error, std::size_t n) {
                                self->drained_ += n;
                                // Ends on the peer's close, an error, the linger deadline or more
                                // than kLingerBytes taken, so a client cannot hold it open by
                                // sending forever.
                                if (error || self->drained_ > kLingerBytes) {
                                    self->Close();
                                } else {
                                    self->Drain();
                                }
                            });
}

}  // namespace pageserver

namespace net = pageserver::net;
namespace beast = pageserver::beast;
using pageserver::Session;
using pageserver::Standing;
using pageserver::tcp;

// One accept is outstanding at a time; each completion starts the next.
void PageServer::Impl::Accept() {
    acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
        OnAccepted(error, std::move(socket));
    });
}

// Each open session sits in exactly one standing queue from its accept to Remove, so the sum of
// the queues is the number of open connections.
std::size_t PageServer::Impl::Open() const {
    std::size_t open = 0;
    for (const auto& queue : queues) {
        open += queue.size();
    }
    return open;
}

void PageServer::Impl::OnAccepted(const beast::error_code& error, tcp::socket socket) {
    // Aborted means the acceptor was closed, so accepting is not started again.
    if (stopped || error == net::error::operation_aborted) {
        return;
    }
    if (error) {
        // Out of descriptors: make room and try again shortly.
        if (error == net::error::no_descriptors || error.value() == ENFILE) {
            Evict(nullptr);
        }
        // Waiting 10 ms keeps accepts that keep failing from spinning the I/O thread.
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
    // A failed endpoint lookup gives the empty key, so all such connections share one per-client
    // count.
    std::string client = ignored ? std::string() : remote.address().to_string();
    const auto& limits = owner.limits_;
    // operator[] inserts a zero count for a new client, which is erased below if the connection is
    // refused.
    const bool clientFull = perClient[client] >= limits.maxConnectionsPerClient;
    const bool allFull = Open() >= limits.maxConnections;
    // A client at its bound may only make room by closing one of its own waiting connections; that
    // also lowers the total, so only a client under its bound with the server full evicts any
    // client's connection. Example: a client holding 768 connections, all Busy, is refused.
    if ((clientFull && !Evict(&client)) || (allFull && !clientFull && !Evict(nullptr))) {
        socket.close(ignored);
        if (perClient[client] == 0) {
            perClient.erase(client);
        }
        Accept();
        return;
    }
    // Small answers and event chunks go out without Nagle's delay.
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(*this, std::move(socket), client);
    auto& strangers = queues[static_cast<std::size_t>(Standing::Stranger)];
    // Every new connection starts as a Stranger; the saved position lets Place and Remove move or
    // erase it in constant time.
    strangers.push_back(session);
    session->position = std::prev(strangers.end());
    ++perClient[client];
    // ReadHead places it as Stranger again, which only moves it to the back of the same queue.
    session->ReadHead();
    Accept();
}

// Queues are scanned Refused, then Stranger, then Known, each from the front, which holds the
// session placed there longest ago because Place appends at the back; Busy sessions are never
// chosen.
bool PageServer::Impl::Evict(const std::string* client) {
    for (const auto standing : {Standing::Refused, Standing::Stranger, Standing::Known}) {
        for (const auto& session : queues[static_cast<std::size_t>(standing)]) {
            if (!client || session->Client() == *client) {
                // Close removes the session from the queue being iterated, so the loop returns
                // right away.
                session->Close();
                return true;
            }
        }
    }
    return false;
}

// splice moves the node without invalidating position, and placing at the back keeps each queue
// ordered by time of arrival.
void PageServer::Impl::Place(Session& session, Standing standing) {
    // Remove has already erased a closed session's node, so its position must not be used.
    if (session.GetState() == Session::State::Closed) {
        return;  // out of every queue already
    }
    auto& from = queues[static_cast<std::size_t>(session.standing)];
    auto& to = queues[static_cast<std::size_t>(standing)];
    to.splice(to.end(), from, session.position);
    session.standing = standing;
}

void PageServer::Impl::Remove(Session& session) {
    const auto it = perClient.find(session.Client());
    if (it != perClient.end() && --it->second == 0) {
        perClient.erase(it);
    }
    // May drop the last owner: the caller holds one.
    queues[static_cast<std::size_t>(session.standing)].erase(session.position);
}

}  // namespace mossfeather
