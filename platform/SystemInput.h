#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Input.h"
#include "platform/ProcessRunner.h"

namespace mossfeather::platform {

// Input locales of the three layout families the key actions know.
inline constexpr std::uint32_t kUsInputLocale = 0x04090409;
inline constexpr std::uint32_t kFrenchInputLocale = 0x040C040C;
inline constexpr std::uint32_t kGermanInputLocale = 0x04070407;

// Where real key presses go: a virtual keyboard device or an X server.
class KeySink {
public:
    virtual ~KeySink() = default;
    virtual const char* Name() const = 0;
    // Opens the device or connection; false, with the reason in error, when it cannot.
    virtual bool Open(std::string& error) = 0;
    // One Linux key code going down or up; false when it could not be sent.
    virtual bool Key(std::uint16_t keyCode, bool down) = 0;
    virtual void Close() = 0;
};

// Types strokes through a key sink. A stroke that cannot be sent stops the batch:
// every key this input still holds down is released (as far as the sink still takes
// anything) and the sink is closed, so the next Send opens it again. Key messages to
// windows have no Linux counterpart and only go to the debug output.
class SystemInput final : public Input {
public:
    SystemInput(std::unique_ptr<KeySink> sink, std::uint32_t inputLocale, Sleeper& sleeper);
    // The locale is asked of detect at the first KeyboardLayout call, not before.
    SystemInput(std::unique_ptr<KeySink> sink, std::function<std::uint32_t()> detect,
                Sleeper& sleeper);
    ~SystemInput() override;

    // Opens the sink now; false (the reason in error) when it cannot be had.
    bool Open(std::string& error);

    std::size_t Send(std::span<const KeyStroke> strokes) override;
    bool PostKeyMessage(WindowHandle window, KeyMessage message, std::uint16_t virtualKey,
                        std::uint32_t lParam) override;
    std::uint32_t KeyboardLayout() override;
    void Pause(Duration duration) override;

    const char* BackendName() const { return sink_->Name(); }

private:
    void ReleaseHeldAndClose();

    std::unique_ptr<KeySink> sink_;
    std::function<std::uint32_t()> detect_;
    std::once_flag detected_;
    std::uint32_t inputLocale_ = kUsInputLocale;
    Sleeper& sleeper_;
    std::mutex mutex_;
    bool open_ = false;
    std::vector<std::uint16_t> held_;  // in press order
};

// The virtual keyboard of /dev/uinput: created at Open, destroyed at Close.
class UinputKeySink final : public KeySink {
public:
    explicit UinputKeySink(std::string path) : path_(std::move(path)) {}
    ~UinputKeySink() override { Close(); }

    const char* Name() const override { return "uinput"; }
    bool Open(std::string& error) override;
    bool Key(std::uint16_t keyCode, bool down) override;
    void Close() override;

    // The device's folder name under /sys/devices/virtual/input ("input12"), while open.
    std::optional<std::string> SysName() const;

private:
    std::string path_;
    int fd_ = -1;
};

// XTest fake key events on an X display: X key code = Linux key code + 8. A lost
// connection fails the stroke instead of ending the process.
class XTestKeySink final : public KeySink {
public:
    explicit XTestKeySink(std::string display);
    ~XTestKeySink() override;

    const char* Name() const override { return "XTest"; }
    bool Open(std::string& error) override;
    bool Key(std::uint16_t keyCode, bool down) override;
    void Close() override;

    struct Connection;

private:
    std::string display_;
    std::unique_ptr<Connection> connection_;
};

// "fr" is French, "de" German, anything else US.
std::uint32_t InputLocaleOfLayout(const std::string& layout);

// The first layout of the X server's keyboard rules (the root window's
// _XKB_RULES_NAMES); nothing when the display cannot be reached or names none.
std::optional<std::string> LayoutFromXServer(const std::string& display);
// The first layout of "X11 Layout:" in the output of `localectl status`.
std::optional<std::string> LayoutFromLocalectl(const std::string& statusText);
// The first layout of XKBLAYOUT in /etc/default/keyboard's text.
std::optional<std::string> LayoutFromKeyboardFile(const std::string& text);

// What the choice of backend and layout looks at.
struct InputEnvironment {
    std::string backend;  // "uinput", "xtest", "recording", or empty to choose
    std::string layout;   // a layout name that overrides detection, or empty
    std::string uinputPath = "/dev/uinput";
    std::string display;  // the X display, empty when there is none
    std::string keyboardFile = "/etc/default/keyboard";

    // From MOSSFEATHER_INPUT, MOSSFEATHER_KEYBOARD_LAYOUT and DISPLAY.
    static InputEnvironment FromSettings();
};

// The layout's input locale: forced, else from the X server, else from localectl, else
// from the keyboard file; US when none names a layout.
std::uint32_t DetectInputLocale(const InputEnvironment& environment, ProcessRunner& runner);

// Chooses the input once for the process and traces the choice: uinput where the device
// can be made, else XTest where an X display is reachable, else recording (with a
// message that says why nothing is typed). The layout is detected at the first key
// action, through runner, which must outlive the input; a start does not wait for it. A forced
// backend that cannot be had falls back to recording.
std::unique_ptr<Input> OpenSystemInput(InputJournal& journal, Sleeper& sleeper,
                                       const InputEnvironment& environment, ProcessRunner& runner);

}  // namespace mossfeather::platform
