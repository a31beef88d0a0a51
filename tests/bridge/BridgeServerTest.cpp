#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "api/Utf.h"
#include "appservice/BridgeMessages.h"
#include "bridge/Server.h"
#include "platform/ThreadPool.h"
#include "platform/testing/CapturingDebugSink.h"
#include "tests/bridge/FakeDaemon.h"
#include "tests/support/AppServicePeers.h"
#include "tests/support/WaitUntil.h"

namespace mossfeather::bridge {
namespace {

using namespace std::chrono_literals;
namespace md = MossfeatherDaemon;
using platform::AppServiceResponse;
using platform::AppServiceResponseStatus;
using testing::CallGate;
using testing::CallLog;
using testing::FakeDaemon;
using Calls = std::vector<std::string>;

constexpr auto kBound = 10s;

md::KeyboardFields Fields(std::u16string id, std::string deviceId, std::int32_t firmware) {
    md::KeyboardFields f;
    f.id = std::move(id);
    f.name = u"Grove";
    f.model = 1;
    f.firmwareVersion = firmware;
    f.deviceId = std::move(deviceId);
    f.appPaths = std::vector<std::u16string>(8, std::u16string(128, u'\0'));
    md::KeyFields key;
    key.size = {1, 1};
    key.action = std::make_shared<md::KeyAction>(1, std::vector<std::uint32_t>{});
    f.layers = {std::make_shared<md::Layer>(
        2, std::vector<md::KeyRow>{{std::make_shared<md::Key>(key), nullptr}})};
    return f;
}

// What the bridge subscribes to on a daemon, in order, and what it revokes.
const Calls kSubscribed = {"+KeyboardConnected",         "+KeyboardVersionNewer",
                           "+KeyboardDisconnected",      "+IsFlashingChanged",
                           "+ResetFirmwareStateChanged", "+RecoverDeviceStateChanged",
                           "+FlashingStateChanged",      "+Exited"};
const Calls kRevoked = {"-KeyboardConnected",         "-KeyboardVersionNewer",
                        "-KeyboardDisconnected",      "-IsFlashingChanged",
                        "-ResetFirmwareStateChanged", "-RecoverDeviceStateChanged",
                        "-FlashingStateChanged",      "-Exited"};

Calls LastSubscriptions(FakeDaemon& daemon, std::size_t count) {
    const auto subs = daemon.Subscriptions();
    return Calls(subs.end() - static_cast<std::ptrdiff_t>(std::min(count, subs.size())),
                 subs.end());
}

// The UI host's side: answers every notification with an empty reply and writes its
// type down.
class BridgeServerConcurrency : public ::testing::Test {
protected:
    BridgeServerConcurrency() : fake(std::make_shared<FakeDaemon>()), listener("svc", "fam") {
        fake->keyboards = {Fields(u"kb1", "kb1", 7), Fields(u"dup", "dup-first", 1),
                           Fields(u"dup", "dup-second", 2)};
    }

    ~BridgeServerConcurrency() override {
        ui.reset();
        server.reset();
        fake->DropHandlers();
        for (auto& daemon : restarted) {
            daemon->DropHandlers();
        }
    }

    // A daemon process started after the first one, with one keyboard of the given id.
    std::shared_ptr<FakeDaemon> Restarted(const std::u16string& keyboardId) {
        auto daemon = std::make_shared<FakeDaemon>();
        daemon->keyboards = {Fields(keyboardId, testing::Utf8(keyboardId), 9)};
        restarted.push_back(daemon);
        return daemon;
    }

    // The id of the one keyboard that "keyboards" lists; empty when the request fails.
    std::u16string ListedKeyboard() {
        const auto r = Ask(BridgeRequest::Method(method::kKeyboards));
        const ValueSet* list = r.Message ? ReadValueSet(*r.Message, u"keyboards") : nullptr;
        const ValueSet* first = list ? ReadValueSet(*list, u"0") : nullptr;
        return first ? ReadString(*first, u"id") : u"";
    }

    ServerOptions Options() const {
        return {listener.ServiceName(), listener.FamilyName(), listener.SocketPath()};
    }

