/*
 * Runs the notification-area icon. The constructor fills in default services and may start a
 * periodic update check. StartIconThread launches Run on its own thread, and Run creates the tray
 * window, shows the icon and pumps messages until Stop posts a quit. state_, guarded by mutex_,
 * goes from 0 to 1 when the thread starts, from 1 to 2 once the icon is added, and back to 0 on
 * stop or exit, so Run rechecks it after each slow host call. Each opened context menu is rebuilt
 * from the core's keyboards and kept in menu_, where OnMenuClosed looks up the chosen item's data.
 */
#include "daemon/service/NotificationIcon.h"

#include <exception>
#include <shared_mutex>

#include "daemon/core/MossfeatherWindows.h"
#include "daemon/meeting/DetectorContext.h"
#include "platform/Debug.h"
#include "platform/ProcessRunner.h"
#include "platform/Settings.h"
#include "platform/ThreadPool.h"

namespace mossfeather {

namespace {

// Guards the services stored by ConfigureInstance while Instance's first call copies them.
std::mutex instanceServicesMutex;

// A function-local static, so the services exist before any ConfigureInstance call whatever the
// order of static initialisation.
NotificationIcon::Services& InstanceServices() {
    static NotificationIcon::Services services;
    return services;
}

// Built on first use when no launcher is configured; the runner is constructed first and so is
// destroyed after the launcher that was given it.
platform::Launcher& DefaultLauncher() {
    static platform::SpawnProcessRunner runner;
    static platform::XdgLauncher launcher(runner, platform::ThreadPool::Default());
    return launcher;
}

}  // namespace

NotificationIcon::NotificationIcon(platform::TrayHost& host, Services services)
    : host_(host), services_(std::move(services)) {
    // The record keeps the fixed id, callback message, tooltip and version; its window and icon
    // are filled in by Run once the tray window exists.
    record_.id = kIconId;
    record_.flags = platform::kTrayMessage | platform::kTrayIcon | platform::kTrayTip;
    record_.callbackMessage = kCallbackMessage;
    record_.tooltip = kTooltip;
    record_.version = kIconVersion;
    // Each empty service is replaced by its default here, so later code calls core, launcher,
    // downloadsPage and uiCommand without checking them.
    if (!services_.core) {
        services_.core = []() -> MossfeatherWindows& { return MossfeatherWindows::Instance(); };
    }
    if (!services_.launcher) {
        services_.launcher = &DefaultLauncher();
    }
    if (services_.downloadsPage.empty()) {
        services_.downloadsPage = settings::DownloadsPageUrl();
    }
    if (services_.uiCommand.empty()) {
        services_.uiCommand = settings::UiApplicationCommand();
    }
    // updateThread_ is declared after updateChecker_, so it is destroyed first and the raw checker
    // pointer its lambda keeps stays valid while the thread can run.
    if (services_.checkForUpdates) {
        updateChecker_ = std::make_unique<UpdateChecker>(UpdateAvailable, services_.showToast,
                                                         services_.updateCheck);
        // Once at start and then every interval, on the update thread: the daemon's start
        // does not wait for the site, and the update toast shows once.
        updateThread_ = std::make_unique<PeriodicThread>(
            [checker = updateChecker_.get()] { checker->CheckForUpdate(); },
            services_.updateInterval, std::make_unique<SteadyWait>(), services_.updateFirstDelay);
    }
}

// Shutdown joins the icon thread before the sink registration is removed and the last layer image
// is destroyed under the mutex.
NotificationIcon::~NotificationIcon() {
    Shutdown();
    ClearLayerIconSink(this);
    std::lock_guard lock(mutex_);
    if (layerIcon_ != 0) {
        host_.DestroyIconImage(layerIcon_);
    }
}

// Replaces the stored services wholesale; a call after Instance has built the icon changes
// nothing, since the static is already constructed.
void NotificationIcon::ConfigureInstance(Services services) {
    std::lock_guard lock(instanceServicesMutex);
    InstanceServices() = std::move(services);
}

// Function-local statics make the icon and its copy of the services be built once, even under
// concurrent first calls; the second static makes SetLayerIconSink run exactly once, after the
// icon exists.
NotificationIcon& NotificationIcon::Instance() {
    static NotificationIcon icon(platform::DefaultTrayHost(), [] {
        std::lock_guard lock(instanceServicesMutex);
        return InstanceServices();
    }());
    [[maybe_unused]] static const bool installed = (SetLayerIconSink(&icon), true);
    return icon;
}

// Pairs of layer types share one icon; type 1 and anything outside 0 and 2 to 9 fall back to
// kFirstIconResource. The update variant sits 8 resources higher: type 4 with an update gives 103
// + 8 = 111, and type 1 gives 101 + 8 = 109.
int NotificationIcon::IconForLayerType(int layerType, bool updateAvailable) {
    int icon = kFirstIconResource;  // Custom on the other system, no keyboard, unknown
    switch (layerType) {
        case 0:
            icon = 106;
            break;
        case 2:
        case 3:
            icon = 102;
            break;
        case 4:
        case 5:
            icon = 103;
            break;
        case 6:
        case 7:
            icon = 104;
            break;
        case 8:
        case 9:
            icon = 105;
            break;
        default:
            break;
    }
    return updateAvailable ? icon + 8 : icon;
}

// Even types carry the Windows label and odd ones the macOS label in BuildMenu, which is why each
// name appears twice; 9 gives "Google Meet", while -1 or 10 fall outside the table and come back
// as "-1" or "10".
std::string NotificationIcon::LayerTypeName(int32_t layerType) {
    static const char* const kNames[] = {"Custom", "Custom", "Zoom",  "Zoom",        "Teams",
                                         "Teams",  "Skype",  "Skype", "Google Meet", "Google Meet"};
    if (layerType < 0 || layerType >= static_cast<int32_t>(std::size(kNames))) {
        return std::to_string(layerType);  // a type the keyboard sent that has no name
    }
    return kNames[layerType];
}

platform::TrayMenu NotificationIcon::BuildMenu(const MenuState& state) {
    using Item = platform::TrayMenuItem;
    platform::TrayMenu menu;
    // Ids run across all keyboards and are taken only by listed items: types {0, 1, 2} with
    // current 0 give ids 5 and 6 (type 1 is skipped without using an id), and a second keyboard
    // continues at 7.
    uint32_t nextId = kFirstLayerCommand;
    for (const MenuKeyboard& keyboard : state.keyboards) {
        Item submenu{.kind = Item::Kind::Submenu, .text = keyboard.name};
        for (const int32_t type : keyboard.layerTypes) {
            const bool current = keyboard.currentType == type;
            // The other system's variant is listed only while it is the current one.
            if (type % 2 != 0 && !current) {
                continue;
            }
            submenu.items.push_back(Item{
                .kind = Item::Kind::Command,
                .id = nextId++,
                .text = LayerTypeName(type) + (type % 2 == 0 ? " (Windows)" : " (macOS)"),
                .radioCheck = true,
                .checked = current,
                .disabled = state.autoSwitchEnabled && state.meetingAppRunning,
                .dataKey = keyboard.deviceId,
                .dataValue = type,
            });
        }
        menu.items.push_back(std::move(submenu));
    }
    // The update, auto-switch and quit items use fixed ids below kFirstLayerCommand, so they never
    // collide with layer items.
    if (state.updateAvailable) {
        menu.items.push_back(Item{.kind = Item::Kind::Command,
                                  .id = kUpdateCommand,
                                  .text = state.updateTitleText + "!"});
    }
    menu.items.push_back(Item{.kind = Item::Kind::Command,
                              .id = kAutoSwitchCommand,
                              .text = state.autoSwitchText,
                              .checked = state.autoSwitchEnabled,
                              .disabled = state.meetingAppRunning});
    menu.items.push_back(Item{.kind = Item::Kind::Separator});
    menu.items.push_back(
        Item{.kind = Item::Kind::Command, .id = kQuitCommand, .text = state.quitText});
    return menu;
}

// The image is chosen with the current UpdateAvailable value, so a call after the flag changes
// also switches to the update variant.
void NotificationIcon::SetLayerIcon(int layerType) {
    std::lock_guard lock(mutex_);
    const platform::IconImage image =
        host_.LoadIconImage(IconForLayerType(layerType, UpdateAvailable.load()));
    platform::TrayIconRecord change;
    change.window = window_;
    change.id = kIconId;
    change.flags = platform::kTrayIcon;
    change.icon = image;
    // Refused until the icon thread has shown the icon; failures are not reported.
    host_.Notify(platform::TrayRequest::Modify, change);
    // The previous image is destroyed only after Modify has pointed the icon at the new one.
    if (layerIcon_ != 0) {
        host_.DestroyIconImage(layerIcon_);
    }
    layerIcon_ = image;
}

// A second call while the thread runs, or one after a stop whose thread has not yet been joined,
// returns without starting another thread.
void NotificationIcon::StartIconThread() {
    std::lock_guard lock(mutex_);
    if (state_ != 0 || thread_.joinable()) {
        return;
    }
    state_ = 1;
    thread_ = std::thread([this] { Run(); });
}

// PostQuit is sent only in state 2, when the message loop runs; in state 1 setting state_ to 0 is
// enough, since Run checks it after each host call.
void NotificationIcon::Stop() {
    std::lock_guard lock(mutex_);
    if (state_ == 2) {
        host_.PostQuit(window_);
    }
    state_ = 0;
}

// Update work stops first so no check runs during teardown. The thread is moved out under the
// mutex but joined outside it, because Run takes the mutex while finishing; a call on the icon
// thread itself skips the join, which would otherwise throw std::system_error.
void NotificationIcon::Shutdown() {
    if (updateChecker_) {
        updateChecker_->Cancel();
    }
    if (updateThread_) {
        updateThread_->Stop();
    }
    Stop();
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
            thread = std::move(thread_);
        }
    }
    if (thread.joinable()) {
        thread.join();
    }
}

