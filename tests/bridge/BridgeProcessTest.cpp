// The bridge program and the daemon program on a private session bus, with the emulator
// program's keyboard plugged in and the compile service stand-in on loopback; this test
// plays the UI host: it listens for the bridge's AppService connection.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>

#include "api/DaemonBusProxy.h"
#include "appservice/BridgeMessages.h"
#include "tests/bridge/FakeDaemon.h"
#include "tests/support/AppServicePeers.h"
#include "tests/support/BridgeProgram.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/KeyboardDesk.h"
#include "tests/support/PipedChild.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/WaitUntil.h"

#ifdef MOSSFEATHER_BRIDGE_PATH

namespace mossfeather::bridge {
namespace {

using namespace std::chrono_literals;
using platform::AppServiceResponseStatus;
using testing::Ask;
using testing::PipedChild;
using testing::PrivateBus;
using testing::TempDir;
using testing::WaitUntil;

// Safety net for waits on the other processes; they answer at once.
constexpr auto kPatience = 20000ms;

std::unique_ptr<PipedChild> StartBridge(const PrivateBus& bus, const std::string& runtimeDir) {
    return testing::StartBridge(MOSSFEATHER_BRIDGE_PATH, bus, runtimeDir);
}

std::unique_ptr<PipedChild> StartBridge(const PrivateBus& bus,
                                        const testing::TestAppServiceListener& host) {
    return testing::StartBridge(MOSSFEATHER_BRIDGE_PATH, bus, host);
}

TEST(BridgeProcess, RelaysRequestsAndEventsBetweenTheHostAndTheDaemonUntilTheHostCloses) {
    testing::KeyboardDesk desk(KBEMU_PATH, MOSSFEATHER_BUILD_SERVICE_DIR);
    ASSERT_TRUE(desk.Start(kPatience));
    PipedChild& kbemu = desk.Kbemu();
    PrivateBus& bus = desk.Bus();

    // The UI host's end, then the bridge as the host starts it.
    testing::TestAppServiceListener host("com.example.host", "Example.Family_1");
    const auto bridge = StartBridge(bus, host);
    auto ui = host.NextAccepted();
    ASSERT_TRUE(ui);
    auto notifications = std::make_shared<testing::CallLog>();
    ui->RequestReceived([notifications](platform::AppServiceRequestReceivedEventArgs& args) {
        notifications->Add(testing::Utf8(ReadString(args.Request().Message(), u"type")));
        args.Request().SendResponseAsync(ValueSet());
    });

    // "keyboards": the snapshot records, paths with their 128 units.
    ValueSet record;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto r = Ask(*ui, BridgeRequest::Method(method::kKeyboards));
            const ValueSet* list = r.Message ? ReadValueSet(*r.Message, u"keyboards") : nullptr;
            if (!list || ReadUInt32(*list, u"count") != 1u) {
                return false;
            }
            record = *ReadValueSet(*list, u"0");
            return true;
        },
        kPatience));
    EXPECT_EQ(ReadString(record, u"id"), u"kb1");
    EXPECT_EQ(ReadString(record, u"name"), u"Process Keyboard");
    EXPECT_EQ(ReadUInt32(record, u"model"), 0u);
    const ValueSet& layers = *ReadValueSet(record, u"layers");
    EXPECT_EQ(ReadUInt32(layers, u"count"), 2u);
    EXPECT_EQ(ReadUInt32(*ReadValueSet(layers, u"1"), u"type"), 2u);
    const ValueSet& paths = *ReadValueSet(record, u"appPaths");
    std::u16string zoom(128, u'\0');
    zoom.replace(0, 13, u"/usr/bin/zoom");
    EXPECT_EQ(ReadString(*ReadValueSet(paths, u"0"), u"appPath"), zoom);
    EXPECT_EQ(ReadString(*ReadValueSet(paths, u"7"), u"appPath"), std::u16string(128, u'\0'));

    // "setLed": the frame reaches the keyboard (cell (4, 2) is matrix position (2, 1)).
    EXPECT_EQ(*Ask(*ui, BridgeRequest::SetLed(u"kb1", 4, 2, 255, 0, 0, 1, 0)).Message, ValueSet());
    EXPECT_TRUE(kbemu.ReadUntil("recv SetLed 04 06 00 01 02 01 FF 00 00", kPatience));

    // "updateDevice" held at the compile service: "flashingState" keeps answering.
    auto flash =
        ui->SendMessageAsync(BridgeRequest::UpdateDevice(u"kb1", u"{\"keyboard_name\":\"Never\"}"));
    ASSERT_TRUE(desk.DownloadAsked(kPatience));
    for (int i = 0; i < 5; ++i) {
        const auto state = Ask(*ui, BridgeRequest::Method(method::kFlashingState));
        ASSERT_TRUE(state.Message);
        EXPECT_NE(ReadUInt32(*state.Message, u"result").value_or(0), 0u);
    }
    EXPECT_EQ(flash.wait_for(0ms), std::future_status::timeout);
    desk.AnswerDownload();
    ASSERT_EQ(flash.wait_for(kPatience), std::future_status::ready);
    const auto flashed = flash.get();
    ASSERT_TRUE(flashed.Message);
    EXPECT_EQ(*flashed.Message, BridgeReply::Result(false));  // the error page is no image
    EXPECT_TRUE(notifications->WaitFor("flashingStateUpdated"));

    // Unplugging the keyboard: "keyboardsUpdated".
    notifications->Take();
    ASSERT_TRUE(kbemu.WriteLine("unplug"));
    EXPECT_TRUE(notifications->WaitFor("keyboardsUpdated"));

    // The daemon quits: "exit"; the bridge runs on until the host closes.
    MossfeatherDaemon::dbus::ConnectBus(bus.Address())
        ->GetActivationFactory(MossfeatherDaemon::kDaemonClassId)
        ->Quit();
    EXPECT_TRUE(notifications->WaitFor("exit"));
    EXPECT_FALSE(bridge->Wait(100ms).has_value());
    ui->Close();
    EXPECT_EQ(bridge->Wait(kPatience), 0);

    ASSERT_TRUE(kbemu.WriteLine("quit"));
    EXPECT_EQ(kbemu.Wait(kPatience), 0);
}

