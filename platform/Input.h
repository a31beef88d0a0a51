#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/Automation.h"
#include "platform/Executor.h"

namespace mossfeather::platform {

// One key going down or up, given by virtual key or, when virtualKey is 0, by scan
// code (extended: the code carries the 0xE0 prefix).
struct KeyStroke {
    std::uint16_t virtualKey = 0;
    std::uint16_t scanCode = 0;
    bool extended = false;
    bool keyUp = false;
};

// Key messages that can be posted to one window.
enum class KeyMessage { KeyDown, KeyUp, SysKeyDown, SysKeyUp };

// Synthesised keyboard input.
class Input {
public:
    virtual ~Input() = default;
    // Sends the strokes in order as one batch; returns how many went out. A stroke that
    // cannot be sent ends the batch, and an input that types for real then releases
    // every key it still holds down.
    virtual std::size_t Send(std::span<const KeyStroke> strokes) = 0;
    // Posts a key message to one window's queue (the window need not be in front).
    virtual bool PostKeyMessage(WindowHandle window, KeyMessage message, std::uint16_t virtualKey,
                                std::uint32_t lParam) = 0;
    // The input locale identifier of the keyboard layout in use (language in the low
    // 16 bits, device in the high 16 bits).
    virtual std::uint32_t KeyboardLayout() = 0;
    // Waits between strokes.
    virtual void Pause(Duration duration) = 0;
};

// A window handle as the journal writes it ("0x1A0").
std::string HandleText(WindowHandle window);

// An ordered record of the input and window calls made, as text lines:
//   "send vk5B+ vk26+ vk26- vk5B-"    (scan codes as sc38+, extended as scE048+)
//   "post 0x100 syskeydown vk12 0x203E0001"
//   "pause 100ms"
//   "foreground 0x100 ok" / "foreground 0x100 refused"
//   "top 0x100 ok", "switch 0x100", "show 0x100 restore"
class InputJournal {
public:
    void Record(std::string line);
    std::vector<std::string> Lines() const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Records what it would send, writes it to the debug output, and pauses through a
// sleeper: the input of tests, and the last resort where nothing can type.
class RecordingInput final : public Input {
public:
    RecordingInput(InputJournal& journal, Sleeper& sleeper)
        : journal_(journal), sleeper_(sleeper) {}

    std::size_t Send(std::span<const KeyStroke> strokes) override;
    bool PostKeyMessage(WindowHandle window, KeyMessage message, std::uint16_t virtualKey,
                        std::uint32_t lParam) override;
    std::uint32_t KeyboardLayout() override;
    void Pause(Duration duration) override;

    // Tests choose the layout and make sends fail (nothing goes out).
    void SetKeyboardLayout(std::uint32_t layout);
    // The layout is asked of detect at the next KeyboardLayout call.
    void SetKeyboardLayout(std::function<std::uint32_t()> detect);
    void SetSendFails(bool fails);

private:
    void Record(std::string line);

    InputJournal& journal_;
    Sleeper& sleeper_;
    std::mutex mutex_;
    std::uint32_t layout_ = 0x04090409;  // US English
    std::function<std::uint32_t()> detect_;
    bool sendFails_ = false;
};

}  // namespace mossfeather::platform
