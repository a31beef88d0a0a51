/*
 * Builds the daemon's process-wide detector context. The Linux services are constructed once, and
 * a chooser thread picks the AT-SPI accessibility desktop or the in-memory desktop and stores that
 * pick in a DesktopChoice. Until the pick is made, the context's automation and window control are
 * forwarders that block in Wait until Set stores it, then pass each call on. The file also counts
 * demand for the process watch, starting or stopping the attached watch only when the demand
 * crosses zero.
 */
#include "daemon/meeting/DetectorContext.h"

#include <cstdio>
#include <thread>

#include "platform/Debug.h"
#include "platform/InMemoryDesktop.h"
#include "platform/Settings.h"
#include "platform/SystemInput.h"
#include "platform/ThreadPerTask.h"
#include "platform/ThreadPool.h"
#include "platform/X11WindowControl.h"
#include "platform/atspi/AtspiAutomation.h"

namespace mossfeather {

namespace {

using Desktop = DesktopChoice::Desktop;

// Runs work on a thread of its own, joined when this object goes.
class JoinedThread {
public:
    explicit JoinedThread(std::function<void()> work) : thread_(std::move(work)) {}
    ~JoinedThread() { thread_.join(); }
    JoinedThread(const JoinedThread&) = delete;
    JoinedThread& operator=(const JoinedThread&) = delete;

private:
    std::thread thread_;
};

struct LinuxServices {
    platform::InMemoryDesktop desktop;
    platform::ProcProcessTable processes;
    platform::ThreadSleeper sleeper;
    platform::InputJournal journal;
    // journal, sleeper and runner must stay declared above input, whose initialiser uses them;
    // members are constructed in declaration order.
    platform::SpawnProcessRunner runner;
    // uinput, XTest or recorded: chosen once for the process, and the layout with it.
    std::unique_ptr<platform::Input> input = platform::OpenSystemInput(
        journal, sleeper, platform::InputEnvironment::FromSettings(), runner);
    // Declared after desktop and journal, which it takes, so both exist when it is built.
    platform::DesktopWindowControl memoryWindows{desktop, journal};
    std::unique_ptr<platform::AtspiAutomationFactory> atspi;
    std::unique_ptr<platform::X11WindowControl> x11Windows;
    platform::ThreadPerTask searches;

