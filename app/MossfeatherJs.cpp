#include "app/MossfeatherJs.h"

#include <exception>

#include "api/Utf.h"
#include "app/KeyboardDecoder.h"
#include "appservice/BridgeMessages.h"
#include "platform/Debug.h"

namespace mossfeather {

using platform::AppServiceResponse;
using platform::AppServiceResponseStatus;
using platform::PropertyValue;
using platform::Value;
using platform::ValueSet;

namespace {

std::u16string Utf16(const JSValue& value) {
    return MossfeatherDaemon::Utf8ToUtf16(value.AsString());
}

// The low 32 bits of the argument's 64-bit integer.
std::int32_t Int32(const JSValue& value) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value.AsInt64()));
}

const JSValue& Arg(const JSValueArray& args, std::size_t index) {
    static const JSValue null;
    return index < args.size() ? args[index] : null;
}

// The response's message; an absent one (a failed response) reads as empty.
const ValueSet& MessageOf(const AppServiceResponse& response) {
    static const ValueSet empty;
    return response.Message ? *response.Message : empty;
}

const Value* LookUp(const AppServiceResponse& response, std::u16string_view key) {
    return MessageOf(response).Lookup(key);
}

bool ResultBoolean(const AppServiceResponse& response) {
    const Value* value = LookUp(response, u"result");
    return value ? value->TryBoolean().value_or(false) : false;
}

std::uint32_t ResultUInt32(const AppServiceResponse& response) {
    const Value* value = LookUp(response, u"result");
    return value ? value->TryUInt32().value_or(0) : 0;
}

// A read the bridge answered as failed (its daemon has gone): rejected with its reason.
bool RejectedWithReason(const AppServiceResponse& response, const ReactPromise& promise) {
    const Value* failed = response.Status == AppServiceResponseStatus::Success
                              ? LookUp(response, bridge::kFailedKey)
                              : nullptr;
    const std::u16string* reason = failed ? failed->TryString() : nullptr;
    if (reason) {
        promise.Reject(MossfeatherDaemon::Utf16ToUtf8(*reason));
    }
    return reason != nullptr;
}

// A method whose result is a value of the reply, read only when the status is Success.
MossfeatherJs::Settle StatusTested(std::string method,
                                   std::function<JSValue(const AppServiceResponse&)> read) {
    return [method = std::move(method), read = std::move(read)](const AppServiceResponse& response,
                                                                const ReactPromise& promise) {
        if (response.Status != AppServiceResponseStatus::Success) {
            promise.Reject("Failed to receive response. Request=" + method);
            return;
        }
        if (RejectedWithReason(response, promise)) {
            return;
        }
        promise.Resolve(read(response));
    };
}

void ResolveNull(const AppServiceResponse&, const ReactPromise& promise) {
    promise.Resolve(JSValue());
}

// A live keyboard call: null once answered, unless the bridge says its daemon call failed.
MossfeatherJs::Settle ResolveNullUnlessFailed(std::string failedPrefix) {
    return [failedPrefix = std::move(failedPrefix)](const AppServiceResponse& response,
                                                    const ReactPromise& promise) {
        const Value* failed = LookUp(response, bridge::kFailedKey);
        const std::u16string* reason = failed ? failed->TryString() : nullptr;
        if (reason) {
            promise.Reject(failedPrefix + MossfeatherDaemon::Utf16ToUtf8(*reason));
            return;
        }
        promise.Resolve(JSValue());
    };
}

// A firmware flow: its result, unless the bridge says why the daemon could not run it.
void ResolveBooleanResult(const AppServiceResponse& response, const ReactPromise& promise) {
    const Value* failed = LookUp(response, bridge::kFailedKey);
    if (const std::u16string* reason = failed ? failed->TryString() : nullptr) {
        promise.Reject(MossfeatherDaemon::Utf16ToUtf8(*reason));
        return;
    }
    promise.Resolve(JSValue(ResultBoolean(response)));
}

std::string ErrorMessage(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

}  // namespace

