/*
 * Drives an emulated keyboard through its life as a USB device. KeyboardDevice serves a keyboard
 * on one serial port and moves to an AVR109 bootloader on a new port when a reset frame arrives.
 * It comes back as a keyboard once a flashing tool leaves the bootloader. The tests reach the
 * device only through serial ports opened by path, then check the plug and unplug moves it reports
 * to a RecordingSlot, the paths it announced and the flash image it ends with. Mode changes are
 * awaited with WaitFor and a timeout.
 */
#include "tools/kbemu/KeyboardDevice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/SerialPort.h"
#include "tests/support/ConfigRecordFixtures.h"
#include "tools/kbemu/Avr109Bootloader.h"

using namespace std::chrono_literals;
using kbemu::KeyboardDevice;
using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

namespace {

// Safety net for waits that normally end at once.
constexpr auto kTimeout = 5000ms;

// Records the moves as "plug keyboard", "unplug keyboard", ..., and the paths plugged in.
class RecordingSlot final : public kbemu::DeviceSlot {
public:
    void PlugKeyboard(const std::string& path) override { Add("plug keyboard", path); }
    void UnplugKeyboard() override { Add("unplug keyboard", {}); }
    void PlugBootloader(const std::string& path) override { Add("plug bootloader", path); }
    void UnplugBootloader() override { Add("unplug bootloader", {}); }

    Strings Moves() const {
        std::lock_guard lock(mutex_);
        return moves_;
    }
    Strings Paths() const {
        std::lock_guard lock(mutex_);
        return paths_;
    }

private:
    // Unplug calls pass an empty path, which is skipped, so Paths() lists only the ports announced
    // by plug moves, in order.
    void Add(const char* move, const std::string& path) {
        std::lock_guard lock(mutex_);
        moves_.push_back(move);
        if (!path.empty()) {
            paths_.push_back(path);
        }
    }
    // Guards both lists so the copy returned by Moves or Paths is taken whole while the device may
    // still be adding to them.
    mutable std::mutex mutex_;
    Strings moves_;
    Strings paths_;
};

// Sends bytes and reads the answer of the given size.
Bytes Exchange(mossfeather::platform::SerialPort& port, const Bytes& bytes, size_t answerSize) {
    EXPECT_TRUE(port.WriteAll(bytes.data(), bytes.size()));
    Bytes answer;
    // Reads until answerSize bytes have arrived or a read returns anything but Data, so a short
    // answer means a read ended without data. It never asks for more than is still missing,
    // leaving later bytes for the next exchange.
    while (answer.size() < answerSize) {
        uint8_t buffer[64];
        const auto read = port.Read(buffer, std::min(sizeof buffer, answerSize - answer.size()));
        if (read.status != mossfeather::platform::SerialPort::ReadResult::Status::Data) {
            break;
        }
        answer.insert(answer.end(), buffer, buffer + read.count);
    }
    return answer;
}

// As a flashing tool would: writes bytes at the start of flash, then leaves the bootloader.
void WriteFlashAndLeave(const std::string& path, const Bytes& bytes) {
    auto port = mossfeather::platform::OpenSerialPort(path);
    ASSERT_NE(port, nullptr);
    // AVR109: 'A' sets the address to 0 (high byte, then low byte), 'B' loads a flash ('F') block
    // whose size is sent as high byte 0 and low byte count, and 'E' leaves the bootloader; each
    // answers a carriage return. Only the low size byte is sent, so bytes must be at most 255
    // long.
    EXPECT_EQ(Exchange(*port, {'A', 0, 0}, 1), Bytes{'\r'});
    Bytes block = {'B', 0, static_cast<uint8_t>(bytes.size()), 'F'};
    block.insert(block.end(), bytes.begin(), bytes.end());
    EXPECT_EQ(Exchange(*port, block, 1), Bytes{'\r'});
    EXPECT_EQ(Exchange(*port, {'E'}, 1), Bytes{'\r'});
}

// The keyboard answers GetVersion on its port.
bool AnswersAsKeyboard(const std::string& path) {
    auto port = mossfeather::platform::OpenSerialPort(path);
    // GetVersion is a frame of type 0 with an empty payload; the port counts as a keyboard only if
    // exactly seven bytes come back before a read ends.
    return port && Exchange(*port, {0x00, 0x00, 0x00}, 7).size() == 7;
}

Bytes ErasedFlashStartingWith(const Bytes& bytes) {
    // The whole kFlashSize image filled with 0xFF, with bytes copied over its start, as the
    // bootloader holds it after a write at address 0.
    Bytes flash(kbemu::Avr109Bootloader::kFlashSize, 0xFF);
    std::copy(bytes.begin(), bytes.end(), flash.begin());
    return flash;
}

const Bytes& Record() {
    return mossfeather::testing::LumenOneLayer().record;
}

}  // namespace

