/*
 * Asks the message bus itself about names, over a connection of its own opened to the given
 * address and a proxy to the bus's object at /org/freedesktop/DBus. Each query is a blocking
 * method call whose one reply value is stored and returned.
 */
#pragma once

#include <sys/types.h>

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <memory>
#include <string>

namespace mossfeather::testing {

// Questions to the bus itself, on a connection of its own to address.
class BusDriver {
public:
    explicit BusDriver(const std::string& address)
        : connection_(sdbus::createSessionBusConnectionWithAddress(address)),
          proxy_(
              sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus")) {}

    bool HasOwner(const std::string& name) {
        bool owned = false;
        proxy_->callMethod("NameHasOwner")
            .onInterface("org.freedesktop.DBus")
            .withArguments(name)
            .storeResultsTo(owned);
        return owned;
    }
    pid_t PidOf(const std::string& name) {
        std::uint32_t pid = 0;
        proxy_->callMethod("GetConnectionUnixProcessID")
            .onInterface("org.freedesktop.DBus")
            .withArguments(name)
            .storeResultsTo(pid);
        return static_cast<pid_t>(pid);
    }

protected:
    sdbus::IConnection& Connection() { return *connection_; }

private:
    std::unique_ptr<sdbus::IConnection> connection_;
    // Declared after connection_, so it is destroyed first and never outlives the connection it
    // was created on.
    std::unique_ptr<sdbus::IProxy> proxy_;
};

}  // namespace mossfeather::testing
