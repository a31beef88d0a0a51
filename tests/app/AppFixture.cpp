/*
 * Test doubles around the application. PromiseProbe turns a module promise into a settlement a
 * test can wait for, and FakeStartupTasks holds one startup task in memory. ScriptedBridge sits on
 * the bridge end of an in-memory connection pair, records each request and answers it from a
 * replaceable script. BridgeStarts keeps the end callback of every bridge start so a test ends
 * them when it chooses. AppRig wires all of these into an App and a ReactHost, collects emitted
 * events, and closes the application's ends before the scheduler is destroyed.
 */
#include "tests/app/AppFixture.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace mossfeather::testing {

using platform::PropertyValue;
using platform::Value;
using platform::ValueSet;

namespace {
// The bound on every wait here; a settlement or reply that comes later fails the test instead of
// hanging it.
constexpr auto kWait = std::chrono::seconds(10);
}

ReactPromise PromiseProbe::Promise() {
    // The callbacks hold their own share of the state, so a settlement after the probe is gone
    // still writes into live memory.
    auto state = state_;
    const auto settle = [state](Settlement outcome) {
        {
            std::lock_guard lock(state->mutex);
            state->outcome = std::move(outcome);
        }
        state->settled.notify_all();
    };
    return ReactPromise(
        [settle](const JSValue& v) {
            settle({v, std::nullopt});
        },
        [settle](const std::string& m) {
            settle({std::nullopt, m});
        });
}

Settlement PromiseProbe::Wait() {
    std::unique_lock lock(state_->mutex);
    // The predicate covers spurious wakeups and a settlement that came before Wait began.
    if (!state_->settled.wait_for(lock, kWait, [&] { return state_->outcome.has_value(); })) {
        ADD_FAILURE() << "promise not settled";
        // After recording the failure, returns a settlement with neither a value nor an error.
        return {};
    }
    return *state_->outcome;
}

platform::StartupTaskState FakeStartupTasks::Task::State() {
    if (failing) {
        throw std::runtime_error("task store unavailable");
    }
    return state;
}

platform::StartupTaskState FakeStartupTasks::Task::RequestEnable() {
    if (failing) {
        throw std::runtime_error("task store unavailable");
    }
    // A task disabled by policy stays as it is. Any other state becomes Enabled, and the resulting
    // state is returned either way.
    if (state != platform::StartupTaskState::DisabledByPolicy) {
        state = platform::StartupTaskState::Enabled;
    }
    return state;
}

void FakeStartupTasks::Task::Disable() {
    if (failing) {
        throw std::runtime_error("task store unavailable");
    }
    state = platform::StartupTaskState::DisabledByUser;
}

std::shared_ptr<platform::StartupTask> FakeStartupTasks::Get(const std::string& taskId) {
    // Only "DaemonLauncher" exists; any other id throws. Every Get of that id returns the same
    // shared task.
    if (taskId != "DaemonLauncher") {
        throw std::runtime_error("no task " + taskId);
    }
    return task;
}

ScriptedBridge::ScriptedBridge(std::shared_ptr<platform::AppServiceConnection> end)
    : end_(std::move(end)) {
    // The request is recorded and the script copied under the lock, and the script then runs
    // outside it. A script may therefore call Requests or SetScript without deadlocking.
    token_ = end_->RequestReceived([this](platform::AppServiceRequestReceivedEventArgs& args) {
        const auto request = args.Request();
        Script script;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request.Message());
            script = script_;
        }
        if (script) {
            // When the script returns nullopt, no response is sent from here.
            if (auto reply = script(request.Message())) {
                request.SendResponseAsync(*reply);
            }
        }
    });
}

ScriptedBridge::~ScriptedBridge() {
    // The handler is revoked before closing, so no request reaches this object while it is being
    // destroyed.
    end_->RequestReceived(token_);
    end_->Close();
}

void ScriptedBridge::SetScript(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

std::vector<ValueSet> ScriptedBridge::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

platform::AppServiceResponse ScriptedBridge::Notify(const ValueSet& message) {
    auto future = end_->SendMessageAsync(message);
    // On timeout the test fails and a default-constructed response is returned.
    if (future.wait_for(kWait) != std::future_status::ready) {
        ADD_FAILURE() << "notification not answered";
        return {};
    }
    return future.get();
}

void BridgeStarts::Start(Ended ended) {
    std::lock_guard lock(mutex_);
    ended_.push_back(std::move(ended));
}

std::size_t BridgeStarts::Count() const {
    std::lock_guard lock(mutex_);
    return ended_.size();
}

void BridgeStarts::End(std::size_t index, const std::string& how) {
    Ended ended;
    {
        std::lock_guard lock(mutex_);
        // at throws for an index that was never started. The callback is copied and called outside
        // the lock, so it may itself call Start or Count.
        ended = ended_.at(index);
    }
    ended(how);
}

AppRig::AppRig() {
    App::Options options;
    // Bridge starts are only recorded. A test later connects with Connect and reports each end
    // through BridgeStarts::End.
    options.startBridge = [this](BridgeStarts::Ended ended) {
        bridgeStarts.Start(std::move(ended));
    };
    options.exit = [this] { ++exits; };
    options.startupTasks = &startupTasks;
    options.scheduler = &scheduler;
    app = std::make_unique<App>(std::move(options));
    host = std::make_unique<ReactHost>(
        [this](const std::string& emitter, const std::string& name, const JSValueArray& args) {
            EXPECT_EQ(emitter, "RCTDeviceEventEmitter");
            std::lock_guard lock(mutex_);
            // Stored as the event name followed by the JSON of its argument array: "keyDown" with
            // 4 becomes "keyDown[4]".
            events_.push_back(name + JSValue(args).ToJson().dump());
        });
    app->CreatePackages(*host);
}

AppRig::~AppRig() {
    host->Stop();
    // The application's ends close first, on this thread: their unanswered requests fail
    // here, while the scheduler their deadlines use is alive. Closed from the bridge's
    // side, they would fail on the transport's thread, after this rig had gone.
    for (const auto& end : appEnds) {
        end->Close();
    }
    bridges.clear();
    app.reset();
}

ScriptedBridge& AppRig::Connect() {
    auto [appEnd, bridgeEnd] = platform::testing::CreateConnectedPair();
    // Kept so the destructor can close this end first, on the test's thread.
    appEnds.push_back(appEnd);
    bridges.push_back(std::make_unique<ScriptedBridge>(bridgeEnd));
    // The application receives its end as a background activation, then the bridge side is
    // returned for scripting.
    app->OnBackgroundActivated(appEnd);
    return *bridges.back();
}

Settlement AppRig::Call(const std::string& module, const std::string& method, JSValueArray args) {
    PromiseProbe probe;
    host->Call(module, method, std::move(args), probe.Promise());
    // Blocks until the promise settles or kWait passes.
    return probe.Wait();
}

std::vector<std::string> AppRig::Events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

void AppRig::ClearEvents() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

ValueSet Set(std::initializer_list<std::pair<std::u16string, Value>> entries) {
    ValueSet set;
    for (const auto& [key, value] : entries) {
        set.Insert(key, value);
    }
    return set;
}

Value Str(std::u16string_view text) {
    return PropertyValue::CreateString(std::u16string(text));
}

Value I32(std::int32_t value) {
    return PropertyValue::CreateInt32(value);
}

Value U32(std::uint32_t value) {
    return PropertyValue::CreateUInt32(value);
}

}  // namespace mossfeather::testing
