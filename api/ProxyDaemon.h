#pragma once

// The proxy of one Daemon object: its calls, its events from the bus's signals, and the live
// keyboard methods of the snapshots it makes. Released on the bus with its last reference.

#include <memory>
#include <string>

#include "api/BusLink.h"
#include "api/DaemonApi.h"

namespace MossfeatherDaemon::dbus::detail {

// The Daemon at path of the daemon process owner.
std::shared_ptr<IDaemon> CreateProxyDaemon(std::shared_ptr<BusLink> link, const std::string& owner,
                                           const std::string& path);

}  // namespace MossfeatherDaemon::dbus::detail
