// The bridge's server over its lifetime: events once connected, the host closing, a
// restarted daemon, and the program's exit codes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "platform/testing/CapturingDebugSink.h"
#include "platform/testing/ManualScheduler.h"
#include "tests/bridge/BridgeServerRig.h"
#include "tests/support/WaitUntil.h"

namespace mossfeather::bridge {
namespace {

using namespace server_test;

TEST_F(BridgeServerConcurrency, DaemonEventsAreForwardedOnlyOnceConnected) {
    Construct();
    EXPECT_EQ(fake->Subscriptions(), kSubscribed);
    fake->RaiseKeyboardConnected();  // before the connection: dropped, not queued
    Connect();
    fake->RaiseKeyboardConnected();
    fake->RaiseKeyboardVersionNewer(u"Grove \u00e9");
    fake->RaiseKeyboardDisconnected();
    fake->RaiseIsFlashingChanged();
    fake->RaiseResetFirmwareStateChanged();
    fake->RaiseRecoverDeviceStateChanged();
    fake->RaiseFlashingStateChanged();
    fake->RaiseExited();
    ASSERT_TRUE(notifications->WaitForCount(8));
    // Each notification is delivered on a thread of its own: compare them as a set.
    auto got = notifications->Take();
    std::sort(got.begin(), got.end());
    Calls expected = {"keyboardsUpdated",          "keyboardVersionNewer:Grove \xc3\xa9",
                      "keyboardsUpdated",          "isFlashingUpdated",
                      "resetFirmwareStateUpdated", "recoverDeviceStateUpdated",
                      "flashingStateUpdated",      "exit"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    // "exit" is forwarded; the bridge still runs until the host closes the connection.
    EXPECT_FALSE(exitEvent->IsSet());
}

TEST_F(BridgeServerConcurrency, TheHostClosingTheConnectionEndsTheBridge) {
    StartServer();
    ui->Close();
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (!exitEvent->IsSet() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(exitEvent->IsSet());
}

TEST_F(BridgeServerConcurrency, AfterTheServerIsGoneEventsReachNothing) {
    StartServer();
    server.reset();
    EXPECT_EQ(LastSubscriptions(*fake, 8), kRevoked);
    EXPECT_EQ(fake->LiveHandlers(), 0u);
    EXPECT_EQ(fake->DaemonStartedWatches(), 0u);
    EXPECT_EQ(fake->DaemonLostWatches(), 0u);
    // A delivery that was already under way when the subscription went calls the old
    // handler: it finds the Server gone and does nothing.
    fake->RaiseKeyboardConnected(true);
    fake->RaiseExited(true);
    EXPECT_TRUE(notifications->Take().empty());
}

TEST_F(BridgeServerConcurrency, ARestartedDaemonTakesOverTheRequestsAndTheEvents) {
    StartServer();
    // The first daemon has died: its calls fail, so the host's requests do.
    fake->failKeyboards = true;
    EXPECT_EQ(Ask(BridgeRequest::Method(method::kKeyboards)).Status,
              AppServiceResponseStatus::Failure);

    auto fresh = Restarted(u"kb2");
    fake->RaiseDaemonStarted(fresh);
    ASSERT_TRUE(notifications->WaitFor("keyboardsUpdated"));
    EXPECT_EQ(fresh->calls.Take(), Calls{"ActivateInstance"});
    EXPECT_EQ(fresh->Subscriptions(), kSubscribed);
    EXPECT_EQ(LastSubscriptions(*fake, 8), kRevoked);
    EXPECT_EQ(fake->LiveHandlers(), 0u);

    // Requests go to the new daemon.
    fake->calls.Take();
    EXPECT_EQ(ListedKeyboard(), u"kb2");
    EXPECT_EQ(Ask(BridgeRequest::SetLed(u"kb2", 0, 1, 2, 3, 4, 1, 0)).Status,
              AppServiceResponseStatus::Success);
    EXPECT_TRUE(fresh->calls.WaitFor("SetLed(kb2,0,1,2,3,4,1,0)"));
    auto flash = Ask(BridgeRequest::UpdateDevice(u"kb2", u"{cfg}"));
    EXPECT_EQ(*flash.Message, BridgeReply::Result(true));
    EXPECT_TRUE(fresh->calls.WaitFor("UpdateDevice(kb2,{cfg})"));
    EXPECT_EQ(fake->calls.Take(), Calls{});

    // A late delivery from the old daemon is dropped; the new one's events are forwarded.
    fake->RaiseKeyboardConnected(true);
    fake->RaiseExited(true);
    fresh->RaiseIsFlashingChanged();
    fresh->RaiseExited();
    ASSERT_TRUE(notifications->WaitForCount(3));
    auto got = notifications->Take();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (Calls{"exit", "isFlashingUpdated", "keyboardsUpdated"}));
    EXPECT_FALSE(exitEvent->IsSet());

    server.reset();
    EXPECT_EQ(LastSubscriptions(*fresh, 8), kRevoked);
    EXPECT_EQ(fake->DaemonStartedWatches(), 0u);
}

TEST_F(BridgeServerConcurrency, ADaemonGoneAgainBeforeItsActivationLeavesTheBridgeWaiting) {
    StartServer();
    auto gone = Restarted(u"never");
    gone->failActivation = true;
    fake->RaiseDaemonStarted(gone);
    ASSERT_TRUE(gone->calls.WaitFor("ActivateInstance"));
    auto next = Restarted(u"kb3");
    fake->RaiseDaemonStarted(next);
    ASSERT_TRUE(notifications->WaitFor("keyboardsUpdated"));
    EXPECT_EQ(ListedKeyboard(), u"kb3");
    EXPECT_EQ(gone->Subscriptions(), Calls{});
    EXPECT_EQ(notifications->Take(), Calls{"keyboardsUpdated"});
}

// A restarted daemon that goes while the bridge subscribes to it is not changed to: the
// listing says that the daemon is gone, and no "keyboardsUpdated" follows the loss's.
TEST_F(BridgeServerConcurrency, ADaemonGoneWhileSubscribedToIsNotChangedTo) {
    StartServer();
    auto dying = Restarted(u"kb2");
    dying->activateGate = std::make_shared<CallGate>();
    dying->failKeyboards = true;
    fake->RaiseDaemonStarted(dying);
    ASSERT_TRUE(dying->calls.WaitFor("ActivateInstance"));
    fake->RaiseDaemonLost();
    ASSERT_TRUE(notifications->WaitFor("keyboardsUpdated"));
    dying->activateGate->Open();
    // Subscribed to, then let go of.
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return dying->Subscriptions().size() == kSubscribed.size() + kRevoked.size(); },
        kBound))
        << ::testing::PrintToString(dying->Subscriptions());
    EXPECT_EQ(LastSubscriptions(*dying, kRevoked.size()), kRevoked);
    const auto r = Ask(BridgeRequest::Method(method::kKeyboards));
    ASSERT_EQ(r.Status, AppServiceResponseStatus::Success);
    EXPECT_EQ(*r.Message,
              BridgeReply::Failed(u"The daemon has stopped; it is being started again."));
    EXPECT_EQ(notifications->Take(), Calls{"keyboardsUpdated"});
}

