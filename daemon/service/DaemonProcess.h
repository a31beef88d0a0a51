#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "api/DaemonApi.h"
#include "api/Snapshot.h"
#include "daemon/service/Daemon.h"
#include "platform/CrashReporter.h"
#include "platform/Toaster.h"

namespace MossfeatherDaemon {

// The daemon program around its API, everything but serving the bus. Construction runs, in
// order: the toaster, the tables and the tray icon object with its update checks (the icon
// exists before any keyboard can be found, so the first keyboard's layer icon is kept),
// the meeting integration (detectors and key actions run in the program), crash reporting
// (a failure is logged and the daemon goes on without it) and the tray icon thread.
//
// The entry then serves Runtime() and Control() until CoreApplication::Exit, stops taking
// calls, releases every Daemon it holds, and calls Shutdown.
class DaemonProcess {
public:
    DaemonProcess();
    // Shuts down if Shutdown was not called.
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // Where activations go: "MossfeatherDaemon.Daemon" gets a DaemonFactory whose Daemons
    // use the process's core (built by the first activation), toaster and control.
    IActivationRuntime& Runtime();
    // The live keyboard methods by device id; a call before the first activation or after
    // Shutdown finds no keyboard and does nothing.
    std::shared_ptr<KeyboardControl> Control();
    // The crash reporter's start result: 0 when reports are recorded.
    int CrashReportingResult() const { return crashReportingResult_; }

    // Closes crash reporting, stops and joins the tray and update threads, then destroys the
    // core (watchers stopped, keyboards released) and the toaster. Call once no Daemon is
    // left: while one lives, the core is left in place (and a trace says so). A second call
    // does nothing.
    void Shutdown();

private:
    mossfeather::MossfeatherWindows* CoreIfBuilt();

    std::unique_ptr<mossfeather::platform::DBusToaster> toaster_;
    std::shared_ptr<KeyboardControl> control_;
    std::unique_ptr<GetActivationFactoryServer> runtime_;
    int crashReportingResult_ = 0;

    // Guards the two flags: whether the core was built, and whether Shutdown ran.
    std::mutex coreMutex_;
    bool coreBuilt_ = false;
    bool shutDown_ = false;
};

}  // namespace MossfeatherDaemon
