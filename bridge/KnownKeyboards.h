#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/DaemonApi.h"

namespace mossfeather::bridge {

// The keyboards one daemon has listed, kept current from its connect and disconnect events,
// so that a live call (a LED, a key press) needs no list from the daemon first. A snapshot
// reaches its keyboard by the keyboard's id alone, so one kept past an unplug reaches the
// keyboard plugged in again under that id, or nothing.
class KnownKeyboards {
public:
    using Keyboard = std::shared_ptr<MossfeatherDaemon::IKeyboard>;

    // The first keyboard listed with id; an id not known is looked up in a fresh list.
    Keyboard Find(MossfeatherDaemon::IDaemon& daemon, const std::u16string& id);

    // The events seen so far: read before asking for a list, and handed to Listed with it.
    std::uint64_t Changes() const;

    // A list read from the daemon; kept unless an event came after seen (it may be older).
    void Listed(std::vector<Keyboard> list, std::uint64_t seen);

    void Connected(const Keyboard& keyboard) { Changed(keyboard, true); }
    void Disconnected(const Keyboard& keyboard) { Changed(keyboard, false); }

    // Lets go of the snapshots (they may hold the daemon's proxy).
    void Clear();

private:
    static Keyboard First(const std::vector<Keyboard>& list, const std::u16string& id);

    // A keyboard came or went; an event without one makes the next lookup ask the daemon.
    void Changed(const Keyboard& keyboard, bool present);
    void Drop(const std::u16string& id);
    void Forget();

    mutable std::mutex mutex_;
    std::vector<Keyboard> list_;
    bool known_ = false;
    std::uint64_t changes_ = 0;
};

}  // namespace mossfeather::bridge
