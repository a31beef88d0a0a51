/*
 * Tests KeyboardActionMacrosWindows and the runner installed through SetKeyActionRunner, which
 * returns the runner it replaced. Create keeps its type and key codes as given. Execute passes the
 * action and the app path to whichever runner is installed, or does nothing when none is. The
 * layer type is read when the action runs, so later changes to the caller's variable show up, and
 * replacing the runner blocks until a run in progress has returned.
 */
#include "daemon/core/KeyboardAction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace mossfeather {
namespace {

// Records every run, with the layer type the action reads at that moment.
class RecordingRunner final : public KeyActionRunner {
public:
    struct Run {
        const KeyboardActionMacrosWindows* action;
        int32_t layerType;
        std::string appPath;
    };

    // Installs itself and keeps the runner it replaced, which the destructor puts back so no test
    // leaves its recorder installed.
    RecordingRunner() : previous_(SetKeyActionRunner(this)) {}
    ~RecordingRunner() { SetKeyActionRunner(previous_); }

    void Run(const KeyboardActionMacrosWindows& action, std::string appPath) override {
        // LayerType() is read during the run, so a change made after Create shows up here.
        runs.push_back({&action, action.LayerType(), std::move(appPath)});
    }

    std::vector<struct Run> runs;

private:
    KeyActionRunner* previous_;
};

TEST(KeyboardAction, CreateKeepsTypeAndCodesUnchecked) {
    int32_t layerType = 2;
    const auto action = KeyboardActionMacrosWindows::Create(200, {4, 5}, layerType);
    // Create yields a base-type pointer, hence the cast to reach ActionType and KeyCodes.
    const auto& macros = dynamic_cast<const KeyboardActionMacrosWindows&>(*action);
    EXPECT_EQ(macros.ActionType(), 200);
    EXPECT_EQ(macros.KeyCodes(), (std::vector<uint32_t>{4, 5}));
}

TEST(KeyboardAction, ExecuteHandsTheActionAndPathToTheRunner) {
    RecordingRunner runner;
    int32_t layerType = 2;
    const auto action = KeyboardActionMacrosWindows::Create(40, {}, layerType);
    action->Execute("/usr/bin/app");
    layerType = 5;  // the layer's type is read when the action runs, not when it was made
    action->Execute("");

    ASSERT_EQ(runner.runs.size(), 2u);
    EXPECT_EQ(runner.runs[0].action, action.get());
    EXPECT_EQ(runner.runs[0].appPath, "/usr/bin/app");
    EXPECT_EQ(runner.runs[0].layerType, 2);
    EXPECT_EQ(runner.runs[1].layerType, 5);
    EXPECT_EQ(runner.runs[1].appPath, "");
}

TEST(KeyboardAction, ExecuteWithoutRunnerDoesNothing) {
    RecordingRunner runner;
    int32_t layerType = 0;
    const auto action = KeyboardActionMacrosWindows::Create(1, {}, layerType);
    // Clearing returns the recorder, proving it was installed; afterwards Execute finds no runner.
    ASSERT_EQ(SetKeyActionRunner(nullptr), &runner);
    action->Execute("x");
    EXPECT_TRUE(runner.runs.empty());
}

TEST(KeyboardActionConcurrency, ReplacingTheRunnerWaitsForAnActionInProgress) {
    struct Blocking final : KeyActionRunner {
        void Run(const KeyboardActionMacrosWindows&, std::string) override {
            // Signals that Run has begun, then holds the calling thread inside Run until released.
            entered.set_value();
            release.get_future().wait();
        }
        std::promise<void> entered;
        std::promise<void> release;
    } runner;
    KeyActionRunner* previous = SetKeyActionRunner(&runner);
    int32_t layerType = 0;
    const auto action = KeyboardActionMacrosWindows::Create(1, {}, layerType);
    std::thread caller([&] { action->Execute(""); });
    runner.entered.get_future().wait();
    std::atomic<bool> replaced{false};
    std::thread replacer([&] {
        EXPECT_EQ(SetKeyActionRunner(previous), &runner);
        replaced = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets it reach its wait
    // After 20 ms the replacer must still be blocked, because Run has not returned.
    EXPECT_FALSE(replaced.load());
    // Releasing Run lets Execute finish, after which the replacement completes and returns the
    // blocking runner.
    runner.release.set_value();
    caller.join();
    replacer.join();
    EXPECT_TRUE(replaced.load());
}

}  // namespace
}  // namespace mossfeather
