// The bridge's server: every request method against the daemon, the known keyboards, and
// requests served while others wait.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/CapturingDebugSink.h"
#include "tests/bridge/BridgeServerRig.h"
#include "tests/support/WaitUntil.h"

namespace mossfeather::bridge {
namespace {

using namespace server_test;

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
    // A live call for an id that no keyboard has fails with the reason, never as done.
    const auto noKeyboard = [](const std::u16string& id) {
        return BridgeReply::Failed(u"No keyboard has the id \"" + id + u"\".");
    };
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
        {"press unknown keyboard",
         With(press, u"keyboardId", S(u"nope")),
         {"Keyboards"},
         noKeyboard(u"nope")},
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
         noKeyboard(u"nope")},
        {"debug id mistyped",
         With(R::Method(method::kSendDebugCommand), u"keyboardId", I(1)),
         {"Keyboards"},
         noKeyboard(u"")},

        {"setLed", led, {"SetLed(kb1,0,1,255,0,0,1,0)"}, empty},
        {"setLed data -1", With(led, u"animationData", I(-1)), {}, empty},
        {"setLed b as String", With(led, u"b", S(u"0")), {}, empty},
        {"setLed b null", With(led, u"b", platform::Value()), {}, empty},
        {"setLed unknown",
         With(led, u"keyboardId", S(u"nope")),
         {"Keyboards"},
         noKeyboard(u"nope")},
        {"setLed unknown, data -1",
         With(With(led, u"keyboardId", S(u"nosuch")), u"animationData", I(-1)),
         {"Keyboards"},
         noKeyboard(u"nosuch")},

        {"setLedActiveColor", active, {"SetLedActiveColor(kb1,2,3,4,10,20,30)"}, empty},
        {"setLedActiveColor layerType -1", With(active, u"layerType", I(-1)), {}, empty},
        {"setLedActiveColor g as Boolean",
         With(active, u"g", platform::PropertyValue::CreateBoolean(true)),
         {},
         empty},
        {"setLedActiveColor unknown",
         With(active, u"keyboardId", S(u"nope")),
         {"Keyboards"},
         noKeyboard(u"nope")},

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
         noKeyboard(u"nope")},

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

// A daemon whose calls fail (its process has ended): a list or state request gets no reply,
// a live keyboard call is answered as failed with the reason (never as done), and the next
// request is served normally.
TEST_F(BridgeServerConcurrency, AFailingDaemonLeavesThatRequestUnansweredAndTheNextIsServed) {
    StartServer();
    fake->failKeyboards = true;
    EXPECT_EQ(Ask(BridgeRequest::Method(method::kKeyboards)).Status,
              AppServiceResponseStatus::Failure);
    const auto led = Ask(BridgeRequest::SetLed(u"kb1", 0, 0, 0, 0, 0, 1, 0));
    ASSERT_EQ(led.Status, AppServiceResponseStatus::Success);
    EXPECT_EQ(*led.Message, BridgeReply::Failed(u"the daemon has gone away"));
    fake->failKeyboards = false;
    const auto r = Ask(BridgeRequest::Method(method::kKeyboards));
    EXPECT_EQ(r.Status, AppServiceResponseStatus::Success);
    EXPECT_EQ(ReadUInt32(*ReadValueSet(*r.Message, u"keyboards"), u"count"), 3u);
}

