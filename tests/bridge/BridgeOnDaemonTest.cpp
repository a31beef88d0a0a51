// A few requests answered by the daemon's own objects in this process, with the
// emulator's keyboard plugged in.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "appservice/BridgeMessages.h"
#include "bridge/Server.h"
#include "platform/ThreadPool.h"
#include "tests/bridge/InProcessDaemon.h"
#include "tests/support/AppServicePeers.h"
#include "tests/support/WaitUntil.h"

namespace mossfeather::bridge {
namespace {

using namespace std::chrono_literals;
// Bound on the wait for the emulator to record a SetLed command.
constexpr auto kPatience = 10s;
using platform::AppServiceResponseStatus;
using testing::Ask;

TEST(BridgeOnDaemon, RequestsReachTheKeyboardThroughTheInProcessDaemon) {
    testing::InProcessDaemon daemon;
    auto& runtime = daemon.Runtime();
    auto& emulator = daemon.Emulator();
    testing::TestAppServiceListener listener("svc", "fam");
    platform::ThreadPool workers(2);
    // Set when the host closes the connection; the Wait at the end blocks on it.
    auto exitEvent = std::make_shared<ExitEvent>();
    {
        Server server(exitEvent, runtime, workers,
                      {listener.ServiceName(), listener.FamilyName(), listener.SocketPath()});
        server.Start();
        auto ui = listener.NextAccepted();
        ASSERT_TRUE(ui);
        // Answers every notification from the bridge with an empty reply.
        ui->RequestReceived([](auto& args) { args.Request().SendResponseAsync(ValueSet()); });

        // The keyboard as the UI host sees it.
        ValueSet list;
        // Polls because the daemon may not have listed the emulator's keyboard yet; it retries
        // until the list holds exactly one keyboard.
        ASSERT_TRUE(testing::WaitUntil([&] {
            const auto r = Ask(*ui, BridgeRequest::Method(method::kKeyboards));
            const ValueSet* l = r.Message ? ReadValueSet(*r.Message, u"keyboards") : nullptr;
            if (l && ReadUInt32(*l, u"count") == 1u) {
                list = *l;
                return true;
            }
            return false;
        }));
        const ValueSet& record = *ReadValueSet(list, u"0");
        EXPECT_EQ(ReadString(record, u"id"), u"kb1");
        EXPECT_EQ(ReadUInt32(*ReadValueSet(record, u"layers"), u"count"), 2u);
        const ValueSet& paths = *ReadValueSet(record, u"appPaths");
        const auto path0 = ReadString(*ReadValueSet(paths, u"0"), u"appPath");
        // Paths are fixed at 128 UTF-16 units: "C:\app" takes units 0 to 5 and unit 6 is the first
        // NUL of the padding.
        EXPECT_EQ(path0.size(), 128u);
        EXPECT_EQ(path0.substr(0, 6), u"C:\\app");
        EXPECT_EQ(path0[6], u'\0');

        // setLed lights the key on the keyboard; -1 or an unknown id sends nothing, and an
        // unknown id fails the call.
        const std::size_t from = emulator.Commands().size();
        // The -1 argument makes the bridge send nothing, yet it still answers with an empty reply.
        EXPECT_EQ(*Ask(*ui, BridgeRequest::SetLed(u"kb1", 0, 0, 1, 2, 3, -1, 0)).Message,
                  ValueSet());
        EXPECT_EQ(*Ask(*ui, BridgeRequest::SetLed(u"nope", 0, 0, 1, 2, 3, 1, 0)).Message,
                  BridgeReply::Failed(u"No keyboard has the id \"nope\"."));
        EXPECT_EQ(*Ask(*ui, BridgeRequest::SetLed(u"kb1", 0, 0, 1, 2, 3, 1, 0)).Message,
                  ValueSet());
        ASSERT_TRUE(emulator.WaitForCommand(kbemu::kSetLed, kPatience, from));
        // Of the three calls only the last, with a known id and no -1, may reach the keyboard, so
        // exactly one SetLed is expected.
        std::size_t setLeds = 0;
        const auto commands = emulator.Commands();
        for (std::size_t i = from; i < commands.size(); ++i) {
            setLeds += commands[i].code == kbemu::kSetLed ? 1 : 0;
        }
        EXPECT_EQ(setLeds, 1u);

        // An animation type the daemon refuses fails the call: no reply from the bridge.
        EXPECT_EQ(Ask(*ui, BridgeRequest::SetLed(u"kb1", 0, 0, 1, 2, 3, 9, 0)).Status,
                  AppServiceResponseStatus::Failure);

        // Only checks that a result is present; the version's value is not compared.
        EXPECT_TRUE(ReadUInt32(
            *Ask(*ui, BridgeRequest::WithKeyboard(method::kFirmwareVersion, u"kb1")).Message,
            u"result"));
        // The id is compared with case: "KB1" matches nothing and gets the empty reply.
        EXPECT_EQ(*Ask(*ui, BridgeRequest::WithKeyboard(method::kFirmwareVersion, u"KB1")).Message,
                  ValueSet());
        EXPECT_EQ(*Ask(*ui, BridgeRequest::UpdateDevice(u"nope", u"{}")).Message,
                  BridgeReply::Result(false));
        EXPECT_EQ(*Ask(*ui, BridgeRequest::Method(method::kIsFlashing)).Message,
                  BridgeReply::Result(false));
        // Closing the host's end ends the bridge; waiting on exitEvent before server leaves scope
        // makes sure the shutdown has happened.
        ui->Close();
        exitEvent->Wait();
    }
}

}  // namespace
}  // namespace mossfeather::bridge
