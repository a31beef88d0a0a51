#include "daemon/service/DaemonProcess.h"

#include "daemon/core/KeyPressAnimationTable.h"
#include "daemon/meeting/KeyActions.h"
#include "daemon/meeting/MeetingIntegration.h"
#include "daemon/meeting/MeetingStatus.h"
#include "daemon/service/CrashReporting.h"
#include "daemon/service/NotificationIcon.h"
#include "daemon/service/RuntimeKeyboard.h"
#include "daemon/service/TwoLineToast.h"
#include "platform/Debug.h"
#include "platform/ResourceStrings.h"

namespace MossfeatherDaemon {

DaemonProcess::DaemonProcess() {
    // Toasts leave from a thread of their own; the first update check may show one.
    toaster_ = std::make_unique<mossfeather::platform::DBusToaster>();
    mossfeather::platform::SetDefaultToaster(toaster_.get());

    // What the core is got from: its first use (an activation or the tray menu) builds it.
    const auto core = [this]() -> mossfeather::MossfeatherWindows& {
        {
            std::lock_guard lock(coreMutex_);
            coreBuilt_ = true;
        }
        return mossfeather::MossfeatherWindows::Instance();
    };

    // 1. What static initialisation builds, in its order: the meeting LED tables (constant
    //    tables of the meeting library), the tray icon object with its update thread (a
    //    check 10 s after start, then every 12 hours), then the shortcut tables and the key-press
    //    animation table.
    //    The icon exists before any keyboard can be found, so the first layer icon shows.
    (void)mossfeather::ZoomLedTable;
    mossfeather::NotificationIcon::Services tray;
    tray.core = core;
    tray.resourceString = [](const std::string& key) {
        return mossfeather::platform::DefaultResourceStrings().GetString(key);
    };
    tray.quit = [] { DaemonFactory().Quit(); };
    tray.reportException = [](const std::string& type, const std::string& message) {
        mossfeather::ReportException(type, message);
    };
    tray.checkForUpdates = true;
    tray.updateFirstDelay = mossfeather::kUpdateCheckStartDelay;
    tray.showToast = [](const std::string& titleKey, const std::string& messageKey) {
        mossfeather::ShowTwoLineToast(
            mossfeather::platform::DefaultToaster(),
            mossfeather::BuildTwoLineToast(mossfeather::platform::DefaultResourceStrings(),
                                           titleKey, messageKey));
    };
    mossfeather::NotificationIcon::ConfigureInstance(std::move(tray));
    mossfeather::NotificationIcon& icon = mossfeather::NotificationIcon::Instance();
    (void)mossfeather::UsShortcutTable;
    (void)mossfeather::KeyPressAnimationTable();

    // 2. Detectors and key actions, before the core is first built.
    mossfeather::InstallMeetingIntegration();

    // 3. Crash reporting; the daemon runs on without it when it cannot start.
    crashReportingResult_ = mossfeather::StartCrashReporting();

    // 4. The tray icon thread.
    icon.StartIconThread();

    control_ = std::make_shared<NativeKeyboardControl>([this] { return CoreIfBuilt(); });
    DaemonEnvironment environment;
    environment.core = core;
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
    mossfeather::NotificationIcon::Instance().Shutdown();  // tray and update threads joined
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
