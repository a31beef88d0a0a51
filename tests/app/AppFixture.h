#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/App.h"
#include "app/ReactHost.h"
#include "appservice/AppServiceConnection.h"
#include "appservice/testing/InMemoryAppService.h"
#include "platform/StartupTask.h"
#include "platform/testing/ManualScheduler.h"

namespace mossfeather::testing {

// How one promise ended.
struct Settlement {
    std::optional<JSValue> value;      // resolved with
    std::optional<std::string> error;  // rejected with
};

// A promise whose settlement a test can wait for.
class PromiseProbe {
public:
    ReactPromise Promise();
    // Waits (bounded) for the settlement; fails the test when none comes.
    Settlement Wait();

private:
    struct State {
        std::mutex mutex;
        std::condition_variable settled;
        std::optional<Settlement> outcome;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// An in-memory startup task.
class FakeStartupTasks final : public platform::StartupTasks {
public:
    struct Task final : platform::StartupTask {
        platform::StartupTaskState state = platform::StartupTaskState::Disabled;
        bool failing = false;
        platform::StartupTaskState State() override;
        platform::StartupTaskState RequestEnable() override;
        void Disable() override;
    };
    std::shared_ptr<platform::StartupTask> Get(const std::string& taskId) override;
    std::shared_ptr<Task> task = std::make_shared<Task>();
};

// The bridge's end of the in-memory connection pair, answering from a script.
class ScriptedBridge {
public:
    // The reply to a request; nothing leaves it unanswered (the connection then answers
    // Failure).
    using Script = std::function<std::optional<platform::ValueSet>(const platform::ValueSet&)>;

    explicit ScriptedBridge(std::shared_ptr<platform::AppServiceConnection> end);
    ~ScriptedBridge();
    void SetScript(Script script);
    std::vector<platform::ValueSet> Requests() const;
    // Sends a notification and waits for its reply.
    platform::AppServiceResponse Notify(const platform::ValueSet& message);

    const std::shared_ptr<platform::AppServiceConnection>& End() const { return end_; }

private:
    std::shared_ptr<platform::AppServiceConnection> end_;
    platform::AppServiceEventToken token_ = 0;
    mutable std::mutex mutex_;
    Script script_;
    std::vector<platform::ValueSet> requests_;
};

// The bridge starts the application asks for; a test ends them.
class BridgeStarts {
public:
    using Ended = std::function<void(const std::string& how)>;
    void Start(Ended ended);
    std::size_t Count() const;
    // Reports the end of the index-th bridge started, with how it ended.
    void End(std::size_t index, const std::string& how = "ended with exit code 0");

private:
    mutable std::mutex mutex_;
    std::vector<Ended> ended_;
};

// The application with its three modules on a module host, recording what it emits.
class AppRig {
public:
    AppRig();
    ~AppRig();

    // Connects a new in-memory pair as the bridge's connection; returns the bridge's end.
    ScriptedBridge& Connect();
    Settlement Call(const std::string& module, const std::string& method, JSValueArray args = {});
    // The events emitted so far, as "name(args as JSON)".
    std::vector<std::string> Events() const;
    void ClearEvents();

    BridgeStarts bridgeStarts;
    FakeStartupTasks startupTasks;
    // The deadlines of requests to the bridge; they pass only when a test moves it.
    platform::testing::ManualScheduler scheduler;
    std::atomic<int> exits{0};
    std::unique_ptr<App> app;
    std::unique_ptr<ReactHost> host;
    std::vector<std::unique_ptr<ScriptedBridge>> bridges;
    std::vector<std::shared_ptr<platform::AppServiceConnection>> appEnds;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// Builds a ValueSet from key/value pairs.
platform::ValueSet Set(std::initializer_list<std::pair<std::u16string, platform::Value>> entries);
platform::Value Str(std::u16string_view text);
platform::Value I32(std::int32_t value);
platform::Value U32(std::uint32_t value);

}  // namespace mossfeather::testing
