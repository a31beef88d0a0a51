/*
 * Runs an emulated keyboard that moves between a keyboard incarnation and an AVR109 bootloader,
 * each on its own pseudo-terminal. The constructor plugs in one mode and then starts a worker
 * thread. The keyboard's command listener and the bootloader's exit callback only set
 * resetPending_ or exitPending_ under mutex_ and notify changed_; the worker then runs
 * LeaveKeyboard or LeaveBootloader. mutex_ guards the state that the accessors read and that
 * WaitFor waits on, while movesMutex_ covers plugged_ and every slot call, so the worker's moves
 * and SetPlugged never interleave at the slot.
 */
#include "tools/kbemu/KeyboardDevice.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <exception>

#include "tools/kbemu/Avr109Bootloader.h"
#include "tools/kbemu/PseudoTerminal.h"

namespace kbemu {

namespace {

// How long the bootloader's port stays after its exit for the flashing tool to close it, so
// the answer to 'E' is not lost in the hang-up.
constexpr int kCloseWaitMs = 2000;

// Waits until no program holds the slave side of the pseudo-terminal open.
void WaitForSlaveClosed(int master) {
    // With no events requested, poll returns only for conditions it always reports, such as the
    // hang-up, or after kCloseWaitMs; either way the function then returns.
    pollfd hangUp{master, 0, 0};
    // A signal restarts the wait with the full timeout; any other error ends it.
    while (::poll(&hangUp, 1, kCloseWaitMs) < 0 && errno == EINTR) {
    }
}

}  // namespace

// pty is declared first, so it is built before the bootloader that is given it and destroyed after
// it.
struct KeyboardDevice::Boot {
    explicit Boot(std::function<void()> onExit) : bootloader(pty, std::move(onExit)) {}
    PseudoTerminal pty;
    Avr109Bootloader bootloader;
};

KeyboardDevice::KeyboardDevice(std::vector<uint8_t> configRecord, uint32_t version,
                               DeviceSlot& slot, Options options)
    : record_(std::move(configRecord)),
      version_(version),
      slot_(slot),
      options_(std::move(options)),
      flash_(Avr109Bootloader::kFlashSize, 0xFF) {
    if (options_.startInBootloader) {
        StartBootloader();
    } else {
        StartKeyboard();
    }
    // The worker starts last, so the first plug happens on this thread without movesMutex_; if a
    // Start call throws, no thread exists and the destructor never runs.
    worker_ = std::thread([this] { Work(); });
}

KeyboardDevice::~KeyboardDevice() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so the worker's wait predicate cannot miss it; the join below means
        // no move is in flight afterwards.
        stopping_ = true;
    }
    changed_.notify_all();
    worker_.join();

    std::shared_ptr<Emulator> keyboard;
    std::unique_ptr<Boot> boot;
    {
        std::lock_guard lock(mutex_);
        // The locals are declared before the moves guard, so the incarnations are destroyed only
        // after the guard is released, once the slot has been told to unplug.
        keyboard = std::move(keyboard_);
        boot = std::move(boot_);
    }
    std::lock_guard moves(movesMutex_);
    // Slot errors are printed instead of leaving the destructor.
    try {
        if (keyboard && plugged_) {
            slot_.UnplugKeyboard();
        }
        if (boot && plugged_) {
            slot_.UnplugBootloader();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kbemu: unplugging failed: %s\n", e.what());
    }
}

KeyboardDevice::Mode KeyboardDevice::CurrentMode() const {
    std::lock_guard lock(mutex_);
    return mode_;
}

std::shared_ptr<Emulator> KeyboardDevice::Keyboard() const {
    std::lock_guard lock(mutex_);
    return mode_ == Mode::Keyboard ? keyboard_ : nullptr;
}

std::string KeyboardDevice::SerialPath() const {
    std::lock_guard lock(mutex_);
    if (keyboard_) {
        return keyboard_->SlavePath();
    }
    return boot_ ? boot_->pty.SlavePath() : std::string();
}

std::vector<uint8_t> KeyboardDevice::Flash() const {
    std::lock_guard lock(mutex_);
    return flash_;
}

int KeyboardDevice::BootloaderExits() const {
    std::lock_guard lock(mutex_);
    return exits_;
}

bool KeyboardDevice::WaitFor(Mode mode, int exits, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Uses >= so that a count already passed returns at once; the result is false on timeout.
    return changed_.wait_for(lock, timeout, [&] { return mode_ == mode && exits_ >= exits; });
}

bool KeyboardDevice::HasFailed() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

bool KeyboardDevice::IsHungUp() const {
    std::lock_guard lock(mutex_);
    // A reset hangs the emulator up on purpose, so resetPending_ keeps that hang-up from being
    // reported or restarted by SetPlugged.
    return mode_ == Mode::Keyboard && !resetPending_ && keyboard_ && keyboard_->IsHungUp();
}

