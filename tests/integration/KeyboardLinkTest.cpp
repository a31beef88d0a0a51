#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/core/Keyboard.h"
#include "tests/support/EmulatorLink.h"
#include "tools/kbemu/Emulator.h"

using namespace std::chrono_literals;
using namespace mossfeather;
using Bytes = std::vector<uint8_t>;
using mossfeather::testing::kLinkPatience;

namespace {

nlohmann::json Layout() {
    return mossfeather::testing::OneKeyLayout(2);
}

// The daemon's side after a handshake with the emulator over its pseudo-terminal.
struct Link : mossfeather::testing::EmulatorLink {
    Link() : EmulatorLink(Layout()) {}
};

struct LayerWaiter final : KeyboardStateChanged {
    void OnLayerSwitched(Keyboard&, uint8_t layer) override { switched.set_value(layer); }
    std::promise<uint8_t> switched;
};

}  // namespace

TEST(KeyboardLink, HandshakeWithTheEmulatorConnectsAndAHangUpEndsTheReadLoop) {
    Link link;
    ASSERT_NE(link.serial, nullptr) << "cannot open " << link.emulator.SlavePath();
    ASSERT_TRUE(link.result.has_value()) << "no handshake result";
    EXPECT_EQ(link.result->status, KeyboardValidationResult::kConnected);
    EXPECT_EQ(link.result->firmwareVersion, 1u);
    ASSERT_EQ(link.result->layers.size(), 2u);
    EXPECT_EQ(link.result->layers[1]->type, 2);
    ASSERT_EQ(link.result->appPaths.size(), 8u);
    EXPECT_EQ(link.result->appPaths[0].c_str(), std::string("/usr/bin/zoom"));
    // Written is not yet read: wait for the emulator to have the last one.
    ASSERT_TRUE(link.emulator.WaitForCommand(kbemu::kConnect, kLinkPatience));
    std::vector<uint8_t> codes;
    for (const auto& command : link.emulator.Commands()) {
        codes.push_back(command.code);
    }
    EXPECT_EQ(codes, (Bytes{kbemu::kGetVersion, kbemu::kGetConfig, kbemu::kConnect}));

    ASSERT_TRUE(link.serial->IsReading());
    link.emulator.HangUp();
    const auto deadline = std::chrono::steady_clock::now() + kLinkPatience;
    while (link.serial->IsReading() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(link.serial->IsReading());
}

// Under ThreadSanitizer too: the read thread delivers while the keyboard takes over the link.
TEST(KeyboardLinkConcurrency, KeyPressIsAnsweredByItsFeedbackAtTheHalvedPosition) {
    Link link;
    ASSERT_TRUE(link.result && link.result->status == KeyboardValidationResult::kConnected);
    const auto made = link.MakeKeyboard("Lumen");
    Keyboard& keyboard = *made;
    const size_t before = link.emulator.Commands().size();

    // Block (column 2, row 1) holds the key at grid cell (row 3, column 5): matrix x 2, y 1.
    ASSERT_TRUE(link.emulator.SendKeyDown(0, 2, 1));
    const auto led = link.emulator.WaitForCommand(kbemu::kSetLed, kLinkPatience, before);
    ASSERT_TRUE(led.has_value()) << "no feedback reached the emulator";
    EXPECT_EQ(led->payload, (Bytes{5, 2, 1, 0, 0, 0, 232}));  // Momentary 232, colour 0

    // A layer switch goes out and comes back as the keyboard's report.
    LayerWaiter waiter;
    keyboard.AddStateListener(&waiter);
    auto switched = waiter.switched.get_future();
    keyboard.SwitchLayer(1);
    ASSERT_EQ(switched.wait_for(kLinkPatience), std::future_status::ready);
    EXPECT_EQ(switched.get(), 1);
    EXPECT_EQ(keyboard.CurrentLayer(), 1);
    keyboard.RemoveStateListener(&waiter);
}
