/*
 * Caches a daemon's keyboards behind one mutex, patched by connect and disconnect events, and asks
 * the daemon only when a lookup misses. A counter of events, read before a list is requested, lets
 * Listed drop a list that an event may have made out of date.
 */
#include "bridge/KnownKeyboards.h"

#include <utility>

namespace mossfeather::bridge {

KnownKeyboards::Keyboard KnownKeyboards::Find(MossfeatherDaemon::IDaemon& daemon,
                                              const std::u16string& id) {
    std::uint64_t seen = 0;
    {
        std::lock_guard lock(mutex_);
        if (known_) {
            if (auto k = First(list_, id)) {
                return k;
            }
        }
        // Read before the daemon is asked, so an event arriving during that call makes Listed
        // discard this list.
        seen = changes_;
    }
    auto list = daemon.Keyboards();
    auto k = First(list, id);
    Listed(std::move(list), seen);
    return k;
}

std::uint64_t KnownKeyboards::Changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
}

void KnownKeyboards::Listed(std::vector<Keyboard> list, std::uint64_t seen) {
    std::lock_guard lock(mutex_);
    if (changes_ == seen) {
        list_ = std::move(list);
        known_ = true;
    }
}

void KnownKeyboards::Clear() {
    std::lock_guard lock(mutex_);
    ++changes_;
    Forget();
}

KnownKeyboards::Keyboard KnownKeyboards::First(const std::vector<Keyboard>& list,
                                               const std::u16string& id) {
    for (const auto& keyboard : list) {
        if (keyboard && keyboard->Id() == id) {
            return keyboard;
        }
    }
    return nullptr;
}

void KnownKeyboards::Changed(const Keyboard& keyboard, bool present) {
    std::lock_guard lock(mutex_);
    ++changes_;
    if (!keyboard) {
        Forget();
        return;
    }
    // Dropping first means a reconnect under the same id replaces the old entry rather than adding
    // a second one.
    Drop(keyboard->Id());
    if (present) {
        list_.push_back(keyboard);
    }
}

void KnownKeyboards::Drop(const std::u16string& id) {
    std::erase_if(list_, [&](const auto& k) { return !k || k->Id() == id; });
}

void KnownKeyboards::Forget() {
    list_.clear();
    known_ = false;
}

}  // namespace mossfeather::bridge
