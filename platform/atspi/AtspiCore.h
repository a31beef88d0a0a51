#pragma once

#include "platform/atspi/AtspiEngine.h"

namespace mossfeather::platform::atspi_detail {

// An event on its way to handlers: the element, its identity and its ancestors' up to
// the root (which covers the scopes), what happened.
struct Delivery {
    ElementRef sender;
    std::vector<Identity> chain;
    int propertyId = 0;  // 0: an automation event
    int eventId = 0;
    PropertyValue value;
};

struct Registration {
    Identity element;
    int scope = 0;
    int eventId = 0;  // 0: property changes
    std::vector<int> propertyIds;
    std::shared_ptr<PropertyChangedEventHandler> property;
    std::shared_ptr<AutomationEventHandler> automation;
    std::shared_ptr<DeliveryGuard> guard = std::make_shared<DeliveryGuard>();
};

inline bool Covers(const Identity& element, int scope, const std::vector<Identity>& chain) {
    for (std::size_t k = 0; k < chain.size(); ++k) {
        if (chain[k] == element) {
            if (k == 0) {
                return (scope & TreeScopeElement) != 0;
            }
            if (k == 1) {
                return (scope & (TreeScopeChildren | TreeScopeDescendants)) != 0;
            }
            return (scope & TreeScopeDescendants) != 0;
        }
    }
    return false;
}

// One Automation's handlers and the thread that calls them (never the libatspi thread,
// so handlers may search and register).
class AutomationCore : public std::enable_shared_from_this<AutomationCore> {
public:
    void Start() {
        worker_ = std::thread([self = shared_from_this()] { self->Work(); });
    }

    void Add(std::shared_ptr<Registration> registration) {
        std::lock_guard lock(mutex_);
        registrations_.push_back(std::move(registration));
    }

    // Removes the registrations that match; waits for their deliveries in progress.
    void Remove(const std::function<bool(const Registration&)>& which) {
        std::vector<std::shared_ptr<Registration>> removed;
        {
            std::lock_guard lock(mutex_);
            for (auto it = registrations_.begin(); it != registrations_.end();) {
                if (which(**it)) {
                    removed.push_back(*it);
                    it = registrations_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& registration : removed) {
            registration->guard->Close();
        }
    }

    // Property changes of propertyId, or (propertyId 0) automation events: of eventId, or
    // of any kind for 0.
    bool Wants(int propertyId, int eventId) {
        std::lock_guard lock(mutex_);
        return std::any_of(registrations_.begin(), registrations_.end(), [&](const auto& r) {
            if (propertyId == 0) {
                return eventId == 0 ? r->eventId != 0 : r->eventId == eventId;
            }
            return r->eventId == 0 && std::find(r->propertyIds.begin(), r->propertyIds.end(),
                                                propertyId) != r->propertyIds.end();
        });
    }

    void Offer(const Delivery& delivery) {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            queue_.push_back(delivery);
            wake_.notify_one();
        }
    }

    void Close() {
        Remove([](const Registration&) { return true; });
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            queue_.clear();
            wake_.notify_one();
        }
        if (worker_.joinable()) {
            if (worker_.get_id() == std::this_thread::get_id()) {
                worker_.detach();  // the last owner let go inside a handler
            } else {
                worker_.join();
            }
        }
    }

    ~AutomationCore() {
        if (worker_.joinable()) {
            worker_.detach();
        }
    }

private:
    void Work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return closed_ || !queue_.empty(); });
            if (closed_) {
                return;
            }
            Delivery delivery = std::move(queue_.front());
            queue_.pop_front();
            std::vector<std::shared_ptr<Registration>> matching;
            for (const auto& registration : registrations_) {
                const bool kind =
                    delivery.propertyId == 0
                        ? registration->eventId == delivery.eventId
                        : registration->eventId == 0 &&
                              std::find(registration->propertyIds.begin(),
                                        registration->propertyIds.end(),
                                        delivery.propertyId) != registration->propertyIds.end();
                if (kind && Covers(registration->element, registration->scope, delivery.chain)) {
                    matching.push_back(registration);
                }
            }
            lock.unlock();
            for (const auto& registration : matching) {
                DeliveryScope scope(*registration->guard);
                if (!scope) {
                    continue;
                }
                if (registration->property) {
                    registration->property->HandlePropertyChangedEvent(
                        delivery.sender, delivery.propertyId, delivery.value);
                } else if (registration->automation) {
                    registration->automation->HandleAutomationEvent(delivery.sender,
                                                                    delivery.eventId);
                }
            }
            matching.clear();
            delivery = {};
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Delivery> queue_;
    std::vector<std::shared_ptr<Registration>> registrations_;
    bool closed_ = false;
    std::thread worker_;
};

}  // namespace mossfeather::platform::atspi_detail
