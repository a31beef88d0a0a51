/*
 * Commands the daemon sends to a keyboard: each has a one-byte code and appends its payload bytes.
 * Payload-less commands share one template, SetLed and SwitchLayer carry fields, and EncodeCommand
 * wraps any of them in a frame.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "daemon/core/LedAnimation.h"

namespace mossfeather {

// Each value becomes the first byte of its frame; the underlying type keeps it to one byte.
enum class CommandCode : uint8_t {
    GetVersion = 0,
    GetConfig = 1,
    Connect = 2,
    Reset = 3,
    SetLed = 4,
    SwitchLayer = 5,
    HeartBeat = 6,
};

// A command the daemon sends to a keyboard.
class Command {
public:
    virtual ~Command() = default;
    virtual uint8_t Code() = 0;
    // Appends the payload bytes (without the frame header) to out.
    virtual void WritePayload(std::vector<uint8_t>& out) = 0;
};

// One class per code: the template fixes Code() to kCode and writes an empty payload, so such a
// frame is only the header with length 0.
template <CommandCode kCode>
class CommandWithoutPayload : public Command {
public:
    uint8_t Code() override { return static_cast<uint8_t>(kCode); }
    void WritePayload(std::vector<uint8_t>&) override {}
};

class CommandGetVersion final : public CommandWithoutPayload<CommandCode::GetVersion> {};
class CommandGetConfig final : public CommandWithoutPayload<CommandCode::GetConfig> {};
class CommandConnect final : public CommandWithoutPayload<CommandCode::Connect> {};
class CommandReset final : public CommandWithoutPayload<CommandCode::Reset> {};
class CommandHeartBeat final : public CommandWithoutPayload<CommandCode::HeartBeat> {};

// Construction throws std::invalid_argument when animation is null. x and y are single bytes, so
// positions above 255 cannot be expressed.
class CommandSetLed final : public Command {
public:
    CommandSetLed(uint8_t x, uint8_t y, uint8_t c0, uint8_t c1, uint8_t c2,
                  std::unique_ptr<LedAnimation> animation);
    uint8_t Code() override { return static_cast<uint8_t>(CommandCode::SetLed); }
    void WritePayload(std::vector<uint8_t>& out) override;

    uint8_t x;
    uint8_t y;
    uint8_t c0;
    uint8_t c1;
    uint8_t c2;
    // Owned by the command; WritePayload asks it for its type byte and its parameters.
    std::unique_ptr<LedAnimation> animation;
};

// Its payload is the single layer byte, so a frame is 05 01 00 followed by the layer.
class CommandSwitchLayer final : public Command {
public:
    explicit CommandSwitchLayer(uint8_t layer) : layer(layer) {}
    uint8_t Code() override { return static_cast<uint8_t>(CommandCode::SwitchLayer); }
    void WritePayload(std::vector<uint8_t>& out) override { out.push_back(layer); }

    uint8_t layer;
};

// Builds the whole frame of command into frame: type, 16-bit little-endian length, payload.
void EncodeCommand(Command& command, std::vector<uint8_t>& frame);

}  // namespace mossfeather