std::optional<App::Connection> MossfeatherJs::GetServiceConnection(App& app,
                                                                   const ReactPromise& promise) {
    std::optional<App::Connection> copy;
    {
        std::lock_guard lock(app.ConnectionMutex);
        copy = app.ServiceConnection;
    }
    if (!copy) {
        // A bridge that ended before it connected will not connect: say why.
        const std::string failure = app.BridgeFailure();
        promise.Reject(failure.empty() ? std::string("Service connection isn't running yet")
                                       : std::string(kBridgeNotStarted) + failure);
    }
    return copy;
}

MossfeatherJs::~MossfeatherJs() {
    std::optional<App::EventToken> serviceConnected;
    std::vector<Hooked> hooked;
    {
        std::lock_guard lock(mutex_);
        destroyed_ = true;
        serviceConnected = serviceConnectedToken_;
        hooked.swap(hooked_);
    }
    if (serviceConnected) {
        app_.ServiceConnected(*serviceConnected);
    }
    for (const Hooked& entry : hooked) {
        if (const auto connection = entry.connection.lock()) {
            connection->RequestReceived(entry.token);
        }
    }
}

void MossfeatherJs::Initialize() {
    const auto token = app_.ServiceConnected([this](App& sender) { OnServiceConnected(sender); });
    {
        std::lock_guard lock(mutex_);
        serviceConnectedToken_ = token;
    }
    std::optional<App::Connection> connection;
    {
        std::lock_guard lock(app_.ConnectionMutex);
        connection = app_.ServiceConnection;
    }
    if (connection) {
        Hook(*connection);
    }
}

void MossfeatherJs::OnServiceConnected(App& sender) {
    std::optional<App::Connection> connection;
    {
        std::lock_guard lock(sender.ConnectionMutex);
        connection = sender.ServiceConnection;
    }
    if (connection) {
        Hook(*connection);
    }
}

void MossfeatherJs::Hook(const App::Connection& connection) {
    {
        std::lock_guard lock(mutex_);
        if (destroyed_) {
            return;
        }
        // Initialize and ServiceConnected may both see one connection: hook it once.
        for (const Hooked& entry : hooked_) {
            if (!entry.connection.owner_before(connection) &&
                !connection.owner_before(entry.connection)) {
                return;
            }
        }
        platform::AppServiceConnection* raw = connection.get();
        const auto token = connection->RequestReceived(
            [this, raw](platform::AppServiceRequestReceivedEventArgs& args) {
                OnRequestReceived(*raw, args);
            });
        hooked_.push_back({connection, raw, token});
    }
    keyboardsUpdated_({});
}

void MossfeatherJs::OnRequestReceived(platform::AppServiceConnection&,
                                      platform::AppServiceRequestReceivedEventArgs& args) {
    const platform::AppServiceRequest request = args.Request();
    const ValueSet& message = request.Message();
    const Value* typeValue = message.Lookup(u"type");
    const std::u16string* type = typeValue ? typeValue->TryString() : nullptr;
    if (type) {
        if (*type == u"keyboardsUpdated") {
            keyboardsUpdated_({});
        } else if (*type == u"isFlashingUpdated") {
            isFlashingUpdated_({});
        } else if (*type == u"resetFirmwareStateUpdated") {
            resetFirmwareStateUpdated_({});
        } else if (*type == u"recoverDeviceStateUpdated") {
            recoverDeviceStateUpdated_({});
        } else if (*type == u"flashingStateUpdated") {
            flashingStateUpdated_({});
        } else if (*type == u"keyboardVersionNewer") {
            const Value* name = message.Lookup(u"name");
            const std::u16string* text = name ? name->TryString() : nullptr;
            keyboardVersionNewer_({JSValue(text ? MossfeatherDaemon::Utf16ToUtf8(*text) : "")});
        }
    }
    // Every notification is answered, with an empty set; a failed answer is ignored.
    request.SendResponseAsync(ValueSet{});
}