TEST_F(BridgeServerConcurrency, RequestsRacingRestartsAreAllAnsweredAndTheLastDaemonServes) {
    StartServer();
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> hosts;
    for (int i = 0; i < 3; ++i) {
        hosts.emplace_back([&] {
            while (!stop) {
                if (Ask(BridgeRequest::Method(method::kKeyboards)).Status !=
                    AppServiceResponseStatus::Success) {
                    ++failures;
                }
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        fake->RaiseDaemonStarted(Restarted(u"kb" + md::Utf8ToUtf16(std::to_string(i))));
        std::this_thread::sleep_for(1ms);
    }
    const auto last = restarted.back();
    EXPECT_TRUE(testing::WaitUntil([&] { return ListedKeyboard() == u"kb19"; }, kBound));
    stop = true;
    for (auto& host : hosts) {
        host.join();
    }
    EXPECT_EQ(failures, 0);
    // Every daemon but the last is let go of, whether it was changed to or skipped.
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
            std::size_t live = fake->LiveHandlers();
            for (const auto& daemon : restarted) {
                live += daemon == last ? 0 : daemon->LiveHandlers();
            }
            return live == 0;
        },
        kBound));
    EXPECT_EQ(last->LiveHandlers(), 8u);
}

// A daemon gone without saying Exited is started again by its name (the class looked up
// anew), a moment after it went, and not when a daemon has started meanwhile; one that keeps
// crashing is started kStartsPerWindow times within kStartWindow, then left until the window
// has passed. One that said Exited is never started again: the host ends on its "exit".
TEST(BridgeDaemonRestart, ADaemonGoneWithoutExitedIsStartedAgainAMomentLater) {
    auto fake = std::make_shared<FakeDaemon>();
    platform::testing::ManualScheduler workers;
    std::vector<std::shared_ptr<FakeDaemon>> others;
    {
        Server server(std::make_shared<ExitEvent>(), *fake, workers, ServerOptions{});
        int starts = fake->classLookups;
        auto lost = [&] {
            fake->RaiseDaemonLost();
            workers.AdvanceBy(Server::kStartDelay - 1ms);
            EXPECT_EQ(fake->classLookups, starts) << "started at once";
            workers.AdvanceBy(1ms);
        };
        // Someone else's activation comes first: the bridge takes that daemon up instead.
        fake->RaiseDaemonLost();
        others.push_back(std::make_shared<FakeDaemon>());
        fake->RaiseDaemonStarted(others.back());
        workers.AdvanceBy(Server::kStartWindow);
        EXPECT_EQ(fake->classLookups, starts);

        for (int i = 0; i < Server::kStartsPerWindow; ++i) {
            lost();
            EXPECT_EQ(fake->classLookups, ++starts);
        }
        lost();
        EXPECT_EQ(fake->classLookups, starts) << "a crashing daemon is started again for ever";
        workers.AdvanceBy(Server::kStartWindow);
        lost();
        EXPECT_EQ(fake->classLookups, ++starts);
    }
    fake->DropHandlers();
    for (auto& other : others) {
        other->DropHandlers();
    }
}

