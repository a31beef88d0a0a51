// Calls the daemon's static Quit on the session bus, as the tray menu's quit item does.
#include <cstdio>
#include <exception>

#include "api/DaemonBusProxy.h"

int main() {
    try {
        const auto runtime = MossfeatherDaemon::dbus::ConnectSessionBus();
        runtime->GetActivationFactory(MossfeatherDaemon::kDaemonClassId)->Quit();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "daemon_quit: %s\n", error.what());
        return 1;
    }
    return 0;
}