// Every path out of Run destroys the window and leaves state_ at 0.
void NotificationIcon::Run() {
    const platform::TrayWindow window = host_.CreateTrayWindow(*this);
    if (window == 0) {
        platform::Notice(platform::NoticeLevel::Warning,
                         "tray: no window for the notification icon");
        Stop();
        return;
    }
    // The host's add and delete may wait on the desktop's bus: they run with the mutex
    // released, and the state says afterwards whether a stop came meanwhile.
    platform::TrayIconRecord record;
    {
        std::lock_guard lock(mutex_);
        // state_ is still 1 only if no Stop came while the window was being created.
        if (state_ == 1) {
            window_ = window;
            record_.window = window;
            record_.icon = host_.LoadIconImage(kFirstIconResource);
            // A failed load is reported, but the icon is still added with a zero image.
            if (record_.icon == 0) {
                Report("IOException",
                       "Failed to load notification icon with " +
                           std::to_string(static_cast<int32_t>(platform::TrayLastError())));
            }
            record = record_;
        }
    }
    if (record.window == 0) {  // stopped before the icon was shown
        host_.DestroyTrayWindow(window);
        return;
    }
    // Cleared first so the error reported below belongs to the Add request.
    platform::SetTrayLastError(0);
    const bool shown = host_.Notify(platform::TrayRequest::Add, record);
    bool added = false;
    {
        std::lock_guard lock(mutex_);
        // If Add failed, or a stop came while it ran, added stays false and the thread goes
        // straight to cleanup.
        if (!shown) {
            Report("InvalidOperationException",
                   "Showing notification icon with Shell_NotifyIcon failed with " +
                       std::to_string(platform::TrayLastError()));
        } else if (state_ == 1) {
            // SetVersion and the move to state 2 happen under the same lock, so a Stop either sees
            // state 2 and posts a quit or has already set state_ to 0 and kept the loop from
            // running.
            host_.Notify(platform::TrayRequest::SetVersion, record_);
            state_ = 2;
            added = true;
        }
    }
    if (added) {
        // Returns when the quit posted by Stop arrives.
        host_.RunMessageLoop(window);
    }
    {
        // Fields are cleared before the host Delete, so a SetLayerIcon call from here on sends its
        // Modify with no window.
        std::lock_guard lock(mutex_);
        record_.window = 0;
        record_.icon = 0;
        window_ = 0;
        state_ = 0;
        menu_.reset();
    }
    // No layer change reaches the window any more.
    host_.Notify(platform::TrayRequest::Delete, record);
    if (record.icon != 0) {
        host_.DestroyIconImage(record.icon);
    }
    // Only a state reset here: state_ is already 0, so no quit is posted.
    Stop();
    host_.DestroyTrayWindow(window);
}