void MossfeatherJs::Send(const ReactPromise& promise, const ValueSet& request,
                         std::string errorPrefix, Settle settle, Wait wait) {
    const auto connection = GetServiceConnection(app_, promise);
    if (!connection) {
        return;
    }
    // A bridge that never answers does not hold the page's call for ever.
    platform::Scheduler& scheduler = app_.CallScheduler();
    const platform::TimerId deadline = scheduler.RunAfter(
        app_.BridgeCallDeadline(wait == Wait::Long),
        [promise, errorPrefix] { promise.Reject(errorPrefix + kBridgeTimedOut); });
    try {
        (*connection)
            ->SendMessageAsync(
                request, [promise, errorPrefix, settle = std::move(settle), &scheduler, deadline](
                             AppServiceResponse response, std::exception_ptr error) {
                    scheduler.Cancel(deadline);
                    if (error) {
                        promise.Reject(errorPrefix + ErrorMessage(error));
                        return;
                    }
                    try {
                        settle(response, promise);
                    } catch (const KeyboardDecodeError& decodeError) {
                        promise.Reject(errorPrefix + decodeError.what());
                    } catch (const std::exception& other) {
                        // Not an error of the connection or of the snapshot: the promise is
                        // left to its release ("Promise destroyed.").
                        platform::DebugPrintf("MossfeatherJs: %s\n", other.what());
                    }
                });
    } catch (const platform::AppServiceError& error) {
        scheduler.Cancel(deadline);
        promise.Reject(errorPrefix + error.what());
    }
}

void MossfeatherJs::Keyboards(const JSValue& start, ReactPromise promise) {
    ValueSet request = bridge::BridgeRequest::Method(u"keyboards");
    if (const bool* wanted = start.TryGetBoolean(); wanted && *wanted) {
        request.Insert(u"start", PropertyValue::CreateBoolean(true));
    }
    Send(promise, request, "", [](const AppServiceResponse& response, const ReactPromise& p) {
        if (response.Status != AppServiceResponseStatus::Success) {
            p.Reject("Failed to receive response. Request=keyboards");
            return;
        }
        if (RejectedWithReason(response, p)) {
            return;
        }
        const auto keyboards = KeyboardDecoder::DecodeKeyboards(MessageOf(response));
        if (!keyboards) {
            p.Reject("Bad response. Failed to deserialize keyboards");
            return;
        }
        p.Resolve(*keyboards);
    });
}

void MossfeatherJs::SendDebugCommand(const JSValue& keyboardId, ReactPromise promise) {
    // The bridge answers it with an empty reply; the promise resolves with null then.
    Send(promise, bridge::BridgeRequest::WithKeyboard(u"sendDebugCommand", Utf16(keyboardId)), "",
         ResolveNullUnlessFailed("Failed to send the debug command: "));
}

void MossfeatherJs::SimulateKeyPress(const JSValue& keyboardId, const JSValue& executablePath,
                                     const JSValue& layer, const JSValue& x, const JSValue& y,
                                     ReactPromise promise) {
    Send(promise,
         bridge::BridgeRequest::SimulateKeyPress(Utf16(keyboardId), Utf16(executablePath),
                                                 Int32(layer), Int32(x), Int32(y)),
         "Failed to send keystrokes to process",
         ResolveNullUnlessFailed("Failed to send keystrokes to process: "));
}

void MossfeatherJs::IsLaunchAtStartUpEnabled(ReactPromise promise) {
    try {
        if (!app_.StartupTasks()) {
            throw std::runtime_error("No startup tasks");
        }
        const auto state = app_.StartupTasks()->Get(kTaskId)->State();
        promise.Resolve(JSValue(state == platform::StartupTaskState::Enabled ||
                                state == platform::StartupTaskState::EnabledByPolicy));
    } catch (const std::exception& error) {
        promise.Reject(std::string("Failed to get launch at start up: ") + error.what());
    }
}

void MossfeatherJs::SetIsLaunchAtStartUpEnabled(const JSValue& enabled, ReactPromise promise) {
    const bool enable = enabled.AsBoolean();
    try {
        if (!app_.StartupTasks()) {
            throw std::runtime_error("No startup tasks");
        }
        const auto task = app_.StartupTasks()->Get(kTaskId);
        if (enable) {
            // A user or a policy may refuse; isLaunchAtStartUpEnabled tells the outcome.
            task->RequestEnable();
        } else {
            task->Disable();
        }
        promise.Resolve(JSValue());
    } catch (const std::exception& error) {
        promise.Reject(std::string("Failed to set launch at start up: ") + error.what());
    }
}

