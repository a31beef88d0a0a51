#pragma once

// The clients' side of the daemon's API on the D-Bus session bus: an IActivationRuntime
// whose factories, daemons and keyboard snapshots implement the api interfaces by calls to
// the daemon (see DaemonBusServer.h for the objects).
//
// - The first call starts the daemon through D-Bus activation. When it cannot be reached
//   (no session bus, no .service file, the program fails to start) calls throw
//   hresult_error(RPC_S_SERVER_UNAVAILABLE_) with a message saying why.
// - The firmware operations and the file choice wait without a timeout; calls that may
//   start the daemon (the factory's lookup, and activation by the bus name) wait up to the
//   bus library's default (25 s); other calls ProxyOptions::callTimeout.
// - Event handlers run on the proxy's event-loop thread, one at a time. Removing a handler
//   from another thread waits for a delivery in progress, so it is not called afterwards.
// - Releasing the last reference to an IDaemon releases the daemon's object.
// - Snapshots' live methods reach the daemon process that made them.
// - Objects of a daemon process that has ended fail with RPC_S_SERVER_UNAVAILABLE_; the
//   runtime's DaemonLost tells when the bus name has lost its owner, DaemonStarted when it
//   has a new one again.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "api/DaemonApi.h"

namespace MossfeatherDaemon::dbus {

struct ProxyOptions {
    // Timeout of the ordinary calls (not those that may start the daemon, nor the long
    // ones); the bus library's default (25 s) when unset.
    std::optional<std::chrono::microseconds> callTimeout;
};

// The daemon on the user's session bus.
std::shared_ptr<IActivationRuntime> ConnectSessionBus(ProxyOptions options = {});
// The daemon on the bus at address (tests use a private bus).
std::shared_ptr<IActivationRuntime> ConnectBus(const std::string& address,
                                               ProxyOptions options = {});

}  // namespace MossfeatherDaemon::dbus