TEST(BridgeDaemonRestart, ADaemonThatSaidExitedIsNotStartedAgain) {
    auto fake = std::make_shared<FakeDaemon>();
    platform::testing::ManualScheduler workers;
    {
        Server server(std::make_shared<ExitEvent>(), *fake, workers, ServerOptions{});
        const int starts = fake->classLookups;
        fake->RaiseExited();
        fake->RaiseDaemonLost();
        workers.AdvanceBy(Server::kStartWindow);
        EXPECT_EQ(fake->classLookups, starts);
    }
    fake->DropHandlers();
}

TEST(BridgeProgramConcurrency, ExitCodes) {
    platform::ThreadPool workers(2);
    auto fake = std::make_shared<FakeDaemon>();
    testing::TestAppServiceListener listener("svc", "fam");
    // No UI host to connect to: the bridge ends at once with 0.
    ServerOptions nowhere{"svc", "fam", listener.SocketPath().parent_path() / "none.sock"};
    EXPECT_EQ(RunBridge(*fake, workers, nowhere), 0);
    fake->DropHandlers();
    // A host of another package: the same.
    ServerOptions stranger{"svc", "other", listener.SocketPath()};
    EXPECT_EQ(RunBridge(*fake, workers, stranger), 0);
    fake->DropHandlers();
    // No daemon: non-zero, before any connection is tried.
    fake->failActivation = true;
    EXPECT_EQ(RunBridge(*fake, workers, {"svc", "fam", listener.SocketPath()}), 1);
}

TEST(BridgeProgramConcurrency, EndsWithZeroWhenTheHostClosesEvenWhileAFlashRuns) {
    platform::ThreadPool workers(2);
    auto fake = std::make_shared<FakeDaemon>();
    fake->keyboards = {Fields(u"kb1", "kb1", 7)};
    fake->flashGate = std::make_shared<CallGate>();
    testing::TestAppServiceListener listener("svc", "fam");
    bool unfinished = false;
    auto run = std::async(std::launch::async, [&] {
        return RunBridge(*fake, workers, {"svc", "fam", listener.SocketPath()}, &unfinished);
    });
    auto ui = listener.NextAccepted();
    ASSERT_TRUE(ui);
    ui->RequestReceived([](auto& args) { args.Request().SendResponseAsync(ValueSet()); });
    auto flash = ui->SendMessageAsync(BridgeRequest::UpdateDevice(u"kb1", u"{cfg}"));
    ASSERT_TRUE(fake->calls.WaitFor("UpdateDevice(kb1,{cfg})"));
    ui->Close();
    ASSERT_EQ(run.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(run.get(), 0);
    EXPECT_TRUE(unfinished);
    EXPECT_THROW(flash.get(), platform::AppServiceError);
    // The flash ends later on its own; its reply goes nowhere.
    fake->flashGate->Open();
    EXPECT_TRUE(fake->calls.WaitFor("UpdateDevice done"));
    workers.Shutdown();
    fake->DropHandlers();
}

}  // namespace
}  // namespace mossfeather::bridge
