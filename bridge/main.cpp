// mossfeatherFT: the bridge between the UI host and the daemon. Takes no arguments.

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "api/DaemonBusProxy.h"
#include "bridge/Server.h"
#include "platform/Debug.h"
#include "platform/TerminationWatch.h"
#include "platform/ThreadPool.h"

int main() {
    using namespace mossfeather;
    // Before any thread: SIGTERM and SIGINT end the bridge like the connection's closing.
    platform::TerminationWatch::BlockSignals();
    auto exitEvent = std::make_shared<bridge::ExitEvent>();
    platform::TerminationWatch termination([exitEvent] { exitEvent->Set(); });
    std::shared_ptr<MossfeatherDaemon::IActivationRuntime> runtime;
    try {
        runtime = MossfeatherDaemon::dbus::ConnectSessionBus();
    } catch (const std::exception& e) {
        platform::DebugPrintf("Bridge: no session bus: %s\n", e.what());
        return 1;
    }
    // Never joined when a flash is still running in the daemon: the bridge ends without
    // waiting for it.
    auto* workers = new platform::ThreadPool(4);
    bool unfinished = false;
    const int code = bridge::RunBridge(*runtime, *workers, bridge::ServerOptions::FromSettings(),
                                       &unfinished, exitEvent);
    if (unfinished) {
        std::fflush(nullptr);
        std::_Exit(code);
    }
    delete workers;
    return code;
}