void MossfeatherJs::SetLedActiveColor(const JSValueArray& args, ReactPromise promise) {
    Send(promise,
         bridge::BridgeRequest::SetLedActiveColor(
             Utf16(Arg(args, 0)), Int32(Arg(args, 1)), Int32(Arg(args, 2)), Int32(Arg(args, 3)),
             Int32(Arg(args, 4)), Int32(Arg(args, 5)), Int32(Arg(args, 6))),
         "Failed to setLedActiveColor: ", ResolveNullUnlessFailed("Failed to setLedActiveColor: "));
}

void MossfeatherJs::SetLed(const JSValueArray& args, ReactPromise promise) {
    Send(promise,
         bridge::BridgeRequest::SetLed(
             Utf16(Arg(args, 0)), Int32(Arg(args, 1)), Int32(Arg(args, 2)), Int32(Arg(args, 3)),
             Int32(Arg(args, 4)), Int32(Arg(args, 5)), Int32(Arg(args, 6)), Int32(Arg(args, 7))),
         "Failed to setLed: ", ResolveNullUnlessFailed("Failed to setLed: "));
}

void MossfeatherJs::IsFlashing(ReactPromise promise) {
    Send(promise, bridge::BridgeRequest::Method(u"isFlashing"), "",
         StatusTested("isFlashing",
                      [](const AppServiceResponse& r) { return JSValue(ResultBoolean(r)); }));
}

void MossfeatherJs::ResetFirmwareState(ReactPromise promise) {
    SendStateQuery("resetFirmwareState", std::move(promise));
}

void MossfeatherJs::RecoverDeviceState(ReactPromise promise) {
    SendStateQuery("recoverDeviceState", std::move(promise));
}

void MossfeatherJs::FlashingState(ReactPromise promise) {
    SendStateQuery("flashingState", std::move(promise));
}

void MossfeatherJs::SendStateQuery(const std::string& method, ReactPromise promise) {
    Send(
        promise, bridge::BridgeRequest::Method(MossfeatherDaemon::Utf8ToUtf16(method)), "",
        StatusTested(method, [](const AppServiceResponse& r) { return JSValue(ResultUInt32(r)); }));
}

void MossfeatherJs::UpdateDevice(const JSValue& keyboardId, const JSValue& config,
                                 ReactPromise promise) {
    Send(promise, bridge::BridgeRequest::UpdateDevice(Utf16(keyboardId), Utf16(config)), "",
         ResolveBooleanResult, Wait::Long);
}

void MossfeatherJs::ResetFirmware(const JSValue& keyboardId, const JSValue& model,
                                  ReactPromise promise) {
    Send(promise, bridge::BridgeRequest::ResetFirmware(Utf16(keyboardId), Utf16(model)), "",
         ResolveBooleanResult, Wait::Long);
}

void MossfeatherJs::RecoverDevice(const JSValue& model, ReactPromise promise) {
    Send(promise, bridge::BridgeRequest::RecoverDevice(Utf16(model)), "", ResolveBooleanResult,
         Wait::Long);
}

void MossfeatherJs::FirmwareVersion(const JSValue& keyboardId, ReactPromise promise) {
    Send(promise, bridge::BridgeRequest::WithKeyboard(u"firmwareVersion", Utf16(keyboardId)), "",
         [](const AppServiceResponse& response, const ReactPromise& p) {
             if (RejectedWithReason(response, p)) {
                 return;
             }
             const Value* value = LookUp(response, u"result");
             if (!value || value->IsNull()) {
                 p.Reject("Failed to get firmware version");
                 return;
             }
             const auto version = value->TryUInt32();
             if (!version) {
                 throw KeyboardDecodeError();  // the failed conversion's message
             }
             p.Resolve(JSValue(*version));
         });
}

void MossfeatherJs::ResetToBootloader(const JSValue& keyboardId, ReactPromise promise) {
    Send(promise, bridge::BridgeRequest::WithKeyboard(u"resetToBootloader", Utf16(keyboardId)),
         "Failed to enter Bootloader mode: ",
         ResolveNullUnlessFailed("Failed to enter Bootloader mode: "));
}

void MossfeatherJs::SelectFile(ReactPromise promise) {
    Send(
        promise, bridge::BridgeRequest::Method(u"selectFile"), "Failed to select file: ",
        [](const AppServiceResponse& response, const ReactPromise& p) {
            const Value* value = LookUp(response, u"result");
            const std::u16string* text = value ? value->TryString() : nullptr;
            p.Resolve(JSValue(text ? MossfeatherDaemon::Utf16ToUtf8(*text) : ""));
        },
        Wait::Long);
}

