/*
 * Runs one AppService connection. A shared core receives decoded frames from the transport, hands
 * each response to the handler waiting under its id, and hands each received request to a
 * per-connection thread pool, or runs it on the reader thread when answersAtOnce accepts it. Each
 * received request is counted through holds: the delivery owns one and each deferral owns one, and
 * the last release lets the core send Failure if nobody answered and free the request's in-flight
 * slot. Shutdown acts only once: it closes the transport, fails every waiting response handler
 * with AppServiceError, and raises ServiceClosed only when the peer or a rejected frame ended the
 * connection. The connection object's destructor closes and then stops the pool, while requests
 * and the transport may keep the core alive longer.
 */
#include "appservice/AppServiceConnection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "appservice/AppServiceSocket.h"
#include "platform/Debug.h"
#include "platform/DeliveryGuard.h"
#include "platform/Settings.h"

namespace mossfeather::platform {

namespace {

// Received requests waiting for their handlers at once; beyond this a request is
// answered ResourceLimitsExceeded at once instead of starting another thread.
constexpr std::size_t kMaxRequestsInFlight = 256;

// A fresh AppServiceError for each handler that is failed because the connection was never open or
// has closed.
std::exception_ptr ClosedError() {
    return std::make_exception_ptr(AppServiceError(kAppServiceClosedMessage));
}

}  // namespace

namespace detail {

// The threads one connection's deliveries run on. A delivery takes an idle thread, or
// starts one when none is idle; a thread left idle for a while ends. Stop waits for every
// thread, except the calling one when a delivery ends its own connection: that thread
// owns the pool with the others, finishes its delivery and ends without waiting for more.
class DeliveryPool : public std::enable_shared_from_this<DeliveryPool> {
public:
    // A thread cannot join itself (std::thread::join throws resource_deadlock_would_occur), so the
    // thread that drops the last reference detaches its own entry instead.
    ~DeliveryPool() {
        // Only reached once no worker runs Work (each owns the pool while it does), but a
        // worker may drop the last reference on its way out.
        for (auto& [id, thread] : threads_) {
            if (id == std::this_thread::get_id()) {
                thread.detach();
            } else if (thread.joinable()) {
                thread.join();
            }
        }
    }

    // False once stopped (the task is dropped).
    bool Run(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return false;
        }
        // Threads that timed out are joined here, on the next Run, because they cannot join
        // themselves.
        ReapEnded();
        queue_.push_back(std::move(task));
        // Reuses idle workers when there are enough for the whole queue. For example, 2 idle
        // workers and a queue of 1 wake one worker, but 1 idle worker and a queue of 2 start a new
        // thread.
        if (idle_ >= queue_.size()) {
            wake_.notify_one();
        } else {
            // Each worker holds the pool through shared_from_this, so the pool lives as long as
            // any Work loop is running.
            std::thread thread([self = shared_from_this()] { self->Work(); });
            const auto id = thread.get_id();
            threads_.emplace(id, std::move(thread));
        }
        return true;
    }

    void Stop() {
        // Threads are swapped out under the lock and joined after it is released, because a
        // finishing worker still needs the mutex to leave Work.
        std::map<std::thread::id, std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            // Tasks that have not started yet are dropped without running.
            queue_.clear();
            threads.swap(threads_);
            // Ended threads are still in the swapped map, so they are joined below with the
            // others.
            ended_.clear();
        }
        wake_.notify_all();
        for (auto& [id, thread] : threads) {
            // When Stop runs inside a delivery, its own thread is detached; that worker finishes
            // its task, finds stopping_ set and returns.
            if (id == std::this_thread::get_id()) {
                thread.detach();
            } else {
                thread.join();
            }
        }
    }

private:
    static constexpr auto kIdleLife = std::chrono::seconds(30);

    // Joins the threads that ended on their own; they hold no lock and touch nothing more.
    void ReapEnded() {
        for (const auto id : ended_) {
            auto it = threads_.find(id);
            if (it != threads_.end()) {
                it->second.join();
                threads_.erase(it);
            }
        }
        ended_.clear();
    }

