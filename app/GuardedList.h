#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/DeliveryGuard.h"

namespace mossfeather {

// Handlers or listeners called in the order added, from any thread. An entry removed is
// never called after Remove returns: removal waits for a call to it in progress on
// another thread (a call on the removing thread itself is let run).
template <typename T>
class GuardedList {
public:
    using Token = std::int64_t;

    Token Add(T item) {
        std::lock_guard lock(mutex_);
        const Token token = nextToken_++;
        entries_.push_back({token, std::move(item), std::make_shared<platform::DeliveryGuard>()});
        return token;
    }

    // Removes the entry of token; false when there is none.
    bool Remove(Token token) {
        return RemoveFirst([token](const Entry& e) { return e.token == token; });
    }

    // Removes the first entry whose item equals item.
    bool RemoveItem(const T& item) {
        return RemoveFirst([&item](const Entry& e) { return e.item == item; });
    }

    // Calls call(item) for each entry, outside the list's lock.
    template <typename F>
    void ForEach(F&& call) {
        std::vector<Entry> snapshot;
        {
            std::lock_guard lock(mutex_);
            snapshot = entries_;
        }
        for (const Entry& entry : snapshot) {
            platform::DeliveryScope scope(*entry.guard);
            if (scope) {
                call(entry.item);
            }
        }
    }

    std::size_t Size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    struct Entry {
        Token token;
        T item;
        std::shared_ptr<platform::DeliveryGuard> guard;
    };

    template <typename Pred>
    bool RemoveFirst(Pred pred) {
        std::shared_ptr<platform::DeliveryGuard> guard;
        {
            std::lock_guard lock(mutex_);
            const auto it = std::find_if(entries_.begin(), entries_.end(), pred);
            if (it == entries_.end()) {
                return false;
            }
            guard = it->guard;
            entries_.erase(it);
        }
        guard->Close();
        return true;
    }

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    Token nextToken_ = 1;
};

}  // namespace mossfeather