void KeyboardDevice::SetPlugged(bool plugged) {
    std::lock_guard moves(movesMutex_);
    // Only movesMutex_ is held here, because IsHungUp locks mutex_ itself.
    if (plugged && IsHungUp()) {
        std::shared_ptr<Emulator> dead;
        {
            std::lock_guard lock(mutex_);
            dead = std::move(keyboard_);
        }
        if (plugged_) {
            slot_.UnplugKeyboard();
            plugged_ = false;
        }
        // The dead emulator goes after its interfaces are unplugged and before StartKeyboard makes
        // a new one on a new pseudo-terminal.
        dead.reset();
        StartKeyboard();
        return;
    }
    // Repeating the current state does nothing.
    if (plugged_ == plugged) {
        return;
    }
    std::string keyboardPath;
    std::string bootloaderPath;
    {
        std::lock_guard lock(mutex_);
        // The path is copied under mutex_, and the slot is called without it, so accessors never
        // wait on the slot; if no path is found, only plugged_ changes.
        if (mode_ == Mode::Keyboard && keyboard_) {
            keyboardPath = keyboard_->SlavePath();
        } else if (mode_ == Mode::Bootloader && boot_) {
            bootloaderPath = boot_->pty.SlavePath();
        }
    }
    if (!keyboardPath.empty()) {
        plugged ? slot_.PlugKeyboard(keyboardPath) : slot_.UnplugKeyboard();
    } else if (!bootloaderPath.empty()) {
        plugged ? slot_.PlugBootloader(bootloaderPath) : slot_.UnplugBootloader();
    }
    plugged_ = plugged;
}

void KeyboardDevice::Work() {
    try {
        for (;;) {
            std::unique_lock lock(mutex_);
            // stopping_ is checked first, so pending moves are dropped on destruction; when both
            // flags are set, the reset is handled first.
            changed_.wait(lock, [this] { return stopping_ || resetPending_ || exitPending_; });
            if (stopping_) {
                return;
            }
            const bool reset = resetPending_;
            // Unlocked because the Leave methods take movesMutex_ and then mutex_, and call the
            // slot.
            lock.unlock();
            if (reset) {
                LeaveKeyboard();
            } else {
                LeaveBootloader();
            }
        }
    } catch (const std::exception& e) {
        // After any failed move, the worker is gone for good: HasFailed reports it, and later
        // resets or exits are never handled.
        std::fprintf(stderr, "kbemu: device failed: %s\n", e.what());
        std::lock_guard lock(mutex_);
        failed_ = true;
    }
}

void KeyboardDevice::StartKeyboard() {
    auto keyboard = std::make_shared<Emulator>(record_, version_);
    keyboard->SetCommandListener([this](const ReceivedCommand& command) { OnCommand(command); });
    {
        std::lock_guard lock(mutex_);
        // Published before the plug, but mode_ changes only after the slot accepts it, so
        // Keyboard() returns null until then.
        keyboard_ = keyboard;
    }
    slot_.PlugKeyboard(keyboard->SlavePath());
    plugged_ = true;
    {
        std::lock_guard lock(mutex_);
        mode_ = Mode::Keyboard;
    }
    changed_.notify_all();
}

void KeyboardDevice::StartBootloader() {
    // The exit callback only raises a flag; the worker makes the move.
    auto boot = std::make_unique<Boot>([this] {
        {
            std::lock_guard lock(mutex_);
            exitPending_ = true;
        }
        changed_.notify_all();
    });
    // Read before boot is moved into boot_.
    const std::string path = boot->pty.SlavePath();
    {
        std::lock_guard lock(mutex_);
        boot_ = std::move(boot);
    }
    slot_.PlugBootloader(path);
    plugged_ = true;
    {
        std::lock_guard lock(mutex_);
        mode_ = Mode::Bootloader;
    }
    changed_.notify_all();
}

// The keyboard jumped to its bootloader: its interfaces go, the bootloader's port comes.
void KeyboardDevice::LeaveKeyboard() {
    // Held across the whole move, so SetPlugged cannot act between the unplug and the new plug.
    std::lock_guard moves(movesMutex_);
    std::shared_ptr<Emulator> keyboard;
    {
        std::lock_guard lock(mutex_);
        keyboard = std::move(keyboard_);
        resetPending_ = false;
    }
    // When unplugged, nothing is unplugged here, yet StartBootloader plugs in and sets plugged_,
    // so a move always ends plugged in.
    if (plugged_) {
        slot_.UnplugKeyboard();
    }
    // Drops only this reference; Keyboard() copies keep the emulator alive.
    keyboard.reset();
    StartBootloader();
}

// The bootloader was left: its port goes, the keyboard comes back on a new port.
void KeyboardDevice::LeaveBootloader() {
    std::lock_guard moves(movesMutex_);
    std::unique_ptr<Boot> boot;
    {
        std::lock_guard lock(mutex_);
        boot = std::move(boot_);
        exitPending_ = false;
    }
    boot->bootloader.Stop();
    std::vector<uint8_t> flash = boot->bootloader.Flash();
    // The master is closed only after the flashing tool closes its end or the wait times out.
    WaitForSlaveClosed(boot->pty.MasterFd());
    boot.reset();
    // This runs before exits_ grows, so a WaitFor on the new count returns only after the callback
    // has finished.
    if (options_.onBootloaderExit) {
        options_.onBootloaderExit(flash);
    }
    {
        std::lock_guard lock(mutex_);
        flash_ = std::move(flash);
        ++exits_;
    }
    if (plugged_) {
        slot_.UnplugBootloader();
    }
    StartKeyboard();
}

void KeyboardDevice::OnCommand(const ReceivedCommand& command) {
    if (options_.onCommand) {
        options_.onCommand(command);
    }
    // Only the reset changes mode; other commands are just passed on.
    if (command.code == kReset) {
        // The emulator hangs up right after this: the worker takes it from here.
        {
            std::lock_guard lock(mutex_);
            resetPending_ = true;
        }
        changed_.notify_all();
    }
}

}  // namespace kbemu