// Every live keyboard call to a known keyboard whose daemon call fails is answered as
// failed with the reason; once the daemon is known to have gone, the reason says so.
TEST_F(BridgeServerConcurrency, ALiveCallWhoseDaemonCallFailedIsAnsweredAsFailed) {
    StartServer();
    using R = BridgeRequest;
    const std::vector<std::pair<const char*, ValueSet>> calls = {
        {"setLed", R::SetLed(u"kb1", 0, 1, 255, 0, 0, 1, 0)},
        {"setLedActiveColor", R::SetLedActiveColor(u"kb1", 2, 3, 4, 10, 20, 30)},
        {"simulateKeyPress", R::SimulateKeyPress(u"kb1", u"", 1, 2, 3)},
        {"sendDebugCommand", R::WithKeyboard(method::kSendDebugCommand, u"kb1")},
        {"resetToBootloader", R::WithKeyboard(method::kResetToBootloader, u"kb1")},
    };
    // Known first: the failing call goes straight to the keyboard's snapshot.
    ASSERT_EQ(ListedKeyboard(), u"kb1");
    for (const bool gone : {false, true}) {
        if (gone) {
            fake->RaiseDaemonLost();
        }
        fake->failLiveCalls->store(true);
        const std::u16string reason = gone ? u"The daemon has stopped; it is being started again."
                                           : u"the daemon cannot be reached";
        for (const auto& [name, request] : calls) {
            const auto r = Ask(request);
            ASSERT_EQ(r.Status, AppServiceResponseStatus::Success) << name;
            EXPECT_EQ(*r.Message, BridgeReply::Failed(reason)) << name << (gone ? " (gone)" : "");
        }
        // The same calls through a daemon that answers: the empty reply, as before.
        fake->failLiveCalls->store(false);
        for (const auto& [name, request] : calls) {
            EXPECT_EQ(*Ask(request).Message, BridgeReply::Empty()) << name;
        }
        if (gone) {
            break;
        }
    }
}

// A keyboard that left between the bridge's lookup and the daemon's call (a page racing an
// unplug): the daemon says so, and the call fails with its words, never as done.
TEST_F(BridgeServerConcurrency, ALiveCallForAKeyboardThatLeftMeanwhileFails) {
    StartServer();
    using R = BridgeRequest;
    fake->keyboards.push_back(Fields(u"late", "unplugged", 1));
    const std::vector<std::pair<const char*, ValueSet>> calls = {
        {"setLed", R::SetLed(u"late", 0, 1, 255, 0, 0, 1, 0)},
        {"setLedActiveColor", R::SetLedActiveColor(u"late", 2, 3, 4, 10, 20, 30)},
        {"simulateKeyPress", R::SimulateKeyPress(u"late", u"", 1, 2, 3)},
        {"resetToBootloader", R::WithKeyboard(method::kResetToBootloader, u"late")},
    };
    for (const auto& [name, request] : calls) {
        const auto r = Ask(request);
        ASSERT_EQ(r.Status, AppServiceResponseStatus::Success) << name;
        EXPECT_EQ(*r.Message, BridgeReply::Failed(u"No keyboard has the id \"unplugged\"."))
            << name;
    }
}

// A firmware flow the daemon refuses with a reason (its image is not installed) is answered
// with that reason; one whose daemon cannot be reached is left unanswered, as before.
TEST_F(BridgeServerConcurrency, AFirmwareFlowRefusedWithAReasonIsAnsweredWithIt) {
    StartServer();
    using R = BridgeRequest;
    const std::vector<std::pair<const char*, ValueSet>> flows = {
        {"updateDevice", R::UpdateDevice(u"kb1", u"{cfg}")},
        {"resetFirmware", R::ResetFirmware(u"kb1", u"lumen")},
        {"recoverDevice", R::RecoverDevice(u"lumen")},
    };
    fake->firmwareError.emplace(md::E_FAIL_, "The example image is missing.");
    for (const auto& [name, request] : flows) {
        const auto r = Ask(request);
        ASSERT_EQ(r.Status, AppServiceResponseStatus::Success) << name;
        EXPECT_EQ(*r.Message, BridgeReply::Failed(u"The example image is missing.")) << name;
    }
    fake->firmwareError.emplace(md::RPC_S_SERVER_UNAVAILABLE_, "the daemon cannot be reached");
    for (const auto& [name, request] : flows) {
        EXPECT_EQ(Ask(request).Status, AppServiceResponseStatus::Failure) << name;
    }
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

}  // namespace
}  // namespace mossfeather::bridge
