#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/App.h"
#include "app/ReactHost.h"
#include "appservice/AppServiceConnection.h"

namespace mossfeather {

// Native module "MossfeatherJs": the device API. Its methods send requests to the bridge
// over the application's AppService connection and settle their promises from the
// replies; the bridge's notifications become its events.
class MossfeatherJs : public std::enable_shared_from_this<MossfeatherJs> {
public:
    explicit MossfeatherJs(App& app) : app_(app) {}
    // Revokes its subscriptions (waiting for a delivery to them in progress).
    ~MossfeatherJs();
    MossfeatherJs(const MossfeatherJs&) = delete;
    MossfeatherJs& operator=(const MossfeatherJs&) = delete;

    static ModuleProvider Provider(App& app);

    // A copy of the application's connection; empty after rejecting promise with
    // "Service connection isn't running yet", or with kBridgeNotStarted and the reason once
    // the bridge has ended without connecting.
    static std::optional<App::Connection> GetServiceConnection(App& app,
                                                               const ReactPromise& promise);

    void Initialize();
    void OnServiceConnected(App& sender);
    void OnRequestReceived(platform::AppServiceConnection& sender,
                           platform::AppServiceRequestReceivedEventArgs& args);

    // start true: a user asks for the daemon, which starts it when it waits for a user's
    // action (it was stopped, or keeps failing).
    void Keyboards(const JSValue& start, ReactPromise promise);
    void SendDebugCommand(const JSValue& keyboardId, ReactPromise promise);
    void SimulateKeyPress(const JSValue& keyboardId, const JSValue& executablePath,
                          const JSValue& layer, const JSValue& x, const JSValue& y,
                          ReactPromise promise);
    void IsLaunchAtStartUpEnabled(ReactPromise promise);
    void SetIsLaunchAtStartUpEnabled(const JSValue& enabled, ReactPromise promise);
    void SetLedActiveColor(const JSValueArray& args, ReactPromise promise);
    void SetLed(const JSValueArray& args, ReactPromise promise);
    void IsFlashing(ReactPromise promise);
    void ResetFirmwareState(ReactPromise promise);
    void RecoverDeviceState(ReactPromise promise);
    void FlashingState(ReactPromise promise);
    void UpdateDevice(const JSValue& keyboardId, const JSValue& config, ReactPromise promise);
    void ResetFirmware(const JSValue& keyboardId, const JSValue& model, ReactPromise promise);
    void RecoverDevice(const JSValue& model, ReactPromise promise);
    void FirmwareVersion(const JSValue& keyboardId, ReactPromise promise);
    void ResetToBootloader(const JSValue& keyboardId, ReactPromise promise);
    void SelectFile(ReactPromise promise);
    void SetCancelUpdate(const JSValue& cancel, ReactPromise promise);

    static constexpr const char* kTaskId = "DaemonLauncher";
    static constexpr const char* kBridgeNotStarted = "The bridge could not start: ";
    // What a call whose request the bridge leaves unanswered past its deadline rejects with
    // (after the method's error prefix).
    static constexpr const char* kBridgeTimedOut = "The bridge did not answer in time.";

    using Settle =
        std::function<void(const platform::AppServiceResponse& response, const ReactPromise&)>;

private:
    // Quick requests, or ones that wait on the user or a firmware flow.
    enum class Wait { Quick, Long };
    // Sends request and settles promise from the response; an error while sending or
    // waiting, or no answer within the application's deadline, rejects with errorPrefix
    // followed by the error's message.
    void Send(const ReactPromise& promise, const platform::ValueSet& request,
              std::string errorPrefix, Settle settle, Wait wait = Wait::Quick);
    // The three flashing-state requests: "result" as a UInt32, status tested.
    void SendStateQuery(const std::string& method, ReactPromise promise);
    // Subscribes to connection's notifications unless already subscribed, then emits
    // "keyboardsUpdated".
    void Hook(const App::Connection& connection);

    App& app_;
    EventEmitterFn keyboardsUpdated_;
    EventEmitterFn keyboardVersionNewer_;
    EventEmitterFn isFlashingUpdated_;
    EventEmitterFn resetFirmwareStateUpdated_;
    EventEmitterFn recoverDeviceStateUpdated_;
    EventEmitterFn flashingStateUpdated_;

    std::mutex mutex_;  // guards the subscriptions below
    bool destroyed_ = false;
    std::optional<App::EventToken> serviceConnectedToken_;
    struct Hooked {
        std::weak_ptr<platform::AppServiceConnection> connection;
        const platform::AppServiceConnection* identity;
        platform::AppServiceEventToken token;
    };
    std::vector<Hooked> hooked_;
};

}  // namespace mossfeather
