#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/kbemu/DeviceSlot.h"
#include "tools/kbemu/Emulator.h"

namespace kbemu {

class Avr109Bootloader;
class PseudoTerminal;

// An emulated keyboard as a USB device that can be flashed. As a keyboard it is an Emulator;
// the Reset command makes it jump to its bootloader: the keyboard is unplugged and a new
// serial port, a new pseudo-terminal served by an Avr109Bootloader, is plugged in. When the
// bootloader is told to leave ('E'), its port is unplugged and the keyboard comes back on
// another new pseudo-terminal, with the same identity in the slot. A worker thread makes
// these moves, calling the slot one call at a time; every method is thread-safe.
class KeyboardDevice {
public:
    enum class Mode { Keyboard, Bootloader };

    struct Options {
        // Plug in as the bootloader, as a device stuck there does.
        bool startInBootloader = false;
        // Called for every command of every keyboard incarnation, on its reader thread.
        std::function<void(const ReceivedCommand&)> onCommand;
        // Called on the worker thread with the flash each time the bootloader is left,
        // before the keyboard comes back.
        std::function<void(const std::vector<uint8_t>&)> onBootloaderExit;
    };

    // Plugs the device in. The slot must outlive this object. Throws std::system_error when
    // no pseudo-terminal can be had, and what the slot throws.
    KeyboardDevice(std::vector<uint8_t> configRecord, uint32_t version, DeviceSlot& slot,
                   Options options);
    KeyboardDevice(std::vector<uint8_t> configRecord, uint32_t version, DeviceSlot& slot)
        : KeyboardDevice(std::move(configRecord), version, slot, Options{}) {}
    // Stops the worker and unplugs whatever is plugged in.
    ~KeyboardDevice();
    KeyboardDevice(const KeyboardDevice&) = delete;
    KeyboardDevice& operator=(const KeyboardDevice&) = delete;

    Mode CurrentMode() const;
    // The keyboard now; null while the device is in its bootloader or moving.
    std::shared_ptr<Emulator> Keyboard() const;
    // The serial port of the current mode.
    std::string SerialPath() const;
    // The flash as the last bootloader session left it (erased before the first one).
    std::vector<uint8_t> Flash() const;
    // How many times the bootloader has been left.
    int BootloaderExits() const;
    // Waits until the device is in mode after at least `exits` bootloader exits.
    bool WaitFor(Mode mode, int exits, std::chrono::milliseconds timeout) const;
    // True once the worker could not make a move: the device is gone.
    bool HasFailed() const;
    // True while the keyboard's serial line is hung up for another reason than a reset: its
    // interfaces stay plugged in, as a USB serial device whose firmware stopped.
    bool IsHungUp() const;
    // Pulls the device out (false) or puts it back in (true) as it is now: the keyboard's
    // interfaces, or the bootloader's port, on the same pseudo-terminal. A move between the
    // two plugs the device in again. Plugging in a keyboard whose line hung up starts it
    // afresh on a new pseudo-terminal, as a device that restarts comes back: its old
    // interfaces go first.
    void SetPlugged(bool plugged);

    // Keyboard() copies must not outlive this object.

private:
    struct Boot;

    void Work();
    void StartKeyboard();    // worker with movesMutex_ held, or constructor
    void StartBootloader();  // worker with movesMutex_ held, or constructor
    void LeaveKeyboard();
    void LeaveBootloader();
    void OnCommand(const ReceivedCommand& command);

    const std::vector<uint8_t> record_;
    const uint32_t version_;
    DeviceSlot& slot_;
    const Options options_;

    // Held for each move and each plug or unplug, so the slot sees one at a time.
    std::mutex movesMutex_;
    bool plugged_ = true;  // guarded by movesMutex_

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Mode mode_ = Mode::Keyboard;
    bool resetPending_ = false;
    bool exitPending_ = false;
    bool stopping_ = false;
    bool failed_ = false;  // the worker could not make a move
    int exits_ = 0;
    std::shared_ptr<Emulator> keyboard_;
    std::unique_ptr<Boot> boot_;
    std::vector<uint8_t> flash_;

    std::thread worker_;
};

}  // namespace kbemu
