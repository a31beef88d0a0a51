// mossfeatherFT: the bridge between the UI host and the daemon. --debug (or
// MOSSFEATHER_DEBUG=1) writes its traces to standard error.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "api/BusErrors.h"
#include "api/DaemonBusProxy.h"
#include "bridge/Server.h"
#include "platform/Debug.h"
#include "platform/TerminationWatch.h"
#include "platform/ThreadPool.h"

int main(int argc, char** argv) {
    using namespace mossfeather;
    if (!platform::ReadDebugOption("mossfeatherFT", argc, argv)) {
        return 2;
    }
    MossfeatherDaemon::dbus::SetBusErrorReporter(
        [](const std::string& line) { platform::Notice(platform::NoticeLevel::Error, line); });
    // Before any thread: SIGTERM and SIGINT end the bridge like the connection's closing.
    platform::TerminationWatch::BlockSignals();
    auto exitEvent = std::make_shared<bridge::ExitEvent>();
    platform::TerminationWatch termination([exitEvent] { exitEvent->Set(); });
    std::shared_ptr<MossfeatherDaemon::IActivationRuntime> runtime;
    try {
        // The host's requests wait on these calls: a daemon that does not answer fails
        // them in seconds.
        MossfeatherDaemon::dbus::ProxyOptions options;
        options.callTimeout = bridge::Server::kDaemonCallTimeout;
        runtime = MossfeatherDaemon::dbus::ConnectSessionBus(options);
    } catch (const std::exception& e) {
        platform::NoticePrintf(platform::NoticeLevel::Error, "Bridge: no session bus: %s",
                               e.what());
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
