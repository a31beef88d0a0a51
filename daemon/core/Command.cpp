/*
 * Builds the bytes a keyboard receives: EncodeCommand writes a three-byte header, lets the command
 * append its payload, then fills in the payload length.
 */
#include "daemon/core/Command.h"

#include <stdexcept>

namespace mossfeather {

// A SetLed without an animation is refused here, so WritePayload can use it unchecked.
CommandSetLed::CommandSetLed(uint8_t x, uint8_t y, uint8_t c0, uint8_t c1, uint8_t c2,
                             std::unique_ptr<LedAnimation> animation)
    : x(x), y(y), c0(c0), c1(c1), c2(c2), animation(std::move(animation)) {
    if (!this->animation) {
        throw std::invalid_argument("CommandSetLed needs an animation");
    }
}

// Layout: animation type byte, x, y, the three colour bytes, then the animation's own parameters.
void CommandSetLed::WritePayload(std::vector<uint8_t>& out) {
    out.push_back(static_cast<uint8_t>(animation->Type()));
    out.insert(out.end(), {x, y, c0, c1, c2});
    animation->WriteParameters(out);
}

// Example: SwitchLayer(2) gives 05 01 00 02, the length 1 written low byte first. The frame is
// cleared first so a buffer can be reused; a payload over 65535 bytes throws with the frame left
// filled.
void EncodeCommand(Command& command, std::vector<uint8_t>& frame) {
    frame.clear();
    frame.push_back(command.Code());
    frame.push_back(0);
    frame.push_back(0);
    command.WritePayload(frame);
    const std::size_t length = frame.size() - 3;
    if (length > 0xFFFF) {
        throw std::length_error("command payload longer than a frame can carry");
    }
    frame[1] = static_cast<uint8_t>(length & 0xFF);
    frame[2] = static_cast<uint8_t>(length >> 8);
}

}  // namespace mossfeather