TEST(KeyboardDevice, ResetGoesToANewBootloaderPortAndLeavingItBringsTheKeyboardBack) {
    RecordingSlot slot;
    std::vector<Bytes> exitFlashes;
    KeyboardDevice::Options options;
    options.onBootloaderExit = [&](const Bytes& flash) { exitFlashes.push_back(flash); };
    KeyboardDevice device(Record(), 1, slot, options);
    const std::string keyboardPath = device.SerialPath();
    ASSERT_TRUE(AnswersAsKeyboard(keyboardPath));

    {
        auto port = mossfeather::platform::OpenSerialPort(keyboardPath);
        ASSERT_NE(port, nullptr);
        // A frame of type 3 with an empty payload; writing it makes the device leave keyboard mode
        // for its bootloader.
        const uint8_t reset[] = {0x03, 0x00, 0x00};
        ASSERT_TRUE(port->WriteAll(reset, sizeof reset));
        ASSERT_TRUE(device.WaitFor(KeyboardDevice::Mode::Bootloader, 0, kTimeout));
    }
    // In bootloader mode there is no keyboard object, and a reset does not count as a hang-up.
    EXPECT_EQ(device.Keyboard(), nullptr);
    EXPECT_FALSE(device.IsHungUp());
    const std::string bootloaderPath = device.SerialPath();

    const Bytes written = {0x0C, 0x94, 0x56, 0x00};
    WriteFlashAndLeave(bootloaderPath, written);
    ASSERT_TRUE(device.WaitFor(KeyboardDevice::Mode::Keyboard, 1, kTimeout));

    // The reset unplugs the keyboard before plugging in the bootloader, and leaving the bootloader
    // does the reverse, which gives five moves in all.
    EXPECT_EQ(slot.Moves(), (Strings{"plug keyboard", "unplug keyboard", "plug bootloader",
                                     "unplug bootloader", "plug keyboard"}));
    const Strings paths = slot.Paths();
    // Three announced paths: the first keyboard, then the bootloader, then the new keyboard, which
    // is the device's current path.
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths[1], bootloaderPath);
    EXPECT_EQ(paths[2], device.SerialPath());
    EXPECT_EQ(device.Flash(), ErasedFlashStartingWith(written));
    // onBootloaderExit ran exactly once, with the flash as it stood when the bootloader was left.
    EXPECT_EQ(exitFlashes, std::vector<Bytes>{ErasedFlashStartingWith(written)});
    EXPECT_TRUE(AnswersAsKeyboard(device.SerialPath()));
}

TEST(KeyboardDevice, StartsInItsBootloaderWhenAsked) {
    RecordingSlot slot;
    KeyboardDevice::Options options;
    options.startInBootloader = true;
    KeyboardDevice device(Record(), 1, slot, options);
    EXPECT_EQ(device.CurrentMode(), KeyboardDevice::Mode::Bootloader);
    EXPECT_EQ(device.Keyboard(), nullptr);
    // Starting in the bootloader plugs in no keyboard before it.
    EXPECT_EQ(slot.Moves(), (Strings{"plug bootloader"}));

    WriteFlashAndLeave(device.SerialPath(), {0xAA, 0xBB});
    ASSERT_TRUE(device.WaitFor(KeyboardDevice::Mode::Keyboard, 1, kTimeout));
    EXPECT_EQ(device.Flash(), ErasedFlashStartingWith({0xAA, 0xBB}));
    EXPECT_TRUE(AnswersAsKeyboard(device.SerialPath()));
}