// Keyboards are copied into plain MenuKeyboard values under the shared lock, so BuildMenu works
// without touching live keyboards.
std::optional<platform::TrayMenu> NotificationIcon::BuildCoreMenu(bool quiet) {
    MossfeatherWindows& core = services_.core();
    MenuState state;
    {
        // No keyboard is destroyed while its names and layers are read.
        std::shared_lock lock(core.observerLock);
        for (Keyboard* keyboard : core.GetKeyboards()) {
            MenuKeyboard entry{.name = keyboard->Name(), .deviceId = keyboard->DeviceId()};
            for (const auto& layer : keyboard->Layers()) {
                entry.layerTypes.push_back(layer->type);
            }
            const uint8_t current = keyboard->CurrentLayer();
            // An index past the layer list leaves currentType empty, so no layer item in that
            // submenu is checked.
            if (current < entry.layerTypes.size()) {
                entry.currentType = entry.layerTypes[current];
            }
            state.keyboards.push_back(std::move(entry));
        }
    }
    DetectorContext& detectors =
        services_.detectors ? *services_.detectors : DetectorContext::Default();
    // Quiet mode reads the detectors' stored flags; otherwise each detector is asked again.
    if (quiet) {
        state.meetingAppRunning = detectors.zoomRunning || detectors.meetRunning ||
                                  detectors.skypeRunning || detectors.teamsRunning;
    } else {
        // Each is asked, in this order, whatever the others answer.
        const bool zoom = detectors.ZoomIsRunning();
        const bool meet = detectors.GoogleMeetIsRunning();
        const bool skype = detectors.SkypeIsRunning();
        const bool teams = detectors.TeamsIsRunning();
        state.meetingAppRunning = zoom || meet || skype || teams;
    }
    state.autoSwitchEnabled = AutoSwitchEnabled.load();
    state.updateAvailable = UpdateAvailable.load();
    // Without a resourceString service the menu shows the keys themselves, such as "QuitApp".
    const auto text = [this](const std::string& key) {
        return services_.resourceString ? services_.resourceString(key) : key;
    };
    state.updateTitleText = text("UpdateAvailableTitle");
    state.autoSwitchText = text("AutoSwitch");
    state.quitText = text("QuitApp");
    return BuildMenu(state);
}

