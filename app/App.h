#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/GuardedList.h"
#include "app/KeyDown.h"
#include "appservice/AppServiceConnection.h"
#include "platform/Executor.h"
#include "platform/StartupTask.h"

namespace mossfeather {

class MainPage;
class IReactPackageBuilder;

// The application object: holds the bridge's AppService connection for the native modules,
// the key listeners, and the page; starts the bridge on a launch that finds none running.
class App {
public:
    using Connection = std::shared_ptr<platform::AppServiceConnection>;
    using ServiceConnectedHandler = std::function<void(App& sender)>;
    using EventToken = GuardedList<ServiceConnectedHandler>::Token;

    struct Options {
        // Starts the bridge program without waiting for it; ended is called (on any thread,
        // possibly after the App is gone) once that process has ended or failed to start,
        // with how it ended in words ("exit code 1", the start's error).
        std::function<void(std::function<void(const std::string& how)> ended)> startBridge;
        // Shows the page: the window's activation, on every launch.
        std::function<void()> showWindow;
        // Ends the application (Application.Exit); must not block.
        std::function<void()> exit;
        // The package's startup tasks ("DaemonLauncher").
        platform::StartupTasks* startupTasks = nullptr;
        // Where the deadlines of requests to the bridge run; the process's pool when null.
        platform::Scheduler* scheduler = nullptr;
        // How long a module call waits for the bridge's answer: a quick request, and one
        // that waits on the user or a firmware flow (file choice, flash, reset, recovery).
        std::chrono::milliseconds bridgeCallDeadline{std::chrono::seconds(30)};
        std::chrono::milliseconds longBridgeCallDeadline{std::chrono::minutes(30)};
    };

    explicit App(Options options);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The one application object of the process while it lives (Application.Current).
    static App* Current();

    // A launch (the program started, or started again while it runs) and any other
    // activation. The first that finds the window empty shows MainPage. Each starts the
    // bridge unless one is running or a connection is open: a bridge that has ended is
    // replaced on the next launch, and two never run at once.
    void OnLaunched(const std::string& arguments);
    void OnActivated();
    // The bridge's connection has been accepted.
    void OnBackgroundActivated(Connection connection);
    // Every message of the bridge: "exit" ends the application. Sends no response.
    void OnRequestReceived(platform::AppServiceConnection& sender,
                           platform::AppServiceRequestReceivedEventArgs& args);

    // Raised after a connection has been accepted, outside the connection lock.
    EventToken ServiceConnected(ServiceConnectedHandler handler);
    void ServiceConnected(EventToken token);

    // The page, once navigated; null before.
    MainPage* Page() const;
    // The package providers, the autolinked ones by name, then the application's own.
    const std::vector<std::string>& PackageProviderNames() const { return packageProviders_; }
    void CreatePackages(IReactPackageBuilder& builder);
    platform::StartupTasks* StartupTasks() const { return options_.startupTasks; }
    // Why the last bridge started ended before it connected; empty while one runs or has
    // connected.
    std::string BridgeFailure() const;
    platform::Scheduler& CallScheduler() const;
    std::chrono::milliseconds BridgeCallDeadline(bool longCall) const {
        return longCall ? options_.longBridgeCallDeadline : options_.bridgeCallDeadline;
    }

    const std::string JavaScriptBundleFile = "index.windows";
    const bool UseWebDebugger = false;
    const bool UseFastRefresh = false;
    const bool UseDeveloperSupport = false;

    std::mutex ConnectionMutex;
    KeyListenerList KeyListeners;
    std::optional<Connection> ServiceConnection;
    platform::AppServiceEventToken RequestReceivedToken = 0;

private:
    void Activate(std::optional<std::string> navigationParameter);
    void StartBridgeUnlessRunning();

    Options options_;
    std::vector<std::string> packageProviders_;
    GuardedList<ServiceConnectedHandler> serviceConnected_;
    mutable std::mutex windowMutex_;
    std::unique_ptr<MainPage> page_;  // the window's content
    // The bridge this application started last: shared with the process's end callback,
    // which may come after the App is gone.
    struct BridgeStatus {
        std::atomic<bool> running{false};
        std::mutex mutex;
        bool connected = false;  // a connection arrived since it was started
        std::string failure;     // how it ended without connecting
    };
    std::shared_ptr<BridgeStatus> bridge_ = std::make_shared<BridgeStatus>();
};

// The page of the window; key presses of the browser page arrive here.
class MainPage {
public:
    explicit MainPage(App& app) : app_(app) {}
    void OnLoaded() {}
    // The page's keydown: its keyCode (a Windows virtual key) as a HID usage to every
    // key listener.
    void OnKeyDown(std::int64_t virtualKey);

private:
    App& app_;
};

}  // namespace mossfeather