// A hung-up line leaves the device plugged in, dead, as a USB serial device whose firmware
// stopped; plugging it in starts a keyboard afresh on a new port, its old interfaces gone
// first, whether or not it was unplugged meanwhile.
TEST(KeyboardDevice, HungUpKeyboardStaysUntilPluggedInAfresh) {
    for (const bool unplugFirst : {false, true}) {
        SCOPED_TRACE(unplugFirst ? "unplugged, then plugged" : "plugged as it is");
        RecordingSlot slot;
        {
            KeyboardDevice device(Record(), 1, slot);
            const std::string deadPath = device.SerialPath();
            // After HangUp the device is hung up but not failed. It stays in Keyboard mode and
            // plugged in, with no unplug recorded.
            device.Keyboard()->HangUp();
            EXPECT_TRUE(device.IsHungUp());
            EXPECT_FALSE(device.HasFailed());
            EXPECT_EQ(device.CurrentMode(), KeyboardDevice::Mode::Keyboard);
            EXPECT_EQ(slot.Moves(), (Strings{"plug keyboard"}));

            if (unplugFirst) {
                device.SetPlugged(false);
            }
            // Both branches record the same moves. Unplugged first, SetPlugged(false) records the
            // unplug and SetPlugged(true) the plug; otherwise SetPlugged(true) alone unplugs the
            // dead keyboard and plugs in a fresh one.
            device.SetPlugged(true);
            EXPECT_FALSE(device.IsHungUp());
            EXPECT_TRUE(AnswersAsKeyboard(device.SerialPath()));
            EXPECT_EQ(slot.Paths(), (Strings{deadPath, device.SerialPath()}));
        }
        // Destroying the device at the end of the scope adds the final unplug.
        EXPECT_EQ(slot.Moves(), (Strings{"plug keyboard", "unplug keyboard", "plug keyboard",
                                         "unplug keyboard"}));
    }
}

// Unplugging and plugging in again acts on the device as it is: the keyboard, or, in its
// bootloader, the bootloader's port on the same pseudo-terminal, which still takes an image.
TEST(KeyboardDevice, ReplugMovesThePortOfTheCurrentMode) {
    RecordingSlot slot;
    KeyboardDevice device(Record(), 1, slot);
    const std::string keyboardPath = device.SerialPath();
    device.SetPlugged(false);
    device.SetPlugged(false);  // already out: nothing moves
    device.SetPlugged(true);
    {
        auto port = mossfeather::platform::OpenSerialPort(keyboardPath);
        ASSERT_NE(port, nullptr);
        const uint8_t reset[] = {0x03, 0x00, 0x00};
        ASSERT_TRUE(port->WriteAll(reset, sizeof reset));
        ASSERT_TRUE(device.WaitFor(KeyboardDevice::Mode::Bootloader, 0, kTimeout));
    }
    const std::string bootloaderPath = device.SerialPath();
    device.SetPlugged(false);
    device.SetPlugged(true);
    EXPECT_EQ(slot.Moves(),
              (Strings{"plug keyboard", "unplug keyboard", "plug keyboard", "unplug keyboard",
                       "plug bootloader", "unplug bootloader", "plug bootloader"}));
    // Replugging reuses the port of the current mode, so the keyboard path and the bootloader path
    // are each announced twice.
    EXPECT_EQ(slot.Paths(), (Strings{keyboardPath, keyboardPath, bootloaderPath, bootloaderPath}));

    // The replugged bootloader port still takes an image and leads back to a working keyboard.
    WriteFlashAndLeave(bootloaderPath, {0x01, 0x02});
    ASSERT_TRUE(device.WaitFor(KeyboardDevice::Mode::Keyboard, 1, kTimeout));
    EXPECT_EQ(device.Flash(), ErasedFlashStartingWith({0x01, 0x02}));
    EXPECT_TRUE(AnswersAsKeyboard(device.SerialPath()));
}