std::optional<platform::TrayMenu> NotificationIcon::OnContextMenu() {
    return Menu(false);
}

std::optional<platform::TrayMenu> NotificationIcon::CurrentMenu() {
    return Menu(true);
}

// A failed build is logged and returns no menu, while menu_ keeps the previous menu, so command
// lookups go on using it.
std::optional<platform::TrayMenu> NotificationIcon::Menu(bool quiet) {
    std::optional<platform::TrayMenu> menu;
    try {
        menu = BuildCoreMenu(quiet);
    } catch (const std::exception& error) {
        platform::DebugPrintf("tray: menu not built: %s\n", error.what());
    }
    std::lock_guard lock(mutex_);
    if (menu) {
        menu_ = menu;
    }
    return menu;
}

void NotificationIcon::OnMenuClosed(uint32_t commandId, uint32_t error) {
    // Command 0 means the menu closed without a choice; a nonzero error then means it could not be
    // shown.
    if (commandId == 0) {
        if (error != 0) {
            Report("InvalidOperationException",
                   "Showing icon context menu failed with " + std::to_string(error));
        }
        return;
    }
    platform::TrayMenuItem item;
    {
        // The item is copied out under the lock, because a later menu build may replace menu_
        // while the command runs; an id not in the stored menu is ignored.
        std::lock_guard lock(mutex_);
        const platform::TrayMenuItem* found = menu_ ? menu_->FindCommand(commandId) : nullptr;
        if (!found) {
            return;
        }
        item = *found;
    }
    try {
        // Any id other than the three fixed ones is a layer item, whose data holds the device id
        // and the layer type.
        switch (commandId) {
            case kQuitCommand:
                if (services_.quit) {
                    services_.quit();
                }
                break;
            case kAutoSwitchCommand:
                AutoSwitchEnabled = !AutoSwitchEnabled.load();
                break;
            case kUpdateCommand:
                services_.launcher->OpenPath(services_.downloadsPage);
                break;
            default:
                SwitchLayer(item.dataKey, static_cast<int32_t>(item.dataValue));
                break;
        }
    } catch (const std::exception& failure) {
        platform::DebugPrintf("tray: menu command %u failed: %s\n", commandId, failure.what());
    }
}

