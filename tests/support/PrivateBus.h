#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TemporaryFolder.h"

namespace mossfeather::testing {

// A session bus of the test's own: a dbus-daemon started with a configuration written for
// it, listening on a socket in a temporary folder. Its service folders make names
// activatable (a .service file there starts a program when a client first calls its name);
// activated programs inherit the bus's environment. The destructor stops the bus.
class PrivateBus {
public:
    struct Options {
        // Folders searched for .service files, in order. The bus's own folder
        // (ServiceFolder()) is always searched first.
        std::vector<std::filesystem::path> serviceFolders;
        // .service files (bus name, program and arguments) written into ServiceFolder()
        // before the bus starts. Files written later are found when a client first asks
        // for their name.
        std::vector<std::pair<std::string, std::vector<std::string>>> services;
        // Added to (or replacing in) this process's environment for the bus and so for
        // every program it activates.
        std::vector<std::pair<std::string, std::string>> environment;
        // The bus's limits by name (max_connections_per_user, say); dbus-daemon's own
        // defaults for the rest.
        std::vector<std::pair<std::string, std::string>> limits;
    };

    // Throws std::runtime_error when dbus-daemon cannot be started.
    PrivateBus();
    explicit PrivateBus(Options options);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // The address clients connect to ("unix:path=...,guid=...").
    const std::string& Address() const { return address_; }
    pid_t Pid() const { return pid_; }
    // A folder of this bus's own for .service files (see WriteServiceFile).
    std::filesystem::path ServiceFolder() const { return folder_.Path() / "services"; }

    // Writes <folder>/<name>.service that starts argv (no shell: the bus splits it at
    // blanks, so no argument may hold one).
    static std::filesystem::path WriteServiceFile(const std::filesystem::path& folder,
                                                  const std::string& name,
                                                  const std::vector<std::string>& argv);

    // Stops the bus now (clients see the connection drop). Also done by the destructor.
    void Stop();

private:
    TemporaryFolder folder_;
    std::string address_;
    pid_t pid_ = -1;
};

// Points DBUS_SESSION_BUS_ADDRESS (what "the session bus" means to this process) at an
// address while it lives; the earlier value comes back afterwards. An empty address
// unsets the variable.
class SessionBusScope {
public:
    explicit SessionBusScope(const std::string& address);
    ~SessionBusScope();
    SessionBusScope(const SessionBusScope&) = delete;
    SessionBusScope& operator=(const SessionBusScope&) = delete;

private:
    std::optional<std::string> previous_;
};

}  // namespace mossfeather::testing