    void Work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!queue_.empty()) {
                auto task = std::move(queue_.front());
                queue_.pop_front();
                // The task runs without the lock, so Run and the other workers are not held up by
                // a blocking handler.
                lock.unlock();
                task();
                // Destroys the task's captures (such as the request state) before the lock is
                // taken again, so that work happens outside the mutex.
                task = nullptr;
                lock.lock();
                continue;
            }
            // Stopping is checked only once the queue is empty; Stop clears the queue, so a worker
            // leaves after its current task.
            if (stopping_) {
                return;
            }
            // idle_ counts the workers waiting on wake_, which Run compares with the queue length.
            ++idle_;
            const bool woken =
                wake_.wait_for(lock, kIdleLife, [&] { return stopping_ || !queue_.empty(); });
            --idle_;
            // After kIdleLife with no work the thread records its id and ends; its std::thread
            // stays in threads_ until ReapEnded or Stop joins it.
            if (!woken) {
                ended_.push_back(std::this_thread::get_id());
                return;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::map<std::thread::id, std::thread> threads_;
    std::vector<std::thread::id> ended_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace detail

namespace {

// The guard is shared so that a delivery that copied the handler list can still see that Remove
// closed the entry.
template <class Fn>
struct Registered {
    AppServiceEventToken token;
    std::shared_ptr<Fn> fn;
    std::shared_ptr<DeliveryGuard> guard;
};

}  // namespace

namespace detail {

// The core is the transport's sink and the owner of all per-connection state, which is guarded by
// one mutex.
struct ConnectionCore final : FrameSink, std::enable_shared_from_this<ConnectionCore> {
    explicit ConnectionCore(CodecLimits l) : limits(l) {}

    CodecLimits limits;
    mutable std::mutex mutex;
    std::unique_ptr<FrameTransport> transport;
    bool started = false;
    bool closed = false;
    // Ids start at 1 because SendMessageAsync takes id 0 to mean the connection was not open.
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, AppServiceConnection::ResponseHandler> pending;
    AppServiceEventToken nextToken = 1;
    std::vector<Registered<AppServiceConnection::RequestReceivedHandler>> requestHandlers;
    std::vector<Registered<AppServiceConnection::ServiceClosedHandler>> closedHandlers;
    // Called under the mutex in Deliver, so it must not call back into this connection.
    std::function<bool(const ValueSet&)> answersAtOnce;
    // Requests admitted and not yet finished, capped at kMaxRequestsInFlight.
    std::size_t inFlight = 0;
    // Owned with the connection object, which stops it; the core may outlive both.
    std::shared_ptr<DeliveryPool> pool = std::make_shared<DeliveryPool>();

    template <class Fn>
    AppServiceEventToken Add(std::vector<Registered<Fn>>& list, Fn fn) {
        std::lock_guard lock(mutex);
        // Tokens count up from 1 and are never reused, so a stale token removes nothing.
        const auto token = nextToken++;
        list.push_back(
            {token, std::make_shared<Fn>(std::move(fn)), std::make_shared<DeliveryGuard>()});
        return token;
    }

    // After it returns the handler is not running, unless on this very thread.
    template <class Fn>
    void Remove(std::vector<Registered<Fn>>& list, AppServiceEventToken token) {
        std::shared_ptr<DeliveryGuard> guard;
        {
            std::lock_guard lock(mutex);
            auto it = std::find_if(list.begin(), list.end(),
                                   [&](const auto& r) { return r.token == token; });
            if (it == list.end()) {
                return;
            }
            // Erasing under the mutex keeps later deliveries from copying the entry; deliveries
            // that already copied it are stopped through the shared guard, which is closed after
            // the mutex is released.
            guard = it->guard;
            list.erase(it);
        }
        guard->Close();
    }

    bool SendBody(std::vector<std::uint8_t> body) {
        std::lock_guard lock(mutex);
        // The closed check and the Send run under one lock, so nothing is sent once Shutdown has
        // marked the core closed.
        return !closed && transport && transport->Send(std::move(body));
    }

    bool SendResponse(std::uint64_t id, AppServiceResponseStatus status, const ValueSet* message) {
        Frame f;
        f.kind = FrameKind::Response;
        f.id = id;
        f.status = static_cast<std::uint8_t>(status);
        // A null message gives a Response with no message, as used for Failure and
        // ResourceLimitsExceeded.
        if (message) {
            f.message = *message;
        }
        auto body = EncodeFrame(f, limits);
        // False when the frame breaks the codec limits or the connection is closed.
        return body && SendBody(std::move(*body));
    }

    void OnFrame(std::span<const std::uint8_t> bytes) override {
        std::string error;
        auto frame = DecodeFrame(bytes, error, limits);
        if (!frame) {
            Fail("rejected a frame: " + error);
            return;
        }
        switch (frame->kind) {
            case FrameKind::Request:
                // Request frames always carry a message, so dereferencing it here cannot fail.
                Deliver(frame->id, std::move(*frame->message));
                return;
            case FrameKind::Response:
                Complete(*frame);
                return;
            // A Hello or HelloReply after the handshake breaks the protocol and ends the
            // connection.
            default:
                Fail("rejected a frame: handshake frame on an open connection");
                return;
        }
    }

    void OnTransportClosed(AppServiceClosedStatus status, const std::string& reason) override {
        if (!reason.empty()) {
            DebugPrintf("AppService: %s\n", reason.c_str());
        }
        Shutdown(true, status);
    }

    // The peer broke the protocol: trace it and close this connection.
    void Fail(const std::string& reason) {
        DebugPrintf("AppService: %s; closing the connection\n", reason.c_str());
        Shutdown(true, AppServiceClosedStatus::Unknown);
    }

    // raise is false only for a local Close, so ServiceClosed fires when the peer or a failure
    // ends the connection.
    void Shutdown(bool raise, AppServiceClosedStatus status) {
        FrameTransport* t = nullptr;
        std::map<std::uint64_t, AppServiceConnection::ResponseHandler> waiting;
        std::vector<Registered<AppServiceConnection::ServiceClosedHandler>> handlers;
        {
            std::lock_guard lock(mutex);
            if (closed) {
                return;
            }
            closed = true;
            t = transport.get();
            waiting.swap(pending);
            if (raise) {
                // Handlers and waiting requests are copied out so they run without the mutex,
                // which they may need themselves.
                handlers = closedHandlers;
            }
        }
        // The transport object stays with the core: this may run on its own thread.
        if (t) {
            // Called outside the mutex because closing may wait for a reader callback that needs
            // the mutex.
            t->Close();
        }
        // Every request still waiting gets status Unknown together with AppServiceError.
        for (auto& [id, handler] : waiting) {
            AppServiceResponse r;
            r.Status = AppServiceResponseStatus::Unknown;
            Invoke(handler, std::move(r), ClosedError());
        }
        for (auto& h : handlers) {
            DeliveryScope scope(*h.guard);
            // Skips handlers that were removed after the list was copied.
            if (!scope) {
                continue;
            }
            try {
                (*h.fn)(status);
            } catch (const std::exception& e) {
                DebugPrintf("AppService: ServiceClosed handler failed: %s\n", e.what());
            } catch (...) {
                DebugOutput("AppService: ServiceClosed handler failed\n");
            }
        }
    }

    // Exceptions from handlers are traced and swallowed, so they never escape onto the reader
    // thread or a pool worker.
    static void Invoke(const AppServiceConnection::ResponseHandler& handler,
                       AppServiceResponse response, std::exception_ptr error) {
        try {
            handler(std::move(response), error);
        } catch (const std::exception& e) {
            DebugPrintf("AppService: response handler failed: %s\n", e.what());
        } catch (...) {
            DebugOutput("AppService: response handler failed\n");
        }
    }

    void Complete(Frame& frame) {
        AppServiceConnection::ResponseHandler handler;
        {
            std::lock_guard lock(mutex);
            auto it = pending.find(frame.id);
            // An unknown id, such as one already failed by Shutdown, is traced and ignored and
            // does not close the connection.
            if (it == pending.end()) {
                DebugPrintf("AppService: response to no waiting request (id %llu) ignored\n",
                            static_cast<unsigned long long>(frame.id));
                return;
            }
            handler = std::move(it->second);
            pending.erase(it);
        }
        AppServiceResponse r;
        r.Status = static_cast<AppServiceResponseStatus>(frame.status);
        r.Message = std::move(frame.message);
        Invoke(handler, std::move(r), nullptr);
    }

    void Deliver(std::uint64_t id, ValueSet message);
    // Runs once per request, when its last hold is released. The automatic Failure is sent outside
    // the lock, and only then is the slot freed.
    void Finished(std::uint64_t id, bool answered) {
        if (!answered) {
            SendResponse(id, AppServiceResponseStatus::Failure, nullptr);
        }
        std::lock_guard lock(mutex);
        --inFlight;
    }
};

struct RequestState {
    RequestState(std::shared_ptr<ConnectionCore> c, std::uint64_t i, ValueSet m)
        : core(std::move(c)), id(i), message(std::move(m)) {}

    std::shared_ptr<ConnectionCore> core;
    std::uint64_t id;
    ValueSet message;
    std::atomic<bool> answered{false};
    // For example, the delivery plus one deferral makes 2. When the handlers return it drops to 1,
    // and when the deferral completes it drops to 0, which calls Finished.
    std::atomic<int> holds{1};  // the delivery itself, plus one per open deferral

    void Release() {
        // fetch_sub returns the old value, so 1 means this call released the last hold.
        if (holds.fetch_sub(1) == 1) {
            core->Finished(id, answered.load());
        }
    }
};

// done ensures one release per deferral, even when Complete is called and the last copy is
// destroyed later.
struct DeferralState {
    explicit DeferralState(std::shared_ptr<RequestState> r) : request(std::move(r)) {}
    ~DeferralState() { Complete(); }
    void Complete() {
        if (!done.exchange(true)) {
            request->Release();
        }
    }
    std::shared_ptr<RequestState> request;
    std::atomic<bool> done{false};
};

void ConnectionCore::Deliver(std::uint64_t id, ValueSet message) {
    std::vector<Registered<AppServiceConnection::RequestReceivedHandler>> handlers;
    bool admitted = false;
    bool atOnce = false;
    {
        std::lock_guard lock(mutex);
        // Over the limit the request is answered at once, without running any handler and without
        // taking a slot.
        if (inFlight < kMaxRequestsInFlight) {
            ++inFlight;
            admitted = true;
            handlers = requestHandlers;
            atOnce = answersAtOnce && answersAtOnce(message);
        }
    }
    if (!admitted) {
        SendResponse(id, AppServiceResponseStatus::ResourceLimitsExceeded, nullptr);
        return;
    }
    // The state holds the core, so Finished can still send after the connection object is gone.
    auto state = std::make_shared<RequestState>(shared_from_this(), id, std::move(message));
    auto deliver = [state, handlers = std::move(handlers)] {
        AppServiceRequestReceivedEventArgs args(state);
        for (const auto& h : handlers) {
            DeliveryScope scope(*h.guard);
            if (!scope) {
                continue;
            }
            try {
                (*h.fn)(args);
            } catch (const std::exception& e) {
                DebugPrintf("AppService: request handler failed: %s\n", e.what());
            } catch (...) {
                DebugOutput("AppService: request handler failed\n");
            }
        }
        // The delivery's own hold is released only after every handler has returned.
        state->Release();
    };
    if (atOnce) {
        // Runs on the reader thread, so later frames wait until these handlers return.
        deliver();
    } else if (!pool->Run(std::move(deliver))) {
        state->Release();  // the connection is gone: nothing more is delivered
    }
}

}  // namespace detail

// --- requests -------------------------------------------------------------------------

void AppServiceDeferral::Complete() {
    // s_ is empty only in a moved-from deferral.
    if (s_) {
        s_->Complete();
    }
}

AppServiceDeferral AppServiceRequestReceivedEventArgs::GetDeferral() const {
    // The hold is taken before the deferral exists. The delivery's own hold is still held while
    // handlers run, so the count cannot reach zero in between.
    s_->holds.fetch_add(1);
    return AppServiceDeferral(std::make_shared<detail::DeferralState>(s_));
}

const ValueSet& AppServiceRequest::Message() const {
    return s_->message;
}

AppServiceResponseStatus AppServiceRequest::SendResponseAsync(const ValueSet& message) const {
    // exchange claims the single answer, so a second call returns Failure.
    if (s_->answered.exchange(true)) {
        return AppServiceResponseStatus::Failure;
    }
    Frame f;
    f.kind = FrameKind::Response;
    f.id = s_->id;
    f.status = static_cast<std::uint8_t>(AppServiceResponseStatus::Success);
    f.message = message;
    auto body = EncodeFrame(f, s_->core->limits);
    if (!body) {
        // An oversized response is given up, so another response, or the automatic Failure, can
        // still be sent.
        s_->answered = false;
        return AppServiceResponseStatus::MessageSizeTooLarge;
    }
    // A failed Send leaves answered set, so no automatic Failure follows.
    return s_->core->SendBody(std::move(*body)) ? AppServiceResponseStatus::Success
                                                : AppServiceResponseStatus::Failure;
}

// --- the connection -------------------------------------------------------------------

AppServiceConnection::AppServiceConnection()
    : core_(std::make_shared<detail::ConnectionCore>(CodecLimits{})) {}

AppServiceConnection::AppServiceConnection(std::unique_ptr<FrameTransport> transport,
                                           CodecLimits limits)
    : core_(std::make_shared<detail::ConnectionCore>(limits)) {
    core_->transport = std::move(transport);
}

// Close stops the reader before Stop joins the workers that are still running deliveries.
AppServiceConnection::~AppServiceConnection() {
    Close();
    core_->pool->Stop();
}

AppServiceConnectionStatus AppServiceConnection::OpenAsync() {
    {
        std::lock_guard lock(core_->mutex);
        // A connection can be opened only once: not after it has a transport, and not after Close.
        if (core_->transport || core_->closed) {
            return AppServiceConnectionStatus::Unknown;
        }
    }
    const auto path = socketPath_.empty() ? settings::AppServiceSocketPath() : socketPath_;
    // Connects without holding the mutex, because the connect blocks for up to the open timeout.
    auto result = ConnectAppServiceSocket(path, serviceName_, familyName_,
                                          settings::AppServiceOpenTimeout(), core_->limits);
    if (result.status != AppServiceConnectionStatus::Success) {
        return result.status;
    }
    {
        std::lock_guard lock(core_->mutex);
        // If Close ran during the connect, the new transport is discarded when result goes out of
        // scope.
        if (core_->closed) {
            return AppServiceConnectionStatus::Unknown;
        }
        core_->transport = std::move(result.transport);
    }
    StartReceiving();
    return AppServiceConnectionStatus::Success;
}

void AppServiceConnection::StartReceiving() {
    std::lock_guard lock(core_->mutex);
    // started prevents a second Start; the transport then holds the core as its sink.
    if (core_->started || core_->closed || !core_->transport) {
        return;
    }
    core_->started = true;
    core_->transport->Start(core_);
}

void AppServiceConnection::DeliverOnReader(std::function<bool(const ValueSet&)> answersAtOnce) {
    std::lock_guard lock(core_->mutex);
    core_->answersAtOnce = std::move(answersAtOnce);
}

AppServiceEventToken AppServiceConnection::RequestReceived(RequestReceivedHandler handler) {
    return core_->Add(core_->requestHandlers, std::move(handler));
}

void AppServiceConnection::RequestReceived(AppServiceEventToken token) {
    core_->Remove(core_->requestHandlers, token);
}

AppServiceEventToken AppServiceConnection::ServiceClosed(ServiceClosedHandler handler) {
    return core_->Add(core_->closedHandlers, std::move(handler));
}

void AppServiceConnection::ServiceClosed(AppServiceEventToken token) {
    core_->Remove(core_->closedHandlers, token);
}

std::future<AppServiceResponse> AppServiceConnection::SendMessageAsync(const ValueSet& message) {
    // The promise is held in a shared_ptr because std::function needs a copyable callable.
    auto promise = std::make_shared<std::promise<AppServiceResponse>>();
    auto future = promise->get_future();
    SendMessageAsync(message, [promise](AppServiceResponse response, std::exception_ptr error) {
        if (error) {
            promise->set_exception(error);
        } else {
            promise->set_value(std::move(response));
        }
    });
    return future;
}

void AppServiceConnection::SendMessageAsync(const ValueSet& message, ResponseHandler onResponse) {
    std::uint64_t id = 0;
    {
        // The id is reserved under the lock, and the encoding happens outside it.
        std::lock_guard lock(core_->mutex);
        if (!core_->closed && core_->transport) {
            id = core_->nextId++;
        }
    }
    if (id == 0) {
        detail::ConnectionCore::Invoke(onResponse, {}, ClosedError());
        return;
    }
    Frame f;
    f.kind = FrameKind::Request;
    f.id = id;
    f.message = message;
    auto body = EncodeFrame(f, core_->limits);
    if (!body) {
        AppServiceResponse r;
        r.Status = AppServiceResponseStatus::MessageSizeTooLarge;
        detail::ConnectionCore::Invoke(onResponse, std::move(r), nullptr);
        return;
    }
    {
        std::lock_guard lock(core_->mutex);
        if (!core_->closed && core_->transport) {
            // The entry is added before Send under the same lock, so the reader finds it even for
            // a very fast response.
            core_->pending.emplace(id, onResponse);
            if (core_->transport->Send(std::move(*body))) {
                return;
            }
            // A refused Send removes the entry, and the handler gets the closed error below.
            core_->pending.erase(id);
        }
    }
    detail::ConnectionCore::Invoke(onResponse, {}, ClosedError());
}

void AppServiceConnection::Close() {
    // Passes raise false, so ServiceClosed handlers do not run for a local Close.
    core_->Shutdown(false, AppServiceClosedStatus::Completed);
}

bool AppServiceConnection::IsOpen() const {
    std::lock_guard lock(core_->mutex);
    return !core_->closed && core_->transport != nullptr;
}

}  // namespace mossfeather::platform