// Maps the layer type back to the first layer index with that type; the index stays at or below
// 255 because the keyboard's SwitchLayer takes a byte.
void NotificationIcon::SwitchLayer(const std::string& deviceId, int32_t layerType) {
    MossfeatherWindows& core = services_.core();
    {
        // Held until the switch has been asked for, so the keyboard stays.
        std::shared_lock lock(core.observerLock);
        Keyboard* keyboard = nullptr;
        for (Keyboard* candidate : core.GetKeyboards()) {
            if (candidate->DeviceId() == deviceId) {
                keyboard = candidate;
                break;
            }
        }
        if (!keyboard) {
            return;  // it has gone since the menu was built
        }
        const auto& layers = keyboard->Layers();
        for (size_t index = 0; index < layers.size() && index <= 0xFF; ++index) {
            if (layers[index]->type == layerType) {
                keyboard->SwitchLayer(static_cast<uint8_t>(index));
                break;
            }
        }
    }
    // Runs after the observer lock is released, whenever the keyboard was found, whether or not a
    // layer matched.
    SetLayerIcon(layerType);
}

void NotificationIcon::OnSelect() {
    try {
        // The configured command is passed as a one-entry list; a failure is logged as an error
        // and not thrown back to the tray host.
        services_.launcher->StartProgram({services_.uiCommand});
    } catch (const std::exception& error) {
        platform::NoticePrintf(platform::NoticeLevel::Error, "tray: UI application not started: %s",
                               error.what());
    }
}

void NotificationIcon::Report(const std::string& type, const std::string& message) {
    // Without a reporter the failure goes only to debug output.
    if (services_.reportException) {
        services_.reportException(type, message);
    } else {
        platform::DebugPrintf("%s: %s\n", type.c_str(), message.c_str());
    }
}

int NotificationIcon::State() const {
    // These accessors copy under the mutex, so the caller gets a value not torn by the icon
    // thread.
    std::lock_guard lock(mutex_);
    return state_;
}

platform::TrayIconRecord NotificationIcon::Record() const {
    std::lock_guard lock(mutex_);
    return record_;
}

platform::IconImage NotificationIcon::LayerIconImage() const {
    std::lock_guard lock(mutex_);
    return layerIcon_;
}

}  // namespace mossfeather
