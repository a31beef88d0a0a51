/*
 * Joins two AppServiceConnections through a pair of in-memory pipes, one per direction. Each
 * transport's thread waits on its in pipe and hands frames to the sink with the lock released,
 * while Send appends to the out pipe. Close marks this end's side of both pipes, so the peer first
 * drains queued frames, then reports closure.
 */
#include "appservice/testing/InMemoryAppService.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace mossfeather::platform::testing {

namespace {

// One direction: frames written by one end, read by the other.
struct Pipe {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<std::uint8_t>> frames;
    // Set by the writing end's Close, and the reader still delivers queued frames first;
    // readerClosed, set by the reading end, stops it at once.
    bool writerClosed = false;
    bool readerClosed = false;
};

class InMemoryTransport final : public FrameTransport {
public:
    InMemoryTransport(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out)
        : in_(std::move(in)), out_(std::move(out)) {}

    ~InMemoryTransport() override {
        Close();
        if (thread_.joinable()) {
            // When destroyed on its own reader thread, a join would never return, so the thread is
            // detached.
            if (thread_.get_id() == std::this_thread::get_id()) {
                thread_.detach();
            } else {
                thread_.join();
            }
        }
    }

    void Start(std::shared_ptr<FrameSink> sink) override {
        thread_ = std::thread([in = in_, sink = std::move(sink)] {
            std::unique_lock lock(in->mutex);
            for (;;) {
                in->changed.wait(lock, [&] {
                    return in->readerClosed || in->writerClosed || !in->frames.empty();
                });
                if (in->readerClosed) {
                    return;
                }
                // Reached only when the writer has closed and every queued frame was delivered.
                if (in->frames.empty()) {
                    lock.unlock();
                    sink->OnTransportClosed(AppServiceClosedStatus::Completed, "");
                    return;
                }
                auto frame = std::move(in->frames.front());
                in->frames.pop_front();
                // Unlocked during OnFrame so the sink may call Close, which locks this same pipe.
                lock.unlock();
                sink->OnFrame(frame);
                lock.lock();
            }
        });
    }

    bool Send(std::vector<std::uint8_t> body) override {
        std::lock_guard lock(out_->mutex);
        // Once either end has closed, frames are refused rather than queued for a reader that will
        // not take them.
        if (out_->writerClosed || out_->readerClosed) {
            return false;
        }
        out_->frames.push_back(std::move(body));
        out_->changed.notify_all();
        return true;
    }

    void Close() override {
        for (auto& pipe : {in_, out_}) {
            std::lock_guard lock(pipe->mutex);
            (pipe == in_ ? pipe->readerClosed : pipe->writerClosed) = true;
            pipe->changed.notify_all();
        }
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
            thread_.join();
        }
    }

private:
    std::shared_ptr<Pipe> in_;
    std::shared_ptr<Pipe> out_;
    std::thread thread_;
};

}  // namespace

std::pair<std::shared_ptr<AppServiceConnection>, std::shared_ptr<AppServiceConnection>>
CreateConnectedPair(CodecLimits limits) {
    // ab carries frames from a to b and ba from b to a; each transport reads one and writes the
    // other.
    auto ab = std::make_shared<Pipe>();
    auto ba = std::make_shared<Pipe>();
    auto a =
        std::make_shared<AppServiceConnection>(std::make_unique<InMemoryTransport>(ba, ab), limits);
    auto b =
        std::make_shared<AppServiceConnection>(std::make_unique<InMemoryTransport>(ab, ba), limits);
    a->StartReceiving();
    b->StartReceiving();
    return {a, b};
}

}  // namespace mossfeather::platform::testing