TEST(BridgeProcess, EndsAtOnceWithZeroWhenNoHostListens) {
    PrivateBus bus({.serviceFolders = {MOSSFEATHER_BUILD_SERVICE_DIR}});
    TempDir run;
    const auto bridge = StartBridge(bus, run.Path());
    EXPECT_EQ(bridge->Wait(kPatience), 0);
    MossfeatherDaemon::dbus::ConnectBus(bus.Address())
        ->GetActivationFactory(MossfeatherDaemon::kDaemonClassId)
        ->Quit();
}

// SIGTERM and SIGINT end the bridge through its ordinary shutdown: exit code 0, and the
// host sees the connection close.
TEST(BridgeProcess, SignalsEndItWithZeroAndCloseTheHostsConnection) {
    PrivateBus bus({.serviceFolders = {MOSSFEATHER_BUILD_SERVICE_DIR}});
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        testing::TestAppServiceListener host;
        const auto bridge = StartBridge(bus, host);
        auto ui = host.NextAccepted();
        ASSERT_TRUE(ui);
        std::promise<void> closed;
        ui->ServiceClosed([&closed](platform::AppServiceClosedStatus) { closed.set_value(); });
        bridge->Signal(signal);
        EXPECT_EQ(bridge->Wait(kPatience), 0);
        EXPECT_EQ(closed.get_future().wait_for(kPatience), std::future_status::ready);
    }
    MossfeatherDaemon::dbus::ConnectBus(bus.Address())
        ->GetActivationFactory(MossfeatherDaemon::kDaemonClassId)
        ->Quit();
}

TEST(BridgeProcess, EndsWithANonZeroCodeWhenTheDaemonCannotBeActivated) {
    PrivateBus bus;  // no .service file: nothing can start the daemon
    testing::TestAppServiceListener host;
    const auto bridge = StartBridge(bus, host);
    EXPECT_EQ(bridge->Wait(kPatience), 1);
}

}  // namespace
}  // namespace mossfeather::bridge

#endif
