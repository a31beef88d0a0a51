#pragma once

// The clients' bus connection and its event loop, and the event handler lists that the
// proxies of the daemon's objects share.

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/BusErrors.h"
#include "api/DaemonApi.h"
#include "api/DaemonBusProxy.h"
#include "api/DbusWire.h"

namespace MossfeatherDaemon::dbus::detail {

// sd-bus reads an all-ones timeout as "none".
constexpr std::uint64_t kNoTimeout = UINT64_MAX;
// The bound of a call that may have the bus start the daemon (the bus library's default, in
// microseconds): a start takes longer than the answer of a running daemon.
constexpr std::uint64_t kActivationTimeout = 25'000'000;

// The connection, the thread that runs its event loop, and the calls.
class BusLink final {
public:
    BusLink(std::unique_ptr<sdbus::IConnection> connection, const ProxyOptions& options)
        : connection_(std::move(connection)) {
        if (options.callTimeout) {
            connection_->setMethodCallTimeout(
                static_cast<std::uint64_t>(options.callTimeout->count()));
        }
        loop_ = std::thread([this] { RunLoop(); });
        loopId_ = loop_.get_id();
    }

    ~BusLink() {
        connection_->leaveEventLoop();
        if (!OnLoopThread()) {
            loop_.join();
            return;
        }
        // The last reference went inside a handler: the loop ends once it returns, on a
        // thread that then closes the connection.
        std::thread([loop = std::move(loop_), connection = std::move(connection_)]() mutable {
            loop.join();
            connection.reset();
        }).detach();
    }

    BusLink(const BusLink&) = delete;
    BusLink& operator=(const BusLink&) = delete;

    sdbus::IConnection& Connection() { return *connection_; }
    bool OnLoopThread() const { return std::this_thread::get_id() == loopId_; }

    // Sends call and waits for its reply. Off the loop thread the reply comes back through
    // the loop, so calls from several threads do not hold the connection while they wait.
    sdbus::MethodReply Call(sdbus::IProxy& proxy, const sdbus::MethodCall& call, bool longCall) {
        return CallWithin(proxy, call, longCall ? kNoTimeout : 0);
    }
    // A call that may start the daemon: bounded by kActivationTimeout, not by the
    // connection's call timeout.
    sdbus::MethodReply CallActivating(sdbus::IProxy& proxy, const sdbus::MethodCall& call) {
        return CallWithin(proxy, call, kActivationTimeout);
    }

    // timeout in microseconds; 0 is the connection's, kNoTimeout none.
    sdbus::MethodReply CallWithin(sdbus::IProxy& proxy, const sdbus::MethodCall& call,
                                  std::uint64_t timeout) {
        try {
            if (OnLoopThread()) {
                return proxy.callMethod(call, timeout);
            }
            auto waiter = std::make_shared<Waiter>();
            {
                std::lock_guard lock(mutex_);
                if (closed_) {
                    throw hresult_error(RPC_S_SERVER_UNAVAILABLE_,
                                        "The connection to the session bus is closed");
                }
                waiters_.insert(waiter);
            }
            struct Forget {
                BusLink& link;
                std::shared_ptr<Waiter>& waiter;
                ~Forget() {
                    std::lock_guard lock(link.mutex_);
                    link.waiters_.erase(waiter);
                }
            } forget{*this, waiter};
            proxy.callMethod(
                call,
                [waiter](sdbus::MethodReply& reply, const sdbus::Error* error) {
                    std::lock_guard lock(waiter->mutex);
                    if (error) {
                        waiter->error = *error;
                    } else {
                        waiter->reply = reply;
                    }
                    waiter->done = true;
                    waiter->ready.notify_all();
                },
                timeout);
            std::unique_lock lock(waiter->mutex);
            waiter->ready.wait(lock, [&] { return waiter->done; });
            if (waiter->error) {
                throw *waiter->error;
            }
            return std::move(*waiter->reply);
        } catch (const sdbus::Error& e) {
            throw FromBusError(e);
        }
    }

