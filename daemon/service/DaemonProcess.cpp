#include "daemon/service/DaemonProcess.h"

#include "daemon/core/KeyPressAnimationTable.h"
#include "daemon/meeting/KeyActions.h"
#include "daemon/meeting/MeetingIntegration.h"
#include "daemon/meeting/MeetingStatus.h"
#include "daemon/service/CrashReporting.h"
#include "daemon/service/NotificationIcon.h"
#include "daemon/service/RuntimeKeyboard.h"
#include "platform/Debug.h"
#include "platform/ResourceStrings.h"

namespace MossfeatherDaemon {

namespace {

// The start of the tray icon thread (its window, menu and message loop). The tray's icon
// object exists already; the thread is started here once the tray code offers a start.
void StartTrayIconThread(mossfeather::NotificationIcon& icon) {
    (void)icon;
}

// Stops and joins the tray icon thread and the update check's thread.
void StopTrayAndUpdateThreads(mossfeather::NotificationIcon& icon) {
    (void)icon;
}

}  // namespace

DaemonProcess::DaemonProcess() {
    // 1. What static initialisation builds, in its order: the meeting LED tables (constant
    //    tables of the meeting library), the tray icon object with its update check, then
    //    the shortcut tables and the key-press animation table.
    (void)mossfeather::ZoomLedTable;
    mossfeather::NotificationIcon& icon = mossfeather::NotificationIcon::Instance();
    (void)mossfeather::UsShortcutTable;
    (void)mossfeather::KeyPressAnimationTable();

    // 2. Detectors and key actions, before the core is first built.
    mossfeather::InstallMeetingIntegration();

    // 3. Toasts leave from a thread of their own.
    toaster_ = std::make_unique<mossfeather::platform::DBusToaster>();
    mossfeather::platform::SetDefaultToaster(toaster_.get());

    // 4. Crash reporting; the daemon runs on without it when it cannot start.
    crashReportingResult_ = mossfeather::StartCrashReporting();

    // 5. The tray icon thread.
    StartTrayIconThread(icon);

    control_ = std::make_shared<NativeKeyboardControl>([this] { return CoreIfBuilt(); });
    DaemonEnvironment environment;
    environment.core = [this]() -> mossfeather::MossfeatherWindows& {
        {
            std::lock_guard lock(coreMutex_);
            coreBuilt_ = true;
        }
        return mossfeather::MossfeatherWindows::Instance();
    };
    environment.autoSwitchEnabled = &icon.AutoSwitchEnabled;
    environment.toaster = toaster_.get();
    environment.strings = &mossfeather::platform::DefaultResourceStrings();
    environment.control = control_;
    runtime_ = std::make_unique<GetActivationFactoryServer>(std::move(environment));
}

DaemonProcess::~DaemonProcess() {
    Shutdown();
}

IActivationRuntime& DaemonProcess::Runtime() {
    return *runtime_;
}

std::shared_ptr<KeyboardControl> DaemonProcess::Control() {
    return control_;
}

mossfeather::MossfeatherWindows* DaemonProcess::CoreIfBuilt() {
    std::lock_guard lock(coreMutex_);
    if (!coreBuilt_ || shutDown_) {
        return nullptr;
    }
    return &mossfeather::MossfeatherWindows::Instance();
}

void DaemonProcess::Shutdown() {
    bool coreBuilt = false;
    {
        std::lock_guard lock(coreMutex_);
        if (shutDown_) {
            return;
        }
        shutDown_ = true;
        coreBuilt = coreBuilt_;
    }
    mossfeather::CloseCrashReporting();
    StopTrayAndUpdateThreads(mossfeather::NotificationIcon::Instance());
    if (coreBuilt) {
        if (Daemon::Alive() == 0) {
            mossfeather::MossfeatherWindows::DestroyInstance();
        } else {
            mossfeather::platform::DebugPrintf(
                "%d daemon objects still alive: the core stays until the process ends\n",
                Daemon::Alive());
        }
    }
    mossfeather::platform::SetDefaultToaster(nullptr);
    toaster_.reset();
}

}  // namespace MossfeatherDaemon
