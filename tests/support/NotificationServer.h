/*
 * Serves the Notify method of org.freedesktop.Notifications on the given bus address. It records
 * each call's "app: summary / body" text and its icon under a mutex, so the test thread can read
 * them while the connection's event-loop thread handles calls. When hold is set, a promise that is
 * released once keeps each handler waiting until the test lets it go.
 */
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mossfeather::testing {

// A notification server on the bus that records what it is asked to show. While `hold`
// is set, each call waits until the test releases it.
class NotificationServer {
public:
    explicit NotificationServer(const std::string& address, bool hold = false)
        : hold_(hold), released_(release_.get_future().share()) {
        connection_ = sdbus::createSessionBusConnectionWithAddress(address);
        object_ = sdbus::createObject(*connection_, "/org/freedesktop/Notifications");
        object_->registerMethod("Notify")
            .onInterface("org.freedesktop.Notifications")
            .implementedAs([this](const std::string& app, std::uint32_t, const std::string& icon,
                                  const std::string& summary, const std::string& body,
                                  const std::vector<std::string>&,
                                  const std::map<std::string, sdbus::Variant>&, std::int32_t) {
                if (hold_) {
                    // The wait happens on the connection's single event-loop thread, so while
                    // held, no other call on this connection is served.
                    released_.wait();
                }
                std::lock_guard lock(mutex_);
                shown_.push_back(app + ": " + summary + " / " + body);
                icons_.push_back(icon);
                // The reply id is the count recorded so far, so the first notification gets id 1.
                return static_cast<std::uint32_t>(shown_.size());
            });
        object_->finishRegistration();
        connection_->requestName("org.freedesktop.Notifications");
        connection_->enterEventLoopAsync();
    }
    ~NotificationServer() {
        // Releases first, so that a handler still blocked on the loop thread can return and
        // leaveEventLoop can end that thread.
        Release();
        connection_->leaveEventLoop();
    }
    void Release() {
        // call_once is needed because a second set_value would throw std::future_error, and both
        // the test and the destructor call Release.
        std::call_once(released_once_, [this] { release_.set_value(); });
    }
    std::vector<std::string> Shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    std::vector<std::string> Icons() {
        std::lock_guard lock(mutex_);
        return icons_;
    }

private:
    const bool hold_;
    std::promise<void> release_;
    std::shared_future<void> released_;
    std::once_flag released_once_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
    std::mutex mutex_;
    std::vector<std::string> shown_;
    std::vector<std::string> icons_;
};

}  // namespace mossfeather::testing
