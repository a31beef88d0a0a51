// The firmware flows one at a time, and what they wait for: ports, the enumeration, the image.
#include <gtest/gtest.h>

#include "tests/core/FlashingFlowsRig.h"

namespace mossfeather {

using namespace flashing_test;

// --- one flow at a time ---

TEST(FlashingFlowsConcurrency, RequestsWhileAFlowRunsAreRefusedSilentlyAndKeepItsCancel) {
    // The first Flash is held inside the factory's build until release is set, so the requests
    // below arrive while one flow is running.
    Rig rig;
    const std::string keyboard = rig.PlugKeyboard();
    std::mutex mutex;
    std::condition_variable changed;
    bool building = false;
    bool release = false;
    rig.factory.during = [&] {
        std::unique_lock lock(mutex);
        building = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    };
    std::atomic<bool> result = false;
    std::thread flow([&] { result = rig.core->Flash(keyboard, "{}"); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return building; }));
    }
    // Snapshot of the notifications so far; the refused requests must add none.
    const Strings before = rig.recorder->States();

    EXPECT_FALSE(rig.core->Flash(keyboard, "{}"));
    EXPECT_FALSE(rig.core->ResetFirmware(keyboard, "{}"));
    EXPECT_FALSE(rig.core->RecoverDevice("lumen"));
    EXPECT_EQ(rig.recorder->States(), before);
    EXPECT_EQ(rig.core->GetFlashingState(), static_cast<int>(FlashingState::Building));
    EXPECT_TRUE(rig.core->IsFlashing());
    EXPECT_EQ(rig.core->GetResetFirmwareState(), 0);
    EXPECT_EQ(rig.core->GetRecoverDeviceState(), 0);

    // A request refused after the cancel leaves the cancel in force.
    rig.core->CancelFlashing(true);
    // This refused Flash must not clear the cancel: the held flow still returns true, with no
    // reset, no tool run and only its own build request.
    EXPECT_FALSE(rig.core->Flash(keyboard, "{}"));
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    flow.join();

    EXPECT_TRUE(result.load());
    EXPECT_EQ(rig.resets.load(), 0);
    EXPECT_TRUE(rig.tool.recording.Calls().empty());
    EXPECT_EQ(rig.factory.requests.size(), 1u);
}

// --- what the flows wait for ---

TEST(FlashingFlowsPorts, EnumerationThatTimesOutSendsNoReset) {
    // Both the custom and the example flow run with enumeration withheld after plugging, so the
    // flow's new serial watcher never reports it complete and both waits are kShortWait.
    for (const bool custom : {true, false}) {
        SCOPED_TRACE(custom ? "custom" : "example");
        Rig rig(kShortWait, kShortWait);
        const std::string keyboard = rig.PlugKeyboard();
        ASSERT_FALSE(keyboard.empty());
        rig.backend->WithholdEnumeration();

        EXPECT_FALSE(custom ? rig.core->Flash(keyboard, "{}")
                            : rig.core->ResetFirmware(keyboard, "{}"));

        EXPECT_EQ(rig.resets.load(), 0);
        EXPECT_TRUE(rig.tool.recording.Calls().empty());
        // The keyboard is still listed, having never been reset.
        EXPECT_EQ(rig.core->GetKeyboards().size(), 1u);
    }
}

// onReset runs on the emulated keyboard's thread when the reset arrives, so a second keyboard, its
// serial port and HID interface, appears while the flow waits for the bootloader port.
TEST(FlashingFlowsPorts, KeyboardPluggedDuringTheWaitIsNotTakenAndConnects) {
    Rig rig;
    // A second keyboard comes in after the reset, before the bootloader's port.
    kbemu::Emulator second(testing::LumenOneLayer().record);
    rig.onReset = [&] {
        rig.devices->Add(
            InMemoryDevices::SerialPort("kb2-tty", second.SlavePath(), kVendor, 1, "kb2"));
        rig.devices->Add(InMemoryDevices::Keyboard("kb2", kVendor, 1, "kb2", "Keyboard kb2"));
    };
    const std::string keyboard = rig.PlugKeyboard();
    ASSERT_FALSE(keyboard.empty());

    EXPECT_TRUE(rig.core->ResetFirmware(keyboard, "{}"));

    // The tool still gets the bootloader's port, not kb2's.
    EXPECT_EQ(rig.tool.recording.Calls(), std::vector<Strings>{rig.ToolArguments(
                                              rig.Example("lumen"), rig.slot->BootloaderPath())});
    EXPECT_TRUE(second.WaitForCommand(kbemu::kConnect, kPatience).has_value());
    // Polls every millisecond, up to kPatience, until both keyboards are listed.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::set<std::string> listed;
    while (listed.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
        listed.clear();
        for (Keyboard* k : rig.core->GetKeyboards()) {
            listed.insert(k->DeviceId());
        }
    }
    EXPECT_EQ(listed, (std::set<std::string>{"kb", "kb2"}));
}

TEST(FlashingFlowsPorts, FlashHoldsTheImageLockWhileTheToolWrites) {
    Rig rig;
    const std::string keyboard = rig.PlugKeyboard();
    ASSERT_FALSE(keyboard.empty());
    std::optional<bool> otherThreadGotIt;
    // The probe runs on a separate thread, joined before the tool returns, so its try-lock happens
    // while the flow is writing.
    rig.tool.during = [&] {
        std::thread other(
            [&] { otherThreadGotIt = FirmwareImageLock(std::try_to_lock).OwnsLock(); });
        other.join();
    };

    ASSERT_TRUE(rig.core->Flash(keyboard, "{}"));

    ASSERT_TRUE(otherThreadGotIt.has_value());
    EXPECT_FALSE(*otherThreadGotIt);
    EXPECT_TRUE(FirmwareImageLock(std::try_to_lock).OwnsLock());  // released afterwards
}

}  // namespace mossfeather