    // The accessibility tree with X11 window control where an accessibility bus answers,
    // else the (empty) in-memory desktop, which finds no meeting: the daemon then says
    // once why.
    Desktop Choose() {
        // Any backend setting other than "memory" tries the accessibility bus first.
        if (settings::DesktopBackend() != "memory") {
            try {
                auto factory = std::make_unique<platform::AtspiAutomationFactory>();
                factory->CreateAutomation();  // throws with the reason when no bus answers
                atspi = std::move(factory);
                // If this throws, the catch also drops atspi, so no half-made AT-SPI desktop is
                // returned; x11Windows then stays null.
                x11Windows = std::make_unique<platform::X11WindowControl>();
                return {atspi.get(), x11Windows.get(), &AppIdentities::Linux()};
            } catch (const std::exception& error) {
                atspi.reset();
                platform::NoticePrintf(platform::NoticeLevel::Warning,
                                       "MossfeatherDaemon: meeting detection is off: the "
                                       "desktop's accessibility bus cannot be reached (%s)",
                                       error.what());
            }
        }
        // Null identities make Identities fall back to AppIdentities::Windows, the window classes
        // the in-memory desktop uses.
        return {&desktop, &memoryWindows, nullptr};
    }
};

}  // namespace

// Hands each call on to the chosen desktop's automation, once chosen.
class DesktopChoice::PendingAutomation final : public platform::AutomationFactory {
public:
    explicit PendingAutomation(const DesktopChoice& choice) : choice_(choice) {}
    std::shared_ptr<platform::Automation> CreateAutomation() override {
        // Blocks until the desktop is chosen, then asks the chosen factory each time, so callers
        // that kept this object early still reach the real one.
        return choice_.Wait().automation->CreateAutomation();
    }

private:
    // Owned by that DesktopChoice through a unique_ptr, so the reference never outlives it.
    const DesktopChoice& choice_;
};

// Hands each call on to the chosen desktop's window control, once chosen.
class DesktopChoice::PendingWindows final : public platform::WindowControl {
public:
    explicit PendingWindows(const DesktopChoice& choice) : choice_(choice) {}
    platform::WindowHandle GetForegroundWindow() override { return Chosen().GetForegroundWindow(); }
    bool SetForegroundWindow(platform::WindowHandle window, platform::FrontWait wait) override {
        return Chosen().SetForegroundWindow(window, wait);
    }
    bool BringWindowToTop(platform::WindowHandle window, platform::FrontWait wait) override {
        return Chosen().BringWindowToTop(window, wait);
    }
    void SwitchToThisWindow(platform::WindowHandle window, bool altTab) override {
        Chosen().SwitchToThisWindow(window, altTab);
    }
    bool ShowWindow(platform::WindowHandle window, platform::ShowCommand command) override {
        return Chosen().ShowWindow(window, command);
    }
    std::optional<std::string> GetWindowText(platform::WindowHandle window) override {
        return Chosen().GetWindowText(window);
    }

private:
    // Blocks in Wait until Set has run.
    platform::WindowControl& Chosen() { return *choice_.Wait().windows; }
    const DesktopChoice& choice_;
};

// The forwarders only store the reference here: mutex_ and made_ are declared later and are not
// yet constructed, so nothing may call Wait during construction.
DesktopChoice::DesktopChoice()
    : automation_(std::make_unique<PendingAutomation>(*this)),
      windows_(std::make_unique<PendingWindows>(*this)) {}

DesktopChoice::~DesktopChoice() = default;

platform::AutomationFactory& DesktopChoice::Automation() {
    return *automation_;
}

platform::WindowControl& DesktopChoice::Windows() {
    return *windows_;
}

void DesktopChoice::Set(Desktop desktop) {
    {
        std::lock_guard lock(mutex_);
        // The first Set wins; later ones return without notifying, since no waiter can be left.
        if (desktop_) {
            return;
        }
        desktop_ = desktop;
    }
    // Notified after the lock is released, so woken waiters do not block at once on the mutex.
    made_.notify_all();
}

const DesktopChoice::Desktop& DesktopChoice::Wait() const {
    std::unique_lock lock(mutex_);
    // The predicate covers a Set that ran before this wait and any spurious wakeup.
    made_.wait(lock, [this] { return desktop_.has_value(); });
    // The reference stays valid for callers because desktop_ is never changed once set.
    return *desktop_;
}

bool DesktopChoice::Made() const {
    std::lock_guard lock(mutex_);
    return desktop_.has_value();
}

DetectorContext& DetectorContext::Default() {
    static LinuxServices services;
    // Connecting to the accessibility bus may take the bus starting it, or its timeout:
    // the desktop is chosen on a thread of its own, so the daemon answers meanwhile.
    static DesktopChoice choice;
    // The thread starts on the first Default call. Being declared after services and choice, it is
    // destroyed first, so it is joined before the objects it writes to are destroyed.
    static JoinedThread chooser([] { choice.Set(services.Choose()); });
    static DetectorContext context(
        DetectorPlatform{
            .processes = &services.processes,
            .sleeper = &services.sleeper,
            .scheduler = &platform::ThreadPool::Default(),
            .input = services.input.get(),
            .searches = &services.searches,
        },
        choice);
    return context;
}

DetectorContext::DetectorContext(DetectorPlatform platform, DesktopChoice& pending)
    : platform_(platform), pending_(&pending) {
    // The forwarders stand in for the desktop. identities stays null because Identities reads the
    // choice through pending_ instead.
    platform_.automation = &pending.Automation();
    platform_.windows = &pending.Windows();
    platform_.identities = nullptr;
}

bool DetectorContext::RunSearch(std::function<void()> loop) const {
    // With no executor the loop runs to completion on the calling thread and always reports
    // success.
    if (!platform_.searches) {
        loop();
        return true;
    }
    return platform_.searches->Post(std::move(loop));
}

void DetectorContext::DemandProcessWatch(bool demand) {
    std::lock_guard lock(processWatchMutex_);
    const bool before = processWatchDemand_ > 0;
    processWatchDemand_ += demand ? 1 : -1;
    const bool after = processWatchDemand_ > 0;
    // For example, demand 0→1 starts the watch, 1→2 and 2→1 do nothing, and 1→0 stops it. With no
    // watch attached, only the count changes, and AttachProcessWatch starts the watch later if
    // demand is then above zero.
    if (processWatch_ && before != after) {
        after ? processWatch_->Start() : processWatch_->Stop();
    }
}

void DetectorContext::AttachProcessWatch(platform::ProcessWatch* watch) {
    std::lock_guard lock(processWatchMutex_);
    // Replacing a different watch, or detaching with null, stops the old one so it does not keep
    // polling unattached.
    if (processWatch_ && processWatch_ != watch) {
        processWatch_->Stop();
    }
    processWatch_ = watch;
    if (processWatch_ && processWatchDemand_ > 0) {
        processWatch_->Start();
    }
}

bool DetectorContext::SkypeIsRunning() const {
    const bool running = skypeRunning.load();
    platform::DebugOutput(running ? "1" : "0");
    platform::DebugOutput(running ? "Skype is running" : "Skype is not running");
    return running;
}

bool DetectorContext::GoogleMeetIsRunning() const {
    const bool running = meetRunning.load();
    platform::DebugOutput(running ? "true" : "false");
    platform::DebugOutput(running ? "GMeet is running" : "GMeet is not running");
    return running;
}

// Reaching the registry through Default constructs the whole default context on first use,
// including the chooser thread.
ObserverRegistry<StatusObserver>& StatusObserver::Registry() {
    return DetectorContext::Default().statusObservers;
}

void StatusObserver::Unregister(StatusObserver* observer) {
    DetectorContext::Default().statusObservers.Remove(observer);
}

}  // namespace mossfeather
