// keyboard_demo PORT [--seconds N]
// Connects the daemon's keyboard code to the keyboard on the serial port PORT (in the demo,
// the emulator's pseudo-terminal): runs the handshake, prints the decoded keyboard, then
// prints every event it receives, every key action it runs, every command it sends and
// every layer switch, until the link hangs up or N seconds (default 30) have passed.
// Exit status 0 when the handshake succeeded and the link ended by hang-up.
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/Keyboard.h"
#include "daemon/core/KeyboardAction.h"
#include "daemon/core/KeyboardConnectionSerialWindows.h"
#include "daemon/core/KeyboardProtocol.h"
#include "daemon/core/LayerIcon.h"
#include "platform/SerialPort.h"
#include "platform/ThreadPool.h"

namespace {

using namespace mossfeather;
using ByteReceiver = KeyboardConnection::Receiver;

std::mutex printMutex;

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
    std::lock_guard lock(printMutex);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fputc('\n', stdout);
}

const char* LayerTypeName(int32_t type) {
    static const char* const names[] = {"Custom", "Custom", "Zoom",  "Zoom",        "Teams",
                                        "Teams",  "Skype",  "Skype", "Google Meet", "Google Meet"};
    if (type >= 0 && type < 10) {
        return names[type];
    }
    return "unknown";
}

const char* AnimationName(uint8_t type) {
    static const char* const names[] = {"Off",          "Steady",    "Blink", "Like",
                                        "LeaveMeeting", "Momentary", "Error"};
    return type < 7 ? names[type] : "unknown";
}

std::string Codes(const std::vector<uint32_t>& codes) {
    std::string text;
    for (uint32_t code : codes) {
        if (!text.empty()) {
            text.push_back(' ');
        }
        text.append(std::to_string(code));
    }
    return text.empty() ? "none" : text;
}

std::string Colour(const std::optional<Rgb>& colour) {
    if (!colour) {
        return "none";
    }
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", colour->r, colour->g, colour->b);
    return text;
}

std::string Icon(const std::optional<KeyIcon>& icon) {
    if (!icon) {
        return "none";
    }
    if (const auto* custom = std::get_if<CustomIcon>(&*icon)) {
        return "custom " + std::to_string(custom->id);
    }
    return "predefined " + std::to_string(std::get<PredefinedIcon>(*icon).id);
}

void PrintKeyboard(const std::vector<std::unique_ptr<LayerConfig>>& layers, uint8_t current) {
    Say("%zu layers, current layer %u", layers.size(), current);
    for (size_t l = 0; l < layers.size(); ++l) {
        const LayerConfig& layer = *layers[l];
        Say("  layer %zu: type %d (%s)", l, layer.type, LayerTypeName(layer.type));
        for (size_t row = 0; row < layer.keys.size(); ++row) {
            for (size_t cell = 0; cell < layer.keys[row].size(); ++cell) {
                if (!layer.keys[row][cell]) {
                    continue;
                }
                const KeyConfig& key = *layer.keys[row][cell];
                const auto* action =
                    dynamic_cast<const KeyboardActionMacrosWindows*>(key.action.get());
                Say("    key at grid row %zu, cell %zu: size %dx%d, action type %d, icon %s, "
                    "colours %s (inactive) %s (active), key codes %s",
                    row, cell, key.width, key.height, action ? action->ActionType() : -1,
                    Icon(key.icon).c_str(), Colour(key.inactiveColor).c_str(),
                    Colour(key.activeColor).c_str(),
                    action ? Codes(action->KeyCodes()).c_str() : "none");
            }
        }
    }
}

// Describes a command frame the keyboard code writes.
std::string DescribeCommand(const uint8_t* frame, uint32_t size) {
    if (size < 3) {
        return "a short frame";
    }
    const uint8_t* p = frame + 3;
    const uint32_t length = size - 3;
    switch (frame[0]) {
        case static_cast<uint8_t>(CommandCode::SetLed):
            if (length >= 6) {
                std::string text = std::string("SetLed: ") + AnimationName(p[0]) + " at x " +
                                   std::to_string(p[1]) + ", y " + std::to_string(p[2]) +
                                   ", colour " + std::to_string(p[3]) + " " + std::to_string(p[4]) +
                                   " " + std::to_string(p[5]);
                if (length > 6) {
                    text += ", parameter " + std::to_string(p[6]);
                }
                return text;
            }
            return "SetLed (short)";
        case static_cast<uint8_t>(CommandCode::SwitchLayer):
            return length >= 1 ? "SwitchLayer: layer " + std::to_string(p[0]) : "SwitchLayer";
        case static_cast<uint8_t>(CommandCode::HeartBeat):
            return "HeartBeat";
        case static_cast<uint8_t>(CommandCode::Reset):
            return "Reset";
        default:
            return "command " + std::to_string(frame[0]);
    }
}