    void Construct() {
        server.emplace(exitEvent, *fake, workers, Options());
        fake->calls.Take();
    }

    void Connect() {
        server->Start();
        ui = listener.NextAccepted();
        ASSERT_TRUE(ui);
        ui->RequestReceived(
            [log = notifications](platform::AppServiceRequestReceivedEventArgs& args) {
                const auto& m = args.Request().Message();
                std::string line = testing::Utf8(ReadString(m, u"type"));
                if (m.HasKey(u"name")) {
                    line += ":" + testing::Utf8(ReadString(m, u"name"));
                }
                if (m.Size() > (m.HasKey(u"name") ? 2u : 1u)) {
                    line += ":extra keys";
                }
                log->Add(line);
                args.Request().SendResponseAsync(ValueSet());
            });
        const auto until = std::chrono::steady_clock::now() + kBound;
        while (!server->Connected() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(server->Connected());
    }

    void StartServer() {
        Construct();
        Connect();
    }

    AppServiceResponse Ask(const ValueSet& request) { return testing::Ask(*ui, request); }

    std::shared_ptr<FakeDaemon> fake;
    testing::TestAppServiceListener listener;
    platform::ThreadPool workers{4};
    std::shared_ptr<ExitEvent> exitEvent = std::make_shared<ExitEvent>();
    std::optional<Server> server;
    std::shared_ptr<platform::AppServiceConnection> ui;
    std::shared_ptr<CallLog> notifications = std::make_shared<CallLog>();
    std::vector<std::shared_ptr<FakeDaemon>> restarted;
};

ValueSet With(ValueSet m, std::u16string key, platform::Value v) {
    m.Insert(std::move(key), std::move(v));
    return m;
}

ValueSet Without(ValueSet m, std::u16string_view key) {
    m.Remove(key);
    return m;
}

platform::Value S(std::u16string s) {
    return platform::PropertyValue::CreateString(std::move(s));
}
platform::Value I(std::int32_t v) {
    return platform::PropertyValue::CreateInt32(v);
}

struct Row {
    const char* name;
    ValueSet request;
    Calls calls;
    std::optional<ValueSet> reply;  // none: left unanswered (the connection's Failure)
};

TEST_F(BridgeServerConcurrency, EveryMethodCallsTheDaemonAsItsArgumentsAllowAndRepliesExactly) {
    StartServer();
    using R = BridgeRequest;
    const ValueSet empty;
    const auto press = R::SimulateKeyPress(u"kb1", u"C:\\app", 1, 2, 3);
    const auto led = R::SetLed(u"kb1", 0, 1, 255, 0, 0, 1, 0);
    const auto active = R::SetLedActiveColor(u"kb1", 2, 3, 4, 10, 20, 30);
    // The first live call lists the keyboards; later ones to a listed keyboard go straight
    // to it, and an id not listed asks for the list again.
    const std::vector<Row> rows = {
        {"press", press, {"Keyboards", "SimulateKeyPress(kb1,1,2,3,C:\\app)"}, empty},
        {"press layer -1", With(press, u"layer", I(-1)), {}, empty},
        {"press without layer", Without(press, u"layer"), {}, empty},
        {"press y -1", With(press, u"y", I(-1)), {}, empty},
        {"press without y", Without(press, u"y"), {}, empty},
        {"press x as UInt32",
         With(press, u"x", platform::PropertyValue::CreateUInt32(2)),
         {},
         empty},
        {"press unknown keyboard", With(press, u"keyboardId", S(u"nope")), {"Keyboards"}, empty},
        {"press duplicate id",
         With(press, u"keyboardId", S(u"dup")),
         {"SimulateKeyPress(dup-first,1,2,3,C:\\app)"},
         empty},
        {"press path mistyped",
         With(press, u"executablePath", I(5)),
         {"SimulateKeyPress(kb1,1,2,3,)"},
         empty},

        {"keyboards",
         R::Method(method::kKeyboards),
         {"Keyboards"},
         BridgeReply::Keyboards(KeyboardList(fake->Keyboards()))},
        {"isFlashing", R::Method(method::kIsFlashing), {"IsFlashing"}, BridgeReply::Result(true)},
        {"resetFirmwareState",
         R::Method(method::kResetFirmwareState),
         {"ResetFirmwareState"},
         BridgeReply::Result(2u)},
        {"recoverDeviceState",
         R::Method(method::kRecoverDeviceState),
         {"RecoverDeviceState"},
         BridgeReply::Result(4u)},
        {"flashingState",
         R::Method(method::kFlashingState),
         {"FlashingState"},
         BridgeReply::Result(5u)},

        {"debug",
         R::WithKeyboard(method::kSendDebugCommand, u"kb1"),
         {"SendDebugCommand(kb1)"},
         empty},
        {"debug unknown",
         R::WithKeyboard(method::kSendDebugCommand, u"nope"),
         {"Keyboards"},
         empty},
        {"debug id mistyped",
         With(R::Method(method::kSendDebugCommand), u"keyboardId", I(1)),
         {"Keyboards"},
         empty},

        {"setLed", led, {"SetLed(kb1,0,1,255,0,0,1,0)"}, empty},
        {"setLed data -1", With(led, u"animationData", I(-1)), {}, empty},
        {"setLed b as String", With(led, u"b", S(u"0")), {}, empty},
        {"setLed b null", With(led, u"b", platform::Value()), {}, empty},
        {"setLed unknown", With(led, u"keyboardId", S(u"nope")), {"Keyboards"}, empty},

        {"setLedActiveColor", active, {"SetLedActiveColor(kb1,2,3,4,10,20,30)"}, empty},
        {"setLedActiveColor layerType -1", With(active, u"layerType", I(-1)), {}, empty},
        {"setLedActiveColor g as Boolean",
         With(active, u"g", platform::PropertyValue::CreateBoolean(true)),
         {},
         empty},
        {"setLedActiveColor unknown",
         With(active, u"keyboardId", S(u"nope")),
         {"Keyboards"},
         empty},

        {"updateDevice",
         R::UpdateDevice(u"kb1", u"{cfg}"),
         {"UpdateDevice(kb1,{cfg})", "UpdateDevice done"},
         BridgeReply::Result(true)},
        {"updateDevice empty config", R::UpdateDevice(u"kb1", u""), {}, BridgeReply::Result(false)},
        {"updateDevice config mistyped",
         With(R::UpdateDevice(u"kb1", u""), u"config", I(1)),
         {},
         BridgeReply::Result(false)},
        {"updateDevice unknown keyboard",
         R::UpdateDevice(u"nope", u"{cfg}"),
         {"UpdateDevice(nope,{cfg})", "UpdateDevice done"},
         BridgeReply::Result(true)},

        {"resetFirmware",
         R::ResetFirmware(u"kb1", u"lumen"),
         {"ResetFirmware(kb1,lumen)"},
         BridgeReply::Result(true)},
        {"resetFirmware without model",
         Without(R::ResetFirmware(u"kb1", u"lumen"), u"model"),
         {},
         BridgeReply::Result(false)},
        {"resetFirmware unknown keyboard",
         R::ResetFirmware(u"nope", u"lumen"),
         {"ResetFirmware(nope,lumen)"},
         BridgeReply::Result(true)},

        {"recoverDevice",
         R::RecoverDevice(u"grove"),
         {"RecoverDevice(grove)"},
         BridgeReply::Result(true)},
        {"recoverDevice model mistyped",
         With(R::RecoverDevice(u""), u"model", I(3)),
         {},
         BridgeReply::Result(false)},

        {"selectFile",
         R::Method(method::kSelectFile),
         {"SelectFile"},
         BridgeReply::Result(std::u16string(u"/home/user/firmware.hex"))},

        {"firmwareVersion",
         R::WithKeyboard(method::kFirmwareVersion, u"kb1"),
         {"Keyboards"},
         BridgeReply::Result(7u)},
        {"firmwareVersion duplicate",
         R::WithKeyboard(method::kFirmwareVersion, u"dup"),
         {"Keyboards"},
         BridgeReply::Result(1u)},
        {"firmwareVersion unknown",
         R::WithKeyboard(method::kFirmwareVersion, u"nope"),
         {"Keyboards"},
         empty},
        {"firmwareVersion empty id",
         R::WithKeyboard(method::kFirmwareVersion, u""),
         {"Keyboards"},
         empty},

        {"resetToBootloader",
         R::WithKeyboard(method::kResetToBootloader, u"kb1"),
         {"ResetToBootloader(kb1)"},
         empty},
        {"resetToBootloader unknown",
         R::WithKeyboard(method::kResetToBootloader, u"nope"),
         {"Keyboards"},
         empty},

        {"cancel false",
         R::SetCancelUpdate(false),
         {"SetCancelUpdate(false)"},
         BridgeReply::Result(false)},
        {"cancel true",
         R::SetCancelUpdate(true),
         {"SetCancelUpdate(true)"},
         BridgeReply::Result(false)},
        {"cancel missing",
         R::Method(method::kSetCancelUpdate),
         {"SetCancelUpdate(true)"},
         BridgeReply::Result(false)},
        {"cancel as String",
         With(R::Method(method::kSetCancelUpdate), u"cancel", S(u"false")),
         {"SetCancelUpdate(true)"},
         BridgeReply::Result(false)},

        {"wrong case", R::Method(u"SetLed"), {}, std::nullopt},
        {"unknown method", R::Method(u"reboot"), {}, std::nullopt},
        {"empty method", R::Method(u""), {}, std::nullopt},
        {"method not a String", With(empty, u"method", I(8)), {}, std::nullopt},
        {"no method", empty, {}, std::nullopt},
    };
    fake->calls.Take();
    for (const auto& row : rows) {
        const auto response = Ask(row.request);
        EXPECT_EQ(fake->calls.Take(), row.calls) << row.name;
        if (row.reply) {
            EXPECT_EQ(response.Status, AppServiceResponseStatus::Success) << row.name;
            ASSERT_TRUE(response.Message) << row.name;
            EXPECT_EQ(*response.Message, *row.reply) << row.name;
        } else {
            EXPECT_EQ(response.Status, AppServiceResponseStatus::Failure) << row.name;
            EXPECT_FALSE(response.Message) << row.name;
        }
    }
}

// Once a keyboard is known a LED request is one daemon call. The connect and disconnect
// events keep what is known current: an unplugged keyboard is looked up again, and the one
// plugged in again (here on another port, which the fake's device id shows) gets the next
// request. Events without a keyboard make the bridge ask again.
TEST_F(BridgeServerConcurrency, SetLedReachesTheKeyboardPluggedInAgain) {
    StartServer();
    const auto led = BridgeRequest::SetLed(u"kb1", 0, 1, 2, 3, 4, 1, 0);
    auto kb1 = [](const char* port) { return Fields(u"kb1", port, 7); };
    // The event carries the keyboard when carried is set.
    auto unplug = [&](bool carried) {
        fake->keyboards.clear();
        fake->eventKeyboard = carried ? std::optional(kb1("kb1")) : std::nullopt;
        fake->RaiseKeyboardDisconnected();
    };
    auto plugIn = [&](const char* port, bool carried) {
        fake->keyboards = {kb1(port)};
        fake->eventKeyboard = carried ? std::optional(kb1(port)) : std::nullopt;
        fake->RaiseKeyboardConnected();
    };
    struct Step {
        const char* what;
        std::function<void()> change;
        Calls calls;
    };
    const std::vector<Step> steps = {
        {"first", [] {}, {"Keyboards", "SetLed(kb1,0,1,2,3,4,1,0)"}},
        {"known", [] {}, {"SetLed(kb1,0,1,2,3,4,1,0)"}},
        {"unplugged", [&] { unplug(true); }, {"Keyboards"}},
        {"still unplugged", [] {}, {"Keyboards"}},
        {"plugged in again",
         [&] { plugIn("kb1-port2", true); },
         {"SetLed(kb1-port2,0,1,2,3,4,1,0)"}},
        {"unplugged, event without keyboard", [&] { unplug(false); }, {"Keyboards"}},
        {"plugged in, event without keyboard",
         [&] { plugIn("kb1-port3", false); },
         {"Keyboards", "SetLed(kb1-port3,0,1,2,3,4,1,0)"}},
        {"known again", [] {}, {"SetLed(kb1-port3,0,1,2,3,4,1,0)"}},
    };
    for (const auto& step : steps) {
        step.change();
        fake->calls.Take();
        EXPECT_EQ(Ask(led).Status, AppServiceResponseStatus::Success) << step.what;
        EXPECT_EQ(fake->calls.Take(), step.calls) << step.what;
    }
}

TEST_F(BridgeServerConcurrency, AKeyPressRequestIsTracedFirst) {
    platform::testing::CapturingDebugSink traces;
    StartServer();
    Ask(BridgeRequest::Method(method::kSimulateKeyPress));
    EXPECT_EQ(traces.Text(), "Key press event received");
}

TEST_F(BridgeServerConcurrency, AFailingDaemonLeavesThatRequestUnansweredAndTheNextIsServed) {
    StartServer();
    fake->failKeyboards = true;
    EXPECT_EQ(Ask(BridgeRequest::Method(method::kKeyboards)).Status,
              AppServiceResponseStatus::Failure);
    EXPECT_EQ(Ask(BridgeRequest::SetLed(u"kb1", 0, 0, 0, 0, 0, 1, 0)).Status,
              AppServiceResponseStatus::Failure);
    fake->failKeyboards = false;
    const auto r = Ask(BridgeRequest::Method(method::kKeyboards));
    EXPECT_EQ(r.Status, AppServiceResponseStatus::Success);
    EXPECT_EQ(ReadUInt32(*ReadValueSet(*r.Message, u"keyboards"), u"count"), 3u);
}

TEST_F(BridgeServerConcurrency, RequestsAreAnsweredWhileAFlashRuns) {
    fake->flashGate = std::make_shared<CallGate>();
    StartServer();
    auto flash = ui->SendMessageAsync(BridgeRequest::UpdateDevice(u"kb1", u"{cfg}"));
    ASSERT_TRUE(fake->calls.WaitFor("UpdateDevice(kb1,{cfg})"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(*Ask(BridgeRequest::Method(method::kFlashingState)).Message,
                  BridgeReply::Result(5u));
    }
    EXPECT_EQ(Ask(BridgeRequest::SetLed(u"kb1", 0, 1, 2, 3, 4, 1, 0)).Status,
              AppServiceResponseStatus::Success);
    EXPECT_TRUE(fake->calls.WaitFor("SetLed(kb1,0,1,2,3,4,1,0)"));
    // The deferral holds the firmware request open: no failure status while it runs.
    EXPECT_EQ(flash.wait_for(20ms), std::future_status::timeout);
    EXPECT_EQ(server->FirmwareRequestsInFlight(), 1);
    fake->flashGate->Open();
    ASSERT_EQ(flash.wait_for(kBound), std::future_status::ready);
    const auto r = flash.get();
    EXPECT_EQ(r.Status, AppServiceResponseStatus::Success);
    EXPECT_EQ(*r.Message, BridgeReply::Result(true));
}

// Quick requests are answered on the connection's reading thread; the file choice must not
// hold that thread while the user picks a file.
TEST_F(BridgeServerConcurrency, AFileChoiceWaitingForTheUserStallsNoOtherRequest) {
    fake->selectGate = std::make_shared<CallGate>();
    StartServer();
    auto chosen = ui->SendMessageAsync(BridgeRequest::Method(method::kSelectFile));
    ASSERT_TRUE(fake->calls.WaitFor("SelectFile"));
    EXPECT_EQ(Ask(BridgeRequest::SetLed(u"kb1", 0, 1, 2, 3, 4, 1, 0)).Status,
              AppServiceResponseStatus::Success);
    EXPECT_EQ(*Ask(BridgeRequest::Method(method::kFlashingState)).Message, BridgeReply::Result(5u));
    EXPECT_EQ(chosen.wait_for(0ms), std::future_status::timeout);
    fake->selectGate->Open();
    ASSERT_EQ(chosen.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(*chosen.get().Message, BridgeReply::Result(fake->chosenFile));
}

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