    // Sends call without waiting for (or asking for) a reply.
    void Post(sdbus::IProxy& proxy, sdbus::MethodCall call) {
        try {
            call.dontExpectReply();
            proxy.callMethod(call);
        } catch (const sdbus::Error&) {
            // The daemon or the bus is gone: nothing is left to release.
        }
    }

private:
    struct Waiter {
        std::mutex mutex;
        std::condition_variable ready;
        bool done = false;
        std::optional<sdbus::MethodReply> reply;
        std::optional<sdbus::Error> error;
    };

    void RunLoop() {
        std::string why = "The connection to the session bus is closed";
        try {
            connection_->enterEventLoop();
        } catch (const sdbus::Error& e) {
            why = "The connection to the session bus was lost: " + e.getMessage();
        }
        // Nothing answers the calls still waiting.
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (const auto& waiter : waiters_) {
            std::lock_guard wait(waiter->mutex);
            if (!waiter->done) {
                waiter->error = sdbus::Error(ErrorNameOf(RPC_S_SERVER_UNAVAILABLE_), why);
                waiter->done = true;
                waiter->ready.notify_all();
            }
        }
    }

    std::unique_ptr<sdbus::IConnection> connection_;
    std::thread loop_;
    std::thread::id loopId_;
    std::mutex mutex_;
    bool closed_ = false;
    std::set<std::shared_ptr<Waiter>> waiters_;
};

// Handlers of one event by token; delivery copies the list and calls outside the lock.
template <class Handler>
class HandlerList {
public:
    void Add(EventToken token, Handler handler) {
        std::lock_guard lock(mutex_);
        handlers_.emplace_back(token, std::move(handler));
    }
    void Remove(EventToken token) {
        std::lock_guard lock(mutex_);
        std::erase_if(handlers_, [&](const auto& entry) { return entry.first == token; });
    }
    bool Has(EventToken token) {
        std::lock_guard lock(mutex_);
        for (const auto& entry : handlers_) {
            if (entry.first == token) {
                return true;
            }
        }
        return false;
    }
    bool Empty() {
        std::lock_guard lock(mutex_);
        return handlers_.empty();
    }
    template <class... Args>
    void Raise(Args&&... args) {
        std::vector<std::pair<EventToken, Handler>> copy;
        {
            std::lock_guard lock(mutex_);
            copy = handlers_;
        }
        for (const auto& [token, handler] : copy) {
            if (!Has(token)) {
                continue;  // removed by an earlier handler of this delivery
            }
            try {
                handler(args...);
            } catch (const std::exception& e) {
                ReportBusError("MossfeatherDaemon proxy: event handler failed: %s", e.what());
            }
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<EventToken, Handler>> handlers_;
};

inline std::atomic<EventToken> nextToken{1};

inline std::string SignalMatch(const std::string& sender, const std::string& path,
                               const char* interface) {
    return "type='signal',sender='" + sender + "',path='" + path + "',interface='" + interface +
           "'";
}

// The handlers of one signal, matched on the bus from the first handler on. Deliveries run
// one at a time; a removal off the loop thread waits for one in progress, so a removed
// handler is not called afterwards.
template <class Handler>
class SignalHandlers {
public:
    // The first handler adds the match for rule, whose messages go to onSignal.
    EventToken Add(Handler handler, sdbus::IConnection& connection, const std::string& rule,
                   std::function<void(sdbus::Message&)> onSignal) {
        const EventToken token = nextToken++;
        handlers_.Add(token, std::move(handler));
        std::lock_guard lock(matchMutex_);
        if (!match_) {
            match_ = connection.addMatch(rule, std::move(onSignal));
        }
        return token;
    }
    void Remove(EventToken token, const BusLink& link) {
        handlers_.Remove(token);
        if (!link.OnLoopThread()) {
            std::lock_guard waitForDelivery(deliveryMutex_);
        }
    }
    template <class... Args>
    void Raise(Args&&... args) {
        std::lock_guard delivering(deliveryMutex_);
        handlers_.Raise(std::forward<Args>(args)...);
    }
    // Drops the match; called before the bus link goes.
    void Unmatch() {
        std::lock_guard lock(matchMutex_);
        match_.reset();
    }

private:
    HandlerList<Handler> handlers_;
    std::mutex matchMutex_;
    std::optional<sdbus::Slot> match_;
    std::mutex deliveryMutex_;
};

}  // namespace MossfeatherDaemon::dbus::detail
