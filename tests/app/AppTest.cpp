#include "app/App.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/MossfeatherJs.h"
#include "tests/app/AppFixture.h"
#include "tests/support/WaitUntil.h"

using mossfeather::App;
using mossfeather::JSValue;
using mossfeather::MossfeatherJs;
using mossfeather::platform::ValueSet;
using namespace mossfeather::testing;

namespace {

TEST(App, OnlyTheFirstLaunchShowsThePageAndStartsTheBridge) {
    AppRig rig;
    EXPECT_EQ(rig.app->Page(), nullptr);
    rig.app->OnLaunched("");
    ASSERT_NE(rig.app->Page(), nullptr);
    rig.app->OnLaunched("--again");
    rig.app->OnActivated();
    EXPECT_EQ(rig.bridgeStarts.Count(), 1u);
    EXPECT_EQ(rig.app->PackageProviderNames().front(),
              "ReactNativeAsyncStorage.ReactPackageProvider");
    EXPECT_EQ(rig.app->PackageProviderNames().size(), 6u);
}

// A launch starts a bridge only when none of ours runs and no connection is open: never two
// at once, and one that has gone is replaced on the next launch.
TEST(App, ALaunchReplacesABridgeThatHasEndedAndNeverStartsASecond) {
    AppRig rig;
    rig.host->Start();
    const auto launch = [&] {
        rig.app->OnLaunched("");
        return rig.bridgeStarts.Count();
    };
    EXPECT_EQ(launch(), 1u);
    EXPECT_EQ(launch(), 1u);  // still starting
    ScriptedBridge& first = rig.Connect();
    EXPECT_EQ(launch(), 1u);  // connected

    first.End()->Close();  // the bridge dies: its connection closes first ...
    ASSERT_TRUE(WaitUntil([&] { return !rig.appEnds.back()->IsOpen(); }));
    EXPECT_EQ(launch(), 1u);
    rig.bridgeStarts.End(0);  // ... then its process has been reaped
    EXPECT_EQ(launch(), 2u);
    EXPECT_EQ(launch(), 2u);

    rig.bridgeStarts.End(1);  // ended without connecting (the daemon could not be reached)
    EXPECT_EQ(launch(), 3u);

    ScriptedBridge& third = rig.Connect();
    third.SetScript([](const ValueSet&) { return ValueSet{}; });
    const auto served = rig.Call("MossfeatherJs", "setLed", {JSValue("kb")});
    EXPECT_TRUE(served.value.has_value()) << served.error.value_or("");
    rig.bridgeStarts.End(2);  // a connection that is open still counts as a running bridge
    EXPECT_EQ(launch(), 3u);
}

// A bridge that ends before it connects (it cannot be started, or exits at once): the
// module's calls say that it could not start, and how it ended, until a launch starts a
// new one. One that ended after it had connected is not such a failure.
TEST(App, ABridgeThatEndedBeforeConnectingIsReportedWithItsReason) {
    AppRig rig;
    rig.host->Start();
    const std::string notRunning = "Service connection isn't running yet";
    const auto setLed = [&] {
        const auto settled = rig.Call("MossfeatherJs", "setLed", {JSValue("kb")});
        return settled.error.value_or("resolved");
    };
    rig.app->OnLaunched("");
    EXPECT_EQ(setLed(), notRunning);
    rig.bridgeStarts.End(0, "/opt/mossfeatherFT cannot be started: No such file or directory");
    EXPECT_EQ(rig.app->BridgeFailure(),
              "/opt/mossfeatherFT cannot be started: No such file or directory");
    EXPECT_EQ(setLed(), std::string(MossfeatherJs::kBridgeNotStarted) +
                            "/opt/mossfeatherFT cannot be started: No such file or directory");

    rig.app->OnLaunched("");  // a new bridge is starting
    EXPECT_EQ(setLed(), notRunning);
    ScriptedBridge& bridge = rig.Connect();
    bridge.SetScript([](const ValueSet&) { return ValueSet{}; });
    EXPECT_EQ(setLed(), "resolved");
    rig.bridgeStarts.End(1, "ended with exit code 0");
    EXPECT_EQ(rig.app->BridgeFailure(), "");
}

TEST(App, ExitOnlyOnTheExactExitType) {
    AppRig rig;
    rig.host->Start();
    ScriptedBridge& bridge = rig.Connect();
    const ValueSet notExit[] = {
        Set({{u"type", Str(u"Exit")}}),
        Set({{u"type", Str(u"exit ")}}),
        Set({{u"type", U32(0)}}),
        Set({{u"kind", Str(u"exit")}}),
    };
    for (const ValueSet& message : notExit) {
        bridge.Notify(message);
    }
    EXPECT_EQ(rig.exits.load(), 0);
    bridge.Notify(Set({{u"type", Str(u"exit")}}));
    EXPECT_EQ(rig.exits.load(), 1);
}

TEST(App, ALaterConnectionReplacesTheFirstAndIsAnnouncedAgain) {
    AppRig rig;
    rig.host->Start();
    ScriptedBridge& first = rig.Connect();
    ScriptedBridge& second = rig.Connect();
    EXPECT_EQ(rig.Events(), (std::vector<std::string>{"keyboardsUpdated[]", "keyboardsUpdated[]"}));

    // The old connection no longer reaches the application, but MossfeatherJs keeps its
    // handler there (not closed, still answered).
    first.Notify(Set({{u"type", Str(u"exit")}}));
    EXPECT_EQ(rig.exits.load(), 0);
    rig.ClearEvents();
    first.Notify(Set({{u"type", Str(u"isFlashingUpdated")}}));
    EXPECT_EQ(rig.Events(), std::vector<std::string>{"isFlashingUpdated[]"});
    second.Notify(Set({{u"type", Str(u"exit")}}));
    EXPECT_EQ(rig.exits.load(), 1);

    // Calls go to the connection held now.
    second.SetScript([](const ValueSet&) { return ValueSet{}; });
    EXPECT_TRUE(rig.Call("MossfeatherJs", "setLed", {JSValue("kb")}).value.has_value());
    EXPECT_EQ(first.Requests().size(), 0u);
    EXPECT_EQ(second.Requests().size(), 1u);
}

TEST(App, AConnectionHeldAtStartIsHookedByInitializeOnce) {
    AppRig rig;
    ScriptedBridge& bridge = rig.Connect();
    rig.host->Start();
    EXPECT_EQ(rig.Events(), std::vector<std::string>{"keyboardsUpdated[]"});
    rig.ClearEvents();
    bridge.Notify(Set({{u"type", Str(u"keyboardsUpdated")}}));
    EXPECT_EQ(rig.Events(), std::vector<std::string>{"keyboardsUpdated[]"});
}

TEST(App, KeyPressesOfThePageReachKeyBinderAsUsages) {
    AppRig rig;
    rig.host->Start();
    rig.app->OnLaunched("");
    rig.app->Page()->OnKeyDown('A');
    rig.app->Page()->OnKeyDown(0x7C);
    rig.app->Page()->OnKeyDown(226);
    EXPECT_EQ(rig.Events(), (std::vector<std::string>{"keyDown[4]", "keyDown[104]", "keyDown[0]"}));
    rig.host->Stop();
    EXPECT_EQ(rig.app->KeyListeners.Size(), 0u);
}

TEST(MossfeatherJsConcurrency, ConnectionRacingInitializeIsHookedOnce) {
    for (int round = 0; round < 20; ++round) {
        AppRig rig;
        auto [appEnd, bridgeEnd] = mossfeather::platform::testing::CreateConnectedPair();
        rig.appEnds.push_back(appEnd);
        rig.bridges.push_back(std::make_unique<ScriptedBridge>(bridgeEnd));
        std::thread accept([&, end = appEnd] { rig.app->OnBackgroundActivated(end); });
        rig.host->Start();
        accept.join();
        rig.ClearEvents();
        rig.bridges.back()->Notify(Set({{u"type", Str(u"flashingStateUpdated")}}));
        EXPECT_EQ(rig.Events(), std::vector<std::string>{"flashingStateUpdated[]"});
    }
}

TEST(MossfeatherJsConcurrency, ModuleGoesWhileNotificationsArrive) {
    for (int round = 0; round < 10; ++round) {
        AppRig rig;
        rig.host->Start();
        ScriptedBridge& bridge = rig.Connect();
        std::atomic<bool> done{false};
        std::thread sender([&] {
            while (!done.load()) {
                bridge.Notify(Set({{u"type", Str(u"keyboardsUpdated")}}));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        rig.host->Stop();  // MossfeatherJs revokes its handlers; later notifications emit nothing
        const std::size_t after = rig.Events().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        done.store(true);
        sender.join();
        EXPECT_EQ(rig.Events().size(), after);
    }
}

}  // namespace
