#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>

namespace mossfeather {

// The chip the flashing tool is told to write, and the size of its flash: an image with
// data beyond it is no image for this chip.
inline constexpr const char* kFlashingPart = "atmega32u4";
inline constexpr std::size_t kFlashingPartFlashSize = 32 * 1024;

// Progress of the custom-firmware flow (Flash).
enum class FlashingState : int {
    Idle = 0,
    Started = 1,               // the flow has claimed the state
    Preparing = 2,             // isFlashing is set
    Building = 3,              // the compile service builds the image
    WaitingForBootloader = 4,  // the keyboard is sent into its bootloader, its port awaited
    Writing = 5,               // the flashing tool runs
};

// Progress of the example-firmware flow (ResetFirmware). 2 is never used.
enum class ResetFirmwareState : int {
    Idle = 0,
    WaitingForBootloader = 1,
    Writing = 3,
};

// Progress of the recovery flow (RecoverDevice).
enum class RecoverDeviceState : int {
    Idle = 0,
    WaitingForPort = 1,
    Writing = 2,
};

// A flow that cannot run for a reason the user can mend (the example image is not
// installed); its message says why and what it means for the keyboard.
class FirmwareFlowError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bounds of the serial-port waits of the flows.
struct FlashingWaits {
    // For the platform to report the serial ports present before the wait.
    std::chrono::milliseconds enumeration{5000};
    // For the bootloader's port after the keyboard was reset.
    std::chrono::milliseconds bootloaderPort{5000};
    // For a new port in the recovery flow.
    std::chrono::milliseconds newPort{5000};
};

}  // namespace mossfeather
