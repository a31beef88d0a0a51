#pragma once

// What the parts of DaemonBusServer share: a Daemon object's slot, the event sink and the
// error answer.

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/DaemonBusServer.h"

namespace MossfeatherDaemon::dbus {

struct DaemonBusServer::Slot {
    std::string path;
    std::string client;
    // Set at creation; dropped when the slot is taken out of service (a call in flight
    // holds its own reference).
    std::shared_ptr<IDaemon> daemon;
    std::vector<std::function<void()>> unsubscribe;
    std::mutex objectMutex;  // guards object against the signal thread
    // Shared with the calls of the object still being answered: a reply is checked against
    // the object's method table, which goes with the object.
    std::shared_ptr<sdbus::IObject> object;
};

// Where the in-process events go: the signal queue, until the server closes it. Handlers
// hold it shared, so a raise that races with the server's end finds it closed.
struct DaemonBusServer::EventSink {
    std::mutex mutex;
    DaemonBusServer* server = nullptr;
};

// Answers call with an error; a caller that asked for no reply, or has gone, gets none.
void SendError(const sdbus::MethodCall& call, const sdbus::Error& error);
void SendError(const sdbus::MethodCall& call, std::int32_t code, const std::string& message);

}  // namespace MossfeatherDaemon::dbus
