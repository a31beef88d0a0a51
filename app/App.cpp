#include "app/App.h"

#include <atomic>

#include "app/ReactPackageProvider.h"
#include "app/VirtualKeyToHid.h"
#include "platform/Debug.h"
#include "platform/ThreadPool.h"

namespace mossfeather {

namespace {

std::atomic<App*> current{nullptr};

// The React Native packages a full build of the user interface would load by class name.
// Nothing here can activate them; they are kept as the record of what the bundle expects.
const char* const kAutolinkedProviders[] = {
    "ReactNativeAsyncStorage.ReactPackageProvider", "CheckboxWindows.ReactPackageProvider",
    "ReactNativePicker.ReactPackageProvider",       "RNCConfig.ReactPackageProvider",
    "ReactNativeXaml.ReactPackageProvider",
};

}  // namespace

App::App(Options options) : options_(std::move(options)) {
    for (const char* name : kAutolinkedProviders) {
        packageProviders_.emplace_back(name);
    }
    packageProviders_.emplace_back("mossfeather.ReactPackageProvider");
    current.store(this);
}

App::~App() {
    App* self = this;
    current.compare_exchange_strong(self, nullptr);
    // The subscription goes with the application; the connection itself is not closed
    // here: whoever holds it last closes it.
    std::lock_guard lock(ConnectionMutex);
    if (ServiceConnection && RequestReceivedToken != 0) {
        (*ServiceConnection)->RequestReceived(RequestReceivedToken);
    }
}

App* App::Current() {
    return current.load();
}

void App::CreatePackages(IReactPackageBuilder& builder) {
    ReactPackageProvider(*this).CreatePackage(builder);
}

void App::OnLaunched(const std::string& arguments) {
    Activate(arguments);
}

void App::OnActivated() {
    Activate(std::nullopt);
}

void App::Activate(std::optional<std::string> navigationParameter) {
    {
        std::lock_guard lock(windowMutex_);
        if (!page_) {
            // The page does not read the navigation parameter.
            (void)navigationParameter;
            page_ = std::make_unique<MainPage>(*this);
            page_->OnLoaded();
        }
    }
    if (options_.showWindow) {
        options_.showWindow();
    }
    StartBridgeUnlessRunning();
}

void App::StartBridgeUnlessRunning() {
    if (!options_.startBridge) {
        return;
    }
    {
        std::lock_guard lock(ConnectionMutex);
        // An open connection is served by a bridge (ours, or one started by other means).
        if (ServiceConnection && (*ServiceConnection)->IsOpen()) {
            return;
        }
        bool expected = false;
        if (!bridge_->running.compare_exchange_strong(expected, true)) {
            return;  // still starting, or ending after its connection closed
        }
    }
    {
        std::lock_guard lock(bridge_->mutex);
        bridge_->connected = false;
        bridge_->failure.clear();
    }
    // Its outcome is not awaited: a bridge that connects arrives in OnBackgroundActivated.
    try {
        options_.startBridge([bridge = bridge_](const std::string& how) {
            {
                std::lock_guard lock(bridge->mutex);
                if (!bridge->connected) {
                    bridge->failure = how.empty() ? "it ended" : how;
                }
            }
            bridge->running.store(false);
        });
    } catch (const std::exception& error) {
        {
            std::lock_guard lock(bridge_->mutex);
            bridge_->failure = error.what();
        }
        bridge_->running.store(false);
        throw;
    }
}

std::string App::BridgeFailure() const {
    std::lock_guard lock(bridge_->mutex);
    return bridge_->failure;
}

platform::Scheduler& App::CallScheduler() const {
    return options_.scheduler ? *options_.scheduler : platform::ThreadPool::Default();
}

MainPage* App::Page() const {
    std::lock_guard lock(windowMutex_);
    return page_.get();
}

void App::OnBackgroundActivated(Connection connection) {
    {
        std::lock_guard lock(bridge_->mutex);
        bridge_->connected = true;
        bridge_->failure.clear();
    }
    {
        std::lock_guard lock(ConnectionMutex);
        // The held connection stops delivering to this application but is not closed.
        if (ServiceConnection && RequestReceivedToken != 0) {
            (*ServiceConnection)->RequestReceived(RequestReceivedToken);
            RequestReceivedToken = 0;
        }
        ServiceConnection = connection;
        platform::AppServiceConnection* raw = connection.get();
        RequestReceivedToken = connection->RequestReceived(
            [this, raw](platform::AppServiceRequestReceivedEventArgs& args) {
                OnRequestReceived(*raw, args);
            });
    }
    serviceConnected_.ForEach([this](const ServiceConnectedHandler& handler) {
        try {
            handler(*this);
        } catch (const std::exception& error) {
            platform::DebugPrintf("ServiceConnected handler failed: %s\n", error.what());
        }
    });
}

void App::OnRequestReceived(platform::AppServiceConnection&,
                            platform::AppServiceRequestReceivedEventArgs& args) {
    const platform::Value* type = args.Request().Message().Lookup(u"type");
    const std::u16string* text = type ? type->TryString() : nullptr;
    if (text && *text == u"exit" && options_.exit) {
        options_.exit();
    }
}

App::EventToken App::ServiceConnected(ServiceConnectedHandler handler) {
    return serviceConnected_.Add(std::move(handler));
}

void App::ServiceConnected(EventToken token) {
    serviceConnected_.Remove(token);
}

void MainPage::OnKeyDown(std::int64_t virtualKey) {
    app_.KeyListeners.Deliver(HidUsageForVirtualKey(virtualKey));
}

}  // namespace mossfeather
