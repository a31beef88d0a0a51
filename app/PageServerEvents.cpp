// The page channel's event streams: Server-Sent Events written as they come, a keep-alive
// on a quiet stream, and the bound on open streams.
#include "app/PageServerSession.h"

namespace mossfeather {

namespace pageserver {

namespace {

constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream\r\n"
    "Transfer-Encoding: chunked\r\n"
    "Cache-Control: no-store\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Security-Policy: frame-ancestors 'none'\r\n"
    "\r\n";

}  // namespace

// HTTP/1.1 chunked framing: hex size, CRLF, data, CRLF; the 9-byte "data: x\n\n" becomes
// "9\r\ndata: x\n\n\r\n". Twenty-four bytes hold any size_t in hex plus CRLF and NUL.
std::string Chunk(std::string_view payload) {
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", payload.size());
    std::string chunk = size;
    chunk.append(payload);
    chunk += "\r\n";
    return chunk;
}

// Queues an event (a whole "data: ...\n\n" block) on an open stream.
void Session::Enqueue(std::string_view payload) {
    // Emit may reach a session that has just left Stream state; such events are dropped.
    if (state_ != State::Stream) {
        return;
    }
    out_.push_back(Chunk(payload));
    // The entry at the front is in use by the write under way, so with a write running the entry
    // after it is dropped: at 1025 entries, the one at index 1 goes.
    if (out_.size() > PageServer::kEventBacklog) {
        // The one being written stays; the oldest waiting goes.
        out_.erase(out_.begin() + (writing_ ? 1 : 0));
    }
    WriteNext();
}

void Session::OpenStream() {
    // The stream must never expire; closing is left to WatchForClose, write errors, and the bound
    // in AddStream.
    state_ = State::Stream;
    ++impl_.liveStreams;
    stream_.expires_never();
    // May close the oldest other stream when this one goes past maxEventStreams.
    impl_.AddStream(shared_from_this());
    // Queued first, so the head goes out before any event chunk.
    out_.emplace_back(kStreamHead);
    WriteNext();
    WatchForClose();
    ArmKeepAlive();
}

// A stream's client sends nothing more: its end (or anything it sends) closes it.
void Session::WatchForClose() {
    // Any completion, an error or data alike, ends the stream.
    stream_.async_read_some(
        net::buffer(sink_),
        [self = shared_from_this()](beast::error_code, std::size_t) { self->Close(); });
}

// Re-armed every keepAlive period; a comment line is queued only when nothing is waiting at the
// moment the timer fires. EventSource ignores lines starting with ':'.
void Session::ArmKeepAlive() {
    keepAliveTimer_.expires_after(impl_.Limits().keepAlive);
    keepAliveTimer_.async_wait([self = shared_from_this()](beast::error_code error) {
        // Close cancels the timer, and a session no longer streaming stops re-arming.
        if (error || self->state_ != State::Stream) {
            return;
        }
        if (self->out_.empty()) {
            self->Enqueue(": keep-alive\n\n");
        }
        self->ArmKeepAlive();
    });
}

// Only one write at a time; the front entry stays in out_ during the write so the buffer it points
// to stays alive.
void Session::WriteNext() {
    if (writing_ || out_.empty() || state_ != State::Stream) {
        return;
    }
    writing_ = true;
    net::async_write(stream_, net::buffer(out_.front()),
                     [self = shared_from_this()](beast::error_code error, std::size_t) {
                         // The written entry is removed even on error, before closing.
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

}  // namespace pageserver

namespace net = pageserver::net;
namespace beast = pageserver::beast;
using pageserver::Chunk;
using pageserver::Dump;
using pageserver::Session;
using pageserver::tcp;

// Entries whose sessions are gone or no longer streaming are pruned first, so the bound counts
// live streams only; with maxEventStreams 256, the 257th stream closes the oldest.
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
            // Close on a streaming session also lowers liveStreams.
            oldest->Close();
        }
    }
}

void PageServer::Emit(const std::string& emitter, const std::string& name,
                      const JSValueArray& args) {
    // The payload is built on the caller's thread; only the list of streams is touched on the I/O
    // thread.
    JSValue arguments{JSValueArray(args)};
    const nlohmann::json event = {
        {"emitter", emitter}, {"name", name}, {"args", arguments.ToJson()}};
    std::string payload = "data: " + Dump(event) + "\n\n";
    Impl* impl = impl_.get();
    // Holding the gate's mutex keeps Stop from clearing io between the check and the post; once it
    // is cleared, events are dropped.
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

// Counts sessions in Stream state, kept up by OpenStream and Close.
std::size_t PageServer::ConnectedPages() const {
    return impl_->liveStreams.load();
}

// The page script handles this emitter itself and never passes it to DeviceEventEmitter listeners.
void PageServer::MarkPageTitles(const std::string& marker) {
    Emit(kPageEmitter, "markTitle", {JSValue(marker)});
}

}  // namespace mossfeather
