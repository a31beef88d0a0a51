/*
 * Turns each input call of RecordingInput into one text line, which goes both to the debug output
 * and to the shared journal, whose mutex orders the lines. The keyboard layout, the pending layout
 * detector and the send-failure switch are test settings kept under RecordingInput's own mutex.
 * Pause records its line first and then sleeps through the sleeper.
 */
#include "platform/Input.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "platform/Debug.h"

namespace mossfeather::platform {

namespace {

// A virtual key wins over a scan code. For example, virtual key 0x5B going down gives "vk5B+", and
// extended scan code 0x48 going up gives "scE048-".
std::string StrokeText(const KeyStroke& stroke) {
    char text[32];
    const char direction = stroke.keyUp ? '-' : '+';
    if (stroke.virtualKey != 0) {
        std::snprintf(text, sizeof text, "vk%02X%c", stroke.virtualKey, direction);
    } else if (stroke.extended) {
        std::snprintf(text, sizeof text, "scE0%02X%c", stroke.scanCode, direction);
    } else {
        std::snprintf(text, sizeof text, "sc%02X%c", stroke.scanCode, direction);
    }
    return text;
}

const char* MessageText(KeyMessage message) {
    switch (message) {
        case KeyMessage::KeyDown:
            return "keydown";
        case KeyMessage::KeyUp:
            return "keyup";
        case KeyMessage::SysKeyDown:
            return "syskeydown";
        case KeyMessage::SysKeyUp:
            return "syskeyup";
    }
    // Reached only for a value outside the four enumerators.
    return "?";
}

}  // namespace

std::string HandleText(WindowHandle window) {
    char text[32];
    // Upper-case hex with no padding, so 416 becomes "0x1A0".
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(window));
    return text;
}

void InputJournal::Record(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
}

std::vector<std::string> InputJournal::Lines() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller reads it without holding the lock.
    return lines_;
}

void InputJournal::Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

void RecordingInput::Record(std::string line) {
    DebugOutput("input: " + line + "\n");
    journal_.Record(std::move(line));
}

std::size_t RecordingInput::Send(std::span<const KeyStroke> strokes) {
    {
        std::lock_guard lock(mutex_);
        // A failing send records nothing and reports that no strokes went out.
        if (sendFails_) {
            return 0;
        }
    }
    std::string line = "send";
    for (const auto& stroke : strokes) {
        line += ' ';
        line += StrokeText(stroke);
    }
    Record(std::move(line));
    // Every stroke counts as sent. An empty span records "send" on its own and returns 0.
    return strokes.size();
}

bool RecordingInput::PostKeyMessage(WindowHandle window, KeyMessage message,
                                    std::uint16_t virtualKey, std::uint32_t lParam) {
    char text[96];
    std::snprintf(text, sizeof text, "post %s %s vk%02X 0x%08X", HandleText(window).c_str(),
                  MessageText(message), virtualKey, lParam);
    Record(text);
    // The line is recorded even for handle 0, which is the only handle that returns false.
    return window != 0;
}

std::uint32_t RecordingInput::KeyboardLayout() {
    std::lock_guard lock(mutex_);
    if (detect_) {
        // The detector is cleared before it is called, so it runs once. It runs under the mutex,
        // so it must not call this object's layout setters.
        layout_ = std::exchange(detect_, nullptr)();
    }
    return layout_;
}

void RecordingInput::Pause(Duration duration) {
    // Truncated to whole milliseconds, so 1500 microseconds records "pause 1ms".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    Record("pause " + std::to_string(ms) + "ms");
    sleeper_.SleepFor(duration);
}

void RecordingInput::SetKeyboardLayout(std::uint32_t layout) {
    std::lock_guard lock(mutex_);
    // A fixed layout cancels any pending detector.
    detect_ = nullptr;
    layout_ = layout;
}

void RecordingInput::SetKeyboardLayout(std::function<std::uint32_t()> detect) {
    std::lock_guard lock(mutex_);
    detect_ = std::move(detect);
}

void RecordingInput::SetSendFails(bool fails) {
    std::lock_guard lock(mutex_);
    sendFails_ = fails;
}

}  // namespace mossfeather::platform
