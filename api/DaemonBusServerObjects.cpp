// The Daemon objects: activation, the bound per client, and their release on the reaper
// thread when released or when their client leaves the bus.

#include <string>
#include <utility>
#include <vector>

#include "api/DaemonBusServer.h"
#include "api/DaemonBusServerSlot.h"
#include "api/DbusWire.h"

namespace MossfeatherDaemon::dbus {

std::optional<std::string> DaemonBusServer::BeginActivating(const std::string& client) {
    std::lock_guard lock(slotsMutex_);
    if (slots_.size() + activatingTotal_ >= options_.maxDaemons) {
        return "The daemon holds too many Daemon objects (at most " +
               std::to_string(options_.maxDaemons) + " for all clients); release one first";
    }
    std::size_t held = 0;
    if (const auto it = activating_.find(client); it != activating_.end()) {
        held += static_cast<std::size_t>(it->second);
    }
    for (const auto& [path, slot] : slots_) {
        held += slot->client == client ? 1 : 0;
    }
    if (held >= options_.maxDaemonsPerClient) {
        return "This client holds too many Daemon objects (at most " +
               std::to_string(options_.maxDaemonsPerClient) + "); release one first";
    }
    ++activating_[client];
    ++activatingTotal_;
    return std::nullopt;
}

bool DaemonBusServer::EndActivating(const std::string& client) {
    std::lock_guard lock(slotsMutex_);
    const bool departed = departed_.count(client) > 0;
    --activatingTotal_;
    if (--activating_[client] <= 0) {
        activating_.erase(client);
        departed_.erase(client);
    }
    return departed;
}

void DaemonBusServer::Activate(const std::string& client, sdbus::MethodCall& call,
                               sdbus::MethodReply& reply) {
    std::shared_ptr<Slot> slot;
    try {
        Units id;
        call >> id;
        slot = CreateSlot(runtime_.GetActivationFactory(FromUnits(id))->ActivateInstance(), client);
    } catch (...) {
        EndActivating(client);
        throw;
    }
    // Kept only while its client is on the bus; a client that left meanwhile is known to
    // NameOwnerChanged, which ran before or runs after this, under the same lock.
    bool kept = false;
    {
        std::lock_guard lock(slotsMutex_);
        if (departed_.count(client) == 0) {
            slots_[slot->path] = slot;
            kept = true;
        }
    }
    EndActivating(client);
    if (!kept) {
        Retire(*slot);
        throw hresult_error(RPC_E_DISCONNECTED_, "The client left during its activation");
    }
    reply << sdbus::ObjectPath(slot->path);
}

std::shared_ptr<DaemonBusServer::Slot> DaemonBusServer::CreateSlot(std::shared_ptr<IDaemon> daemon,
                                                                   const std::string& client) {
    auto slot = std::make_shared<Slot>();
    {
        std::lock_guard lock(slotsMutex_);
        slot->path = kDaemonPathPrefix + std::to_string(nextSlot_++);
    }
    slot->client = client;
    slot->daemon = ReleasedOnReaper(std::move(daemon));
    slot->object = ReleasedOnReaper(
        std::shared_ptr<sdbus::IObject>(sdbus::createObject(connection_, slot->path)));

    ServeDaemon(*slot);
    RegisterDaemonSignals(*slot);
    slot->object->finishRegistration();
    Subscribe(slot);
    return slot;
}

void DaemonBusServer::OnNameOwnerChanged(sdbus::Message& message) {
    std::string name, oldOwner, newOwner;
    message >> name >> oldOwner >> newOwner;
    if (name.empty() || name[0] != ':' || !newOwner.empty()) {
        return;
    }
    {
        std::lock_guard lock(uidMutex_);
        uids_.erase(name);
    }
    std::vector<std::shared_ptr<Slot>> left;
    {
        std::lock_guard lock(slotsMutex_);
        for (auto it = slots_.begin(); it != slots_.end();) {
            if (it->second->client == name) {
                left.push_back(std::move(it->second));
                it = slots_.erase(it);
            } else {
                ++it;
            }
        }
        if (activating_.count(name) > 0) {
            departed_.insert(name);
        }
    }
    for (auto& slot : left) {
        Reap(std::move(slot));
    }
}

// A call on the loop thread may hold the last reference of its own object or Daemon once the
// reaper has retired the slot. Destroyed there, the object would leave the bus library reading
// its freed method table when the call returns, and a Daemon's removal waits for a notification
// in progress; so whoever lets go last, the object goes on the reaper.
template <class T>
std::shared_ptr<T> DaemonBusServer::ReleasedOnReaper(std::shared_ptr<T> held) {
    T* const raw = held.get();
    return std::shared_ptr<T>(raw, [this, held = std::move(held)](T*) mutable {
        auto last = std::make_shared<std::shared_ptr<T>>(std::move(held));
        if (!reaper_.Post([last] { last->reset(); })) {
            last->reset();  // stopped: the server is ending and its loop no longer runs
        }
    });
}

void DaemonBusServer::Reap(std::shared_ptr<Slot> slot) {
    // Off the loop thread: a Daemon's removal waits for a notification in progress.
    if (!reaper_.Post([slot] { Retire(*slot); })) {
        Retire(*slot);
    }
}

void DaemonBusServer::Retire(Slot& slot) {
    for (auto& unsubscribe : slot.unsubscribe) {
        try {
            unsubscribe();
        } catch (const std::exception&) {
        }
    }
    slot.unsubscribe.clear();
    std::shared_ptr<sdbus::IObject> object;
    {
        std::lock_guard lock(slot.objectMutex);
        object = std::move(slot.object);
    }
    object.reset();  // unregistered here, or once the last call in flight has been answered
    slot.daemon.reset();
}

}  // namespace MossfeatherDaemon::dbus
