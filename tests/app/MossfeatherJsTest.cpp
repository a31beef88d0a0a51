/*
 * Tests the MossfeatherJs and SettingsJs modules that a ReactHost exposes, driven through AppRig
 * and a ScriptedBridge that records each request and answers with a scripted reply. Describe turns
 * a promise's Settlement into one string, so each case compares a single expected text built with
 * Resolved or Rejected. The tests cover: the request each method sends and how its reply settles
 * the promise; errors the bridge reports; calls made before connecting and after closing;
 * deadlines driven by the rig's scheduler; the module tables; launch-at-startup state; and bridge
 * notifications turned into events.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/MossfeatherJs.h"
#include "app/SettingsJs.h"
#include "tests/app/AppFixture.h"
#include "tests/support/Gate.h"
#include "tests/support/WaitUntil.h"

using mossfeather::JSValue;
using mossfeather::JSValueArray;
using mossfeather::MossfeatherJs;
using mossfeather::platform::PropertyValue;
using mossfeather::platform::Value;
using mossfeather::platform::ValueSet;
using namespace mossfeather::testing;

namespace {

// The message a closed connection gives, which the close test expects after each method's prefix.
const std::string kClosed = mossfeather::platform::kAppServiceClosedMessage;
// The rejection text for any call made before rig.Connect().
const std::string kNotRunning = "Service connection isn't running yet";

// A value reads as "resolved <json>" and an error as "rejected <text>". The value is checked
// first. Neither reads as "unsettled", so a promise that never ended shows up plainly in the
// mismatch.
std::string Describe(const Settlement& s) {
    if (s.value) {
        return "resolved " + s.value->ToJson().dump();
    }
    if (s.error) {
        return "rejected " + *s.error;
    }
    return "unsettled";
}

std::string Resolved(const char* json) {
    return std::string("resolved ") + json;
}

std::string Rejected(const std::string& message) {
    return "rejected " + message;
}

// One call of a bridge method: its arguments, the request it must send, and how its
// promise ends for a reply (nothing: no reply, so the connection answers Failure).
struct MethodCase {
    std::string method;
    JSValueArray args;
    // The exact record the bridge must receive, compared whole.
    ValueSet request;
    // std::nullopt means the bridge gives no reply, while kEmpty is a reply with no fields.
    std::optional<ValueSet> reply;
    // Describe's string for the expected outcome.
    std::string expected;
};

// A reply with no fields, distinct from no reply at all.
const ValueSet kEmpty;

// Builds a fresh table on each call. The second setLed case traces how arguments are converted:
// 4294967297 is 2^32 + 1, so its low 32 bits give y 1. 1e300 is expected as r -1, NaN as g 0, the
// string "7" as b 7, true as animationType 1, and a null value as animationData 0.
std::vector<MethodCase> MethodCases() {
    const auto kb = Str(u"kb-1");
    // A reply with an error field rejects with that text alone. A missing reply rejects reads with
    // "Failed to receive response. Request=<method>" but resolves setLed with null and
    // updateDevice with false. An empty reply makes isFlashing, recoverDevice and selectFile
    // resolve false, false and "". For keyboards, an empty reply is a failed deserialise, while a
    // layers field of the wrong type gives "No such interface supported". A string flashingState
    // result resolves 0.
    return {
        {"keyboards",
         {},
         Set({{u"method", Str(u"keyboards")}}),
         Set({{u"keyboards", Set({{u"count", U32(0)}})}}),
         Resolved("[]")},
        {"keyboards",
         {},
         Set({{u"method", Str(u"keyboards")}}),
         kEmpty,
         Rejected("Bad response. Failed to deserialize keyboards")},
        {"keyboards",
         {},
         Set({{u"method", Str(u"keyboards")}}),
         std::nullopt,
         Rejected("Failed to receive response. Request=keyboards")},
        {"keyboards",
         {},
         Set({{u"method", Str(u"keyboards")}}),
         Set({{u"keyboards", Set({{u"count", U32(1)}, {u"0", Set({{u"layers", U32(3)}})}})}}),
         Rejected("No such interface supported")},
        // The page's start of the daemon: a listing that says so.
        {"keyboards",
         {JSValue(true)},
         Set({{u"method", Str(u"keyboards")}, {u"start", PropertyValue::CreateBoolean(true)}}),
         Set({{u"keyboards", Set({{u"count", U32(0)}})}}),
         Resolved("[]")},
        // Reads the bridge answers as failed (its daemon has gone) reject with the reason.
        {"keyboards",
         {},
         Set({{u"method", Str(u"keyboards")}}),
         Set({{u"error", Str(u"The daemon was stopped.")}}),
         Rejected("The daemon was stopped.")},
        {"flashingState",
         {},
         Set({{u"method", Str(u"flashingState")}}),
         Set({{u"error", Str(u"The daemon keeps failing.")}}),
         Rejected("The daemon keeps failing.")},
        {"firmwareVersion",
         {JSValue("kb-1")},
         Set({{u"method", Str(u"firmwareVersion")}, {u"keyboardId", kb}}),
         Set({{u"error", Str(u"The daemon was stopped.")}}),
         Rejected("The daemon was stopped.")},
        {"sendDebugCommand",
         {JSValue("kb-1")},
         Set({{u"method", Str(u"sendDebugCommand")}, {u"keyboardId", kb}}),
         kEmpty,
         Resolved("null")},
        {"simulateKeyPress",
         {JSValue("kb-1"), JSValue("/usr/bin/app"), JSValue(1), JSValue(2), JSValue(3)},
         Set({{u"method", Str(u"simulateKeyPress")},
              {u"keyboardId", kb},
              {u"executablePath", Str(u"/usr/bin/app")},
              {u"layer", I32(1)},
              {u"x", I32(2)},
              {u"y", I32(3)}}),
         kEmpty,
         Resolved("null")},
        {"setLedActiveColor",
         {JSValue("kb-1"), JSValue(2), JSValue(4), JSValue(6), JSValue(10), JSValue(20),
          JSValue(30)},
         Set({{u"method", Str(u"setLedActiveColor")},
              {u"keyboardId", kb},
              {u"layerType", I32(2)},
              {u"x", I32(4)},
              {u"y", I32(6)},
              {u"r", I32(10)},
              {u"g", I32(20)},
              {u"b", I32(30)}}),
         kEmpty,
         Resolved("null")},
        {"setLed",
         {JSValue("kb-1"), JSValue(0), JSValue(1), JSValue(255), JSValue(0), JSValue(0), JSValue(1),
          JSValue(0)},
         Set({{u"method", Str(u"setLed")},
              {u"keyboardId", kb},
              {u"x", I32(0)},
              {u"y", I32(1)},
              {u"r", I32(255)},
              {u"g", I32(0)},
              {u"b", I32(0)},
              {u"animationType", I32(1)},
              {u"animationData", I32(0)}}),
         kEmpty,
         Resolved("null")},
        // -1 goes as it is; 4294967297 as its low 32 bits; a null reply status still resolves.
        {"setLed",
         {JSValue("kb-1"), JSValue(-1), JSValue(4294967297.0), JSValue(1e300),
          JSValue(std::nan("")), JSValue("7"), JSValue(true), JSValue()},
         Set({{u"method", Str(u"setLed")},
              {u"keyboardId", kb},
              {u"x", I32(-1)},
              {u"y", I32(1)},
              {u"r", I32(-1)},
              {u"g", I32(0)},
              {u"b", I32(7)},
              {u"animationType", I32(1)},
              {u"animationData", I32(0)}}),
         std::nullopt,
         Resolved("null")},
        {"isFlashing",
         {},
         Set({{u"method", Str(u"isFlashing")}}),
         Set({{u"result", PropertyValue::CreateBoolean(true)}}),
         Resolved("true")},
        {"isFlashing", {}, Set({{u"method", Str(u"isFlashing")}}), kEmpty, Resolved("false")},
        {"isFlashing",
         {},
         Set({{u"method", Str(u"isFlashing")}}),
         std::nullopt,
         Rejected("Failed to receive response. Request=isFlashing")},
        {"resetFirmwareState",
         {},
         Set({{u"method", Str(u"resetFirmwareState")}}),
         Set({{u"result", U32(3)}}),
         Resolved("3")},
        {"resetFirmwareState",
         {},
         Set({{u"method", Str(u"resetFirmwareState")}}),
         std::nullopt,
         Rejected("Failed to receive response. Request=resetFirmwareState")},
        {"recoverDeviceState",
         {},
         Set({{u"method", Str(u"recoverDeviceState")}}),
         Set({{u"result", U32(2)}}),
         Resolved("2")},
        {"recoverDeviceState",
         {},
         Set({{u"method", Str(u"recoverDeviceState")}}),
         std::nullopt,
         Rejected("Failed to receive response. Request=recoverDeviceState")},
        {"flashingState",
         {},
         Set({{u"method", Str(u"flashingState")}}),
         Set({{u"result", U32(5)}}),
         Resolved("5")},
        {"flashingState",
         {},
         Set({{u"method", Str(u"flashingState")}}),
         Set({{u"result", Str(u"5")}}),
         Resolved("0")},
        {"flashingState",
         {},
         Set({{u"method", Str(u"flashingState")}}),
         std::nullopt,
         Rejected("Failed to receive response. Request=flashingState")},
        {"updateDevice",
         {JSValue("kb-1"), JSValue("{\"a\":1}")},
         Set({{u"method", Str(u"updateDevice")},
              {u"keyboardId", kb},
              {u"config", Str(u"{\"a\":1}")}}),
         Set({{u"result", PropertyValue::CreateBoolean(true)}}),
         Resolved("true")},
        {"updateDevice",
         {JSValue("kb-1"), JSValue("c")},
         Set({{u"method", Str(u"updateDevice")}, {u"keyboardId", kb}, {u"config", Str(u"c")}}),
         std::nullopt,
         Resolved("false")},
        {"resetFirmware",
         {JSValue("kb-1"), JSValue("lumen")},
         Set({{u"method", Str(u"resetFirmware")}, {u"keyboardId", kb}, {u"model", Str(u"lumen")}}),
         Set({{u"result", PropertyValue::CreateBoolean(true)}}),
         Resolved("true")},
        {"recoverDevice",
         {JSValue("grove")},
         Set({{u"method", Str(u"recoverDevice")}, {u"model", Str(u"grove")}}),
         kEmpty,
         Resolved("false")},
        {"firmwareVersion",
         {JSValue("kb-1")},
         Set({{u"method", Str(u"firmwareVersion")}, {u"keyboardId", kb}}),
         Set({{u"result", U32(7)}}),
         Resolved("7")},
        {"firmwareVersion",
         {JSValue("")},
         Set({{u"method", Str(u"firmwareVersion")}, {u"keyboardId", Str(u"")}}),
         kEmpty,
         Rejected("Failed to get firmware version")},
        {"firmwareVersion",
         {JSValue("kb-1")},
         Set({{u"method", Str(u"firmwareVersion")}, {u"keyboardId", kb}}),
         Set({{u"result", I32(7)}}),
         Rejected("No such interface supported")},
        {"resetToBootloader",
         {JSValue("kb-1")},
         Set({{u"method", Str(u"resetToBootloader")}, {u"keyboardId", kb}}),
         kEmpty,
         Resolved("null")},
        {"selectFile",
         {},
         Set({{u"method", Str(u"selectFile")}}),
         Set({{u"result", Str(u"/home/u/fw.json")}}),
         Resolved("\"/home/u/fw.json\"")},
        {"selectFile", {}, Set({{u"method", Str(u"selectFile")}}), kEmpty, Resolved("\"\"")},
        {"setCancelUpdate",
         {JSValue(false)},
         Set({{u"method", Str(u"setCancelUpdate")},
              {u"cancel", PropertyValue::CreateBoolean(false)}}),
         Set({{u"result", PropertyValue::CreateBoolean(false)}}),
         Resolved("null")},
        {"setCancelUpdate",
         {JSValue(true)},
         Set({{u"method", Str(u"setCancelUpdate")},
              {u"cancel", PropertyValue::CreateBoolean(true)}}),
         kEmpty,
         Resolved("null")},
    };
}

// Runs every MethodCase on one connected rig. For each it scripts the reply, then checks the
// settlement and that exactly one request, equal to the expected record, was sent.
TEST(MossfeatherJs, EachMethodSendsItsRequestAndSettlesFromTheReply) {
    AppRig rig;
    rig.host->Start();
    ScriptedBridge& bridge = rig.Connect();
    for (const MethodCase& c : MethodCases()) {
        // Replaces the script for each case, so a reply never carries over from one case to the
        // next.
        bridge.SetScript([&c](const ValueSet&) { return c.reply; });
        // Counts from before the call, so the check holds without clearing earlier requests.
        const std::size_t before = bridge.Requests().size();
        const Settlement outcome = rig.Call("MossfeatherJs", c.method, c.args);
        EXPECT_EQ(Describe(outcome), c.expected) << c.method;
        const auto requests = bridge.Requests();
        ASSERT_EQ(requests.size(), before + 1) << c.method;
        // The newest request is compared as a whole record, so an extra or missing field fails the
        // case.
        EXPECT_TRUE(requests.back() == c.request) << c.method;
    }
}

// A live keyboard call, firmware flow or read that the bridge answers as failed (its daemon
// call failed) rejects with the bridge's reason; it never resolves as done.
TEST(MossfeatherJs, ALiveCallTheBridgeAnswersAsFailedRejectsWithTheReason) {
    struct Case {
        std::string method;
        JSValueArray args;
        std::string expected;
    };
    // The same reason in two forms: the UTF-16 one goes into the reply and the narrow one builds
    // the expected text.
    const std::string why = "The daemon has stopped; it is being started again.";
    const std::u16string reason = u"The daemon has stopped; it is being started again.";
    const JSValue kb("kb-1");
    // Live keyboard calls put their own text before the reason, firmware flows and reads reject
    // with the reason alone, and setCancelUpdate resolves null even on an error reply.
    const std::vector<Case> cases = {
        {"setLed",
         {kb, JSValue(0), JSValue(1), JSValue(2), JSValue(3), JSValue(4), JSValue(1), JSValue(0)},
         Rejected("Failed to setLed: " + why)},
        {"setLedActiveColor",
         {kb, JSValue(2), JSValue(0), JSValue(1), JSValue(2), JSValue(3), JSValue(4)},
         Rejected("Failed to setLedActiveColor: " + why)},
        {"simulateKeyPress",
         {kb, JSValue(""), JSValue(0), JSValue(1), JSValue(2)},
         Rejected("Failed to send keystrokes to process: " + why)},
        {"sendDebugCommand", {kb}, Rejected("Failed to send the debug command: " + why)},
        {"resetToBootloader", {kb}, Rejected("Failed to enter Bootloader mode: " + why)},
        // A firmware flow the daemon could not run: its reason alone, which says it all.
        {"updateDevice", {kb, JSValue("{}")}, Rejected(why)},
        {"resetFirmware", {kb, JSValue("lumen")}, Rejected(why)},
        {"recoverDevice", {JSValue("lumen")}, Rejected(why)},
        {"setCancelUpdate", {JSValue(true)}, Resolved("null")},
        // A read answered as failed rejects with the bare reason.
        {"isFlashing", {}, Rejected(why)},
    };
    AppRig rig;
    rig.host->Start();
    ScriptedBridge& bridge = rig.Connect();
    // Every request gets the same error reply.
    bridge.SetScript([&reason](const ValueSet&) {
        return std::optional(Set({{u"error", Str(reason)}}));
    });
    for (const Case& c : cases) {
        EXPECT_EQ(Describe(rig.Call("MossfeatherJs", c.method, c.args)), c.expected) << c.method;
    }
}

// Checks rejection text in two states. Before Connect, every method rejects with kNotRunning.
// After the app end closes, each rejects with its prefix followed by kClosed. In neither state
// does a request reach the bridge.
TEST(MossfeatherJs, ErrorsOfTheConnectionRejectWithEachMethodsText) {
    struct Case {
        std::string method;
        std::string prefix;
    };
    // An empty prefix means the method rejects with the bare connection message.
    const Case cases[] = {
        {"keyboards", ""},
        {"sendDebugCommand", ""},
        {"simulateKeyPress", "Failed to send keystrokes to process"},
        {"setLedActiveColor", "Failed to setLedActiveColor: "},
        {"setLed", "Failed to setLed: "},
        {"isFlashing", ""},
        {"resetFirmwareState", ""},
        {"recoverDeviceState", ""},
        {"flashingState", ""},
        {"updateDevice", ""},
        {"resetFirmware", ""},
        {"recoverDevice", ""},
        {"firmwareVersion", ""},
        {"resetToBootloader", "Failed to enter Bootloader mode: "},
        {"selectFile", "Failed to select file: "},
        {"setCancelUpdate", "Failed to cancel update: "},
    };
    AppRig rig;
    rig.host->Start();

    // Before the bridge has connected: rejected, and nothing is sent anywhere.
    for (const Case& c : cases) {
        // Every method gets the single argument "kb", whatever it normally takes, since only the
        // rejection text is checked.
        EXPECT_EQ(Describe(rig.Call("MossfeatherJs", c.method, {JSValue("kb")})),
                  Rejected(kNotRunning))
            << c.method;
    }

    rig.Connect();
    // Closes the app's end of the connection that was opened last, so the calls below go to a
    // closed connection.
    rig.appEnds.back()->Close();  // the bridge has gone
    for (const Case& c : cases) {
        EXPECT_EQ(Describe(rig.Call("MossfeatherJs", c.method, {JSValue("kb")})),
                  Rejected(c.prefix + kClosed))
            << c.method;
    }
    // The bridge was connected but received no request once the app end closed.
    EXPECT_TRUE(rig.bridges.back()->Requests().empty());
}

// Two calls go to a bridge that never answers. Advancing the scheduler by the quick deadline
// rejects only setLed, and advancing by the remaining difference rejects the file choice.
TEST(MossfeatherJsConcurrency, ARequestTheBridgeNeverAnswersRejectsAtItsDeadline) {
    AppRig rig;
    rig.host->Start();
    // Keeps the script thread blocked, so the bridge never replies while the deadlines run.
    mossfeather::testing::Gate hold;
    auto& bridge = rig.Connect();
    bridge.SetScript([&](const ValueSet&) -> std::optional<ValueSet> {
        hold.Wait();  // a bridge that takes requests and never answers
        return std::nullopt;
    });
    PromiseProbe quick;
    PromiseProbe chooser;
    rig.host->Call("MossfeatherJs", "setLed", {JSValue("kb")}, quick.Promise());
    rig.host->Call("MossfeatherJs", "selectFile", {}, chooser.Promise());
    // Waits until both requests have reached the bridge, so the deadlines count from calls that
    // are already pending.
    ASSERT_TRUE(WaitUntil([&] { return bridge.Requests().size() == 2; }));

    // A quick request's deadline; the file choice waits on the user, much longer.
    rig.scheduler.AdvanceBy(rig.app->BridgeCallDeadline(false));
    EXPECT_EQ(Describe(quick.Wait()),
              Rejected(std::string("Failed to setLed: ") + MossfeatherJs::kBridgeTimedOut));
    // Adding the difference brings the total advance to BridgeCallDeadline(true), the longer
    // deadline used for the file choice.
    rig.scheduler.AdvanceBy(rig.app->BridgeCallDeadline(true) - rig.app->BridgeCallDeadline(false));
    EXPECT_EQ(Describe(chooser.Wait()),
              Rejected(std::string("Failed to select file: ") + MossfeatherJs::kBridgeTimedOut));
    // Releases the blocked script thread so it is not left waiting when the test ends.
    hold.Open();
}

// Checks the three modules' order and tables, the app version, and launch-at-startup reads and
// writes against the rig's startup task.
TEST(MossfeatherJs, ModuleTablesAndTheStartupTaskAndVersion) {
    AppRig rig;
    rig.host->Start();
    const auto modules = rig.host->Modules();
    ASSERT_EQ(modules.size(), 3u);
    EXPECT_EQ(modules[0].name, "SettingsJs");
    EXPECT_EQ(modules[1].name, "MossfeatherJs");
    EXPECT_EQ(modules[2].name, "KeyBinderJs");
    for (const auto& m : modules) {
        EXPECT_EQ(m.eventEmitterName, "RCTDeviceEventEmitter");
    }
    // The expected list fixes the method order, including the two launch-at-startup methods that
    // work without a connection.
    EXPECT_EQ(modules[1].methods,
              (std::vector<std::string>{
                  "keyboards", "sendDebugCommand", "simulateKeyPress", "isLaunchAtStartUpEnabled",
                  "setIsLaunchAtStartUpEnabled", "setLedActiveColor", "setLed", "isFlashing",
                  "resetFirmwareState", "recoverDeviceState", "flashingState", "updateDevice",
                  "resetFirmware", "recoverDevice", "firmwareVersion", "resetToBootloader",
                  "selectFile", "setCancelUpdate"}));
    EXPECT_EQ(modules[1].events,
              (std::vector<std::string>{"keyboardsUpdated", "keyboardVersionNewer",
                                        "isFlashingUpdated", "resetFirmwareStateUpdated",
                                        "recoverDeviceStateUpdated", "flashingStateUpdated"}));

    // No connection is needed for these.
    const std::string version = Describe(rig.Call("SettingsJs", "appVersion"));
    // The rig's own version is not fixed here, so only its shape is checked: a quoted string
    // ending in ".0".
    EXPECT_TRUE(version.starts_with("resolved \"") && version.ends_with(".0\"")) << version;
    PromiseProbe probe;
    mossfeather::SettingsJs({1, 4, 12, 0}).AppVersion(probe.Promise());
    EXPECT_EQ(Describe(probe.Wait()), Resolved("\"1.4.12.0\""));

    using State = mossfeather::platform::StartupTaskState;
    // Only Enabled and EnabledByPolicy read as enabled.
    const std::pair<State, const char*> states[] = {
        {State::Disabled, "false"},       {State::DisabledByUser, "false"},
        {State::Enabled, "true"},         {State::DisabledByPolicy, "false"},
        {State::EnabledByPolicy, "true"},
    };
    for (const auto& [state, expected] : states) {
        rig.startupTasks.task->state = state;
        EXPECT_EQ(Describe(rig.Call("MossfeatherJs", "isLaunchAtStartUpEnabled")),
                  Resolved(expected));
    }
    // Enabling from Disabled must leave the task Enabled.
    rig.startupTasks.task->state = State::Disabled;
    EXPECT_EQ(Describe(rig.Call("MossfeatherJs", "setIsLaunchAtStartUpEnabled", {JSValue(true)})),
              Resolved("null"));
    EXPECT_EQ(rig.startupTasks.task->state, State::Enabled);
    rig.startupTasks.task->state = State::DisabledByPolicy;  // refused, still null
    // Here the argument is the number 1, and with the state DisabledByPolicy the test expects the
    // state to stay unchanged.
    EXPECT_EQ(Describe(rig.Call("MossfeatherJs", "setIsLaunchAtStartUpEnabled", {JSValue(1)})),
              Resolved("null"));
    EXPECT_EQ(rig.startupTasks.task->state, State::DisabledByPolicy);
    rig.startupTasks.task->state = State::Enabled;
    EXPECT_EQ(Describe(rig.Call("MossfeatherJs", "setIsLaunchAtStartUpEnabled", {JSValue(false)})),
              Resolved("null"));
    // Disabling from Enabled records DisabledByUser, not Disabled.
    EXPECT_EQ(rig.startupTasks.task->state, State::DisabledByUser);
    // A failing task store rejects both the read and the write, each with its own prefix followed
    // by the store's message.
    rig.startupTasks.task->failing = true;
    EXPECT_EQ(Describe(rig.Call("MossfeatherJs", "isLaunchAtStartUpEnabled")),
              Rejected("Failed to get launch at start up: task store unavailable"));
    EXPECT_EQ(Describe(rig.Call("MossfeatherJs", "setIsLaunchAtStartUpEnabled", {JSValue(true)})),
              Rejected("Failed to set launch at start up: task store unavailable"));
}

// Connecting emits one keyboardsUpdated with no arguments. After that, each notification is turned
// into events, and the bridge is answered Success with an empty message.
TEST(MossfeatherJs, NotificationsBecomeEventsAndAreAnsweredEmpty) {
    AppRig rig;
    rig.host->Start();
    ScriptedBridge& bridge = rig.Connect();
    // Each event string is the event name followed by its arguments as a JSON array.
    EXPECT_EQ(rig.Events(), std::vector<std::string>{"keyboardsUpdated[]"});
    rig.ClearEvents();

    struct Case {
        ValueSet message;
        std::vector<std::string> events;
    };
    // Known types become events of the same name. keyboardVersionNewer carries the name field, or
    // "" when that field is missing or not a string. Type matching is case-sensitive, and unknown,
    // mistyped or missing types emit nothing but are still answered.
    const Case cases[] = {
        {Set({{u"type", Str(u"keyboardsUpdated")}}), {"keyboardsUpdated[]"}},
        {Set({{u"type", Str(u"isFlashingUpdated")}}), {"isFlashingUpdated[]"}},
        {Set({{u"type", Str(u"resetFirmwareStateUpdated")}}), {"resetFirmwareStateUpdated[]"}},
        {Set({{u"type", Str(u"recoverDeviceStateUpdated")}}), {"recoverDeviceStateUpdated[]"}},
        {Set({{u"type", Str(u"flashingStateUpdated")}}), {"flashingStateUpdated[]"}},
        {Set({{u"type", Str(u"keyboardVersionNewer")}, {u"name", Str(u"Grove \u00e9")}}),
         {"keyboardVersionNewer[\"Grove \u00e9\"]"}},
        {Set({{u"type", Str(u"keyboardVersionNewer")}}), {"keyboardVersionNewer[\"\"]"}},
        {Set({{u"type", Str(u"keyboardVersionNewer")}, {u"name", U32(1)}}),
         {"keyboardVersionNewer[\"\"]"}},
        {Set({{u"type", Str(u"KeyboardsUpdated")}}), {}},
        {Set({{u"type", Str(u"exit")}}), {}},
        {Set({{u"type", U32(1)}}), {}},
        {Set({}), {}},
    };
    for (const Case& c : cases) {
        rig.ClearEvents();
        // Notify returns the app's response to the message.
        const auto response = bridge.Notify(c.message);
        EXPECT_EQ(response.Status, mossfeather::platform::AppServiceResponseStatus::Success);
        ASSERT_TRUE(response.Message.has_value());
        // Even an ignored message is answered with an empty record.
        EXPECT_TRUE(response.Message->Empty());
        EXPECT_EQ(rig.Events(), c.events);
    }
}

}  // namespace