void MossfeatherJs::SetCancelUpdate(const JSValue& cancel, ReactPromise promise) {
    Send(promise, bridge::BridgeRequest::SetCancelUpdate(cancel.AsBoolean()),
         "Failed to cancel update: ", ResolveNull);
}

ModuleProvider MossfeatherJs::Provider(App& app) {
    return [&app](ReactModuleBuilder& builder) -> std::shared_ptr<void> {
        auto module = std::make_shared<MossfeatherJs>(app);
        MossfeatherJs* self = module.get();
        builder.SetName("MossfeatherJs");
        builder.SetEventEmitterName("RCTDeviceEventEmitter");
        using Args = JSValueArray;
        const auto add = [&builder](const char* name, MethodFn method) {
            builder.AddMethod(name, std::move(method));
        };
        add("keyboards",
            [self](Args a, ReactPromise p) { self->Keyboards(Arg(a, 0), std::move(p)); });
        add("sendDebugCommand",
            [self](Args a, ReactPromise p) { self->SendDebugCommand(Arg(a, 0), std::move(p)); });
        add("simulateKeyPress", [self](Args a, ReactPromise p) {
            self->SimulateKeyPress(Arg(a, 0), Arg(a, 1), Arg(a, 2), Arg(a, 3), Arg(a, 4),
                                   std::move(p));
        });
        add("isLaunchAtStartUpEnabled",
            [self](Args, ReactPromise p) { self->IsLaunchAtStartUpEnabled(std::move(p)); });
        add("setIsLaunchAtStartUpEnabled", [self](Args a, ReactPromise p) {
            self->SetIsLaunchAtStartUpEnabled(Arg(a, 0), std::move(p));
        });
        add("setLedActiveColor",
            [self](Args a, ReactPromise p) { self->SetLedActiveColor(a, std::move(p)); });
        add("setLed", [self](Args a, ReactPromise p) { self->SetLed(a, std::move(p)); });
        add("isFlashing", [self](Args, ReactPromise p) { self->IsFlashing(std::move(p)); });
        add("resetFirmwareState",
            [self](Args, ReactPromise p) { self->ResetFirmwareState(std::move(p)); });
        add("recoverDeviceState",
            [self](Args, ReactPromise p) { self->RecoverDeviceState(std::move(p)); });
        add("flashingState", [self](Args, ReactPromise p) { self->FlashingState(std::move(p)); });
        add("updateDevice", [self](Args a, ReactPromise p) {
            self->UpdateDevice(Arg(a, 0), Arg(a, 1), std::move(p));
        });
        add("resetFirmware", [self](Args a, ReactPromise p) {
            self->ResetFirmware(Arg(a, 0), Arg(a, 1), std::move(p));
        });
        add("recoverDevice",
            [self](Args a, ReactPromise p) { self->RecoverDevice(Arg(a, 0), std::move(p)); });
        add("firmwareVersion",
            [self](Args a, ReactPromise p) { self->FirmwareVersion(Arg(a, 0), std::move(p)); });
        add("resetToBootloader",
            [self](Args a, ReactPromise p) { self->ResetToBootloader(Arg(a, 0), std::move(p)); });
        add("selectFile", [self](Args, ReactPromise p) { self->SelectFile(std::move(p)); });
        add("setCancelUpdate",
            [self](Args a, ReactPromise p) { self->SetCancelUpdate(Arg(a, 0), std::move(p)); });

        const auto event = [&builder](const char* name, EventEmitterFn& target) {
            builder.AddEvent(name, [&target](EventEmitterFn emit) { target = std::move(emit); });
        };
        event("keyboardsUpdated", self->keyboardsUpdated_);
        event("keyboardVersionNewer", self->keyboardVersionNewer_);
        event("isFlashingUpdated", self->isFlashingUpdated_);
        event("resetFirmwareStateUpdated", self->resetFirmwareStateUpdated_);
        event("recoverDeviceStateUpdated", self->recoverDeviceStateUpdated_);
        event("flashingStateUpdated", self->flashingStateUpdated_);
        builder.AddInitializer([self] { self->Initialize(); });
        return module;
    };
}

}  // namespace mossfeather
