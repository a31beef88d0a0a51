// MossfeatherDaemon: serves the daemon's API on the user's session bus until it is told to
// quit (Daemon::Quit from a client or the tray menu, or SIGTERM/SIGINT), then shuts down
// in order. Ended by a signal, it says Stopped on the bus first, so clients take it for a
// stop and do not start it again. Started on demand by D-Bus activation, or by hand; --debug (or
// MOSSFEATHER_DEBUG=1) writes its traces to standard error.
#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <memory>

#include "api/BusErrors.h"
#include "api/DaemonBusServer.h"
#include "daemon/service/CoreApplication.h"
#include "daemon/service/DaemonProcess.h"
#include "platform/Debug.h"
#include "platform/TerminationWatch.h"

namespace {

int Serve() {
    MossfeatherDaemon::DaemonProcess process;
    std::atomic<bool> stoppedBySignal{false};
    mossfeather::platform::TerminationWatch termination([&stoppedBySignal] {
        stoppedBySignal = true;
        MossfeatherDaemon::CoreApplication::Exit();
    });

    std::unique_ptr<sdbus::IConnection> connection;
    try {
        connection = sdbus::createSessionBusConnection();
    } catch (const sdbus::Error& e) {
        mossfeather::platform::NoticePrintf(mossfeather::platform::NoticeLevel::Error,
                                            "MossfeatherDaemon: no session bus: %s",
                                            e.getMessage().c_str());
        process.Shutdown();
        return 1;
    }

    int code = 0;
    {
        MossfeatherDaemon::dbus::DaemonBusServer server(*connection, process.Runtime(),
                                                        process.Control());
        MossfeatherDaemon::CoreApplication::SetExitHandler(
            [&connection] { connection->leaveEventLoop(); });
        try {
            server.Start();
            connection->enterEventLoop();
        } catch (const sdbus::Error& e) {
            // The name is taken (another daemon serves it) or the bus went away.
            mossfeather::platform::NoticePrintf(mossfeather::platform::NoticeLevel::Error,
                                                "MossfeatherDaemon: %s: %s", e.getName().c_str(),
                                                e.getMessage().c_str());
            code = 1;
        }
        MossfeatherDaemon::CoreApplication::SetExitHandler(nullptr);
        if (stoppedBySignal && code == 0) {
            server.SayStopped();
        }
        // Stop taking calls, cancel a running flash, answer the calls in flight, release
        // every Daemon and send the last events.
        server.Shutdown();
    }
    // The answers and signals still queued leave before the connection closes.
    connection.reset();
    process.Shutdown();
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    if (!mossfeather::platform::ReadDebugOption("MossfeatherDaemon", argc, argv)) {
        return 2;
    }
    MossfeatherDaemon::dbus::SetBusErrorReporter([](const std::string& line) {
        mossfeather::platform::Notice(mossfeather::platform::NoticeLevel::Error, line);
    });
    // Before any thread: the signal mask threads inherit. libcurl is loaded by its first
    // user (the update check, the crash upload).
    mossfeather::platform::TerminationWatch::BlockSignals();
    return Serve();
}
