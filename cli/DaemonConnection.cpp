#include "cli/DaemonConnection.h"

#include "api/DaemonBusProxy.h"

namespace mossfeather::cli {

std::shared_ptr<MossfeatherDaemon::IActivationRuntime> OpenDaemonRuntime() {
    // The bus starts the daemon at the first call when it is not running.
    return MossfeatherDaemon::dbus::ConnectSessionBus();
}

}  // namespace mossfeather::cli