// Prints what passes over the keyboard's link: decoded inbound events, outbound commands.
class LoggingConnection final : public KeyboardConnection,
                                public KeyboardConnection::Receiver,
                                public EventReceived {
public:
    explicit LoggingConnection(std::unique_ptr<KeyboardConnection> inner)
        : inner_(std::move(inner)) {
        reader_.receiver = this;
    }
    ~LoggingConnection() override { inner_->ClearReceiver(this); }

    void Write(const uint8_t* data, uint32_t size, std::function<void(bool)> done) override {
        Say("sent %s", DescribeCommand(data, size).c_str());
        inner_->Write(data, size, std::move(done));
    }
    void SetReceiver(ByteReceiver* receiver) override {
        {
            std::lock_guard lock(mutex_);
            outer_ = receiver;
        }
        inner_->SetReceiver(receiver ? this : nullptr);
    }
    void ClearReceiver(ByteReceiver* receiver) override {
        {
            std::lock_guard lock(mutex_);
            if (outer_ != receiver) {
                return;
            }
            outer_ = nullptr;
        }
        inner_->ClearReceiver(this);
    }

    // Inbound bytes: described, then passed on unchanged.
    void OnBytes(const uint8_t* data, uint32_t length) override {
        reader_.OnBytes(data, length);
        ByteReceiver* outer = nullptr;
        {
            std::lock_guard lock(mutex_);
            outer = outer_;
        }
        if (outer) {
            outer->OnBytes(data, length);
        }
    }
    void OnEvent(std::unique_ptr<Event> event) override {
        if (auto* down = dynamic_cast<EventKeyDown*>(event.get())) {
            Say("received KeyDown: layer %u, block column %u, row %u", down->layer, down->column,
                down->row);
        } else if (auto* switched = dynamic_cast<EventLayerSwitched*>(event.get())) {
            Say("received LayerSwitched: layer %u", switched->layer);
        } else if (dynamic_cast<EventSwitchLayerComboDown*>(event.get())) {
            Say("received the layer combination");
        } else {
            Say("received event type %d", event->Type());
        }
    }

private:
    std::unique_ptr<KeyboardConnection> inner_;
    KeyboardProtocol::State::FrameReader reader_;  // read thread only
    std::mutex mutex_;
    ByteReceiver* outer_ = nullptr;
};

// Key actions have no effect on the computer yet: print what would run.
class PrintingRunner final : public KeyActionRunner {
public:
    void Run(const KeyboardActionMacrosWindows& action, std::string appPath) override {
        Say("key action runs: action type %d on a %s layer, key codes %s, path \"%s\"",
            action.ActionType(), LayerTypeName(action.LayerType()),
            Codes(action.KeyCodes()).c_str(), appPath.c_str());
    }
};

class PrintingIcon final : public LayerIconSink {
public:
    void SetLayerIcon(int layerType) override {
        Say("tray icon shows layer type %d (%s)", layerType,
            layerType == kNoKeyboardLayerType ? "no keyboard" : LayerTypeName(layerType));
    }
};

class PrintingListener final : public KeyboardStateChanged {
public:
    void OnLayerSwitched(Keyboard& keyboard, uint8_t layer) override {
        Say("current layer is now %u (%s)", layer, LayerTypeName(keyboard.Layers()[layer]->type));
    }
};

int Usage() {
    std::fputs("usage: keyboard_demo PORT [--seconds N]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // the demo script reads it line by line
    if (argc != 2 && argc != 4) {
        return Usage();
    }
    const std::string path = argv[1];
    int seconds = 30;
    if (argc == 4) {
        const std::string flag = argv[2];
        const char* end = argv[3] + std::char_traits<char>::length(argv[3]);
        const auto [ptr, ec] = std::from_chars(argv[3], end, seconds);
        if (flag != "--seconds" || ec != std::errc() || ptr != end || seconds <= 0) {
            return Usage();
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);

    platform::ThreadPool pool(2);
    Say("opening %s", path.c_str());
    auto port = platform::OpenSerialPort(path);
    if (!port) {
        Say("cannot open %s", path.c_str());
        return 1;
    }
    auto serial = std::make_unique<KeyboardConnectionSerialWindows>(std::move(port), pool);
    KeyboardConnectionSerialWindows* link = serial.get();
    serial->StartReading();

    Say("handshake: GetVersion, GetConfig, Connect");
    KeyboardProtocol handshake(std::move(serial), 0, pool);
    std::promise<KeyboardValidationResult> done;
    handshake.Connect([&](KeyboardValidationResult r) { done.set_value(std::move(r)); });
    KeyboardValidationResult result = done.get_future().get();  // bounded by the handshake
    static const char* const statuses[] = {"connected", "firmware too new", "failed"};
    Say("handshake status %d (%s), firmware version %u", result.status,
        result.status >= 0 && result.status <= 2 ? statuses[result.status] : "unknown",
        result.firmwareVersion);
    if (result.status != KeyboardValidationResult::kConnected) {
        return 1;
    }
    PrintKeyboard(result.layers, result.currentLayer);
    Say("starting the keyboard: it shows its layer on the tray icon and prints its paths");

    PrintingRunner runner;
    PrintingIcon icon;
    PrintingListener listener;
    SetKeyActionRunner(&runner);
    SetLayerIconSink(&icon);
    int status = 1;
    {
        Keyboard keyboard("Emulated lumen", path,
                          std::make_unique<LoggingConnection>(handshake.TakeConnection()), 0,
                          static_cast<int32_t>(result.firmwareVersion), std::move(result.layers),
                          result.currentLayer, std::move(result.appPaths), pool);
        keyboard.AddStateListener(&listener);
        Say("ready");

        while (link->IsReading() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (link->IsReading()) {
            Say("no hang-up within %d s: giving up", seconds);
        } else {
            Say("keyboard link ended (hang-up)");
            status = 0;
        }
        keyboard.RemoveStateListener(&listener);
    }
    ClearLayerIconSink(&icon);
    SetKeyActionRunner(nullptr);
    Say("done");
    return status;
}
