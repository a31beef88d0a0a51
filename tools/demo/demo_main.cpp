// keyboard_demo --device-dir DIR [--seconds N]
// Runs the daemon's device manager over the device directory DIR (where the emulator
// plugs its keyboard in), with the meeting status handler and the key actions over a
// scripted Zoom session on the in-memory desktop. Prints each keyboard it connects with
// its decoded layers and keys, the meeting found once the keyboard is there (and a layer
// mismatch), every key action it runs with the key strokes it typed, Zoom's reaction to
// them, every layer switch, and each keyboard it loses. Ends after the first keyboard
// that was connected has been unplugged, or after N seconds (default 30).
// Exit status 0 when a keyboard was connected and then reported unplugged.
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/Keyboard.h"
#include "daemon/core/KeyboardAction.h"
#include "daemon/core/LayerIcon.h"
#include "daemon/core/MossfeatherWindows.h"
#include "daemon/meeting/KeyActions.h"
#include "daemon/meeting/MeetingStatusHandler.h"
#include "platform/DeviceDirectory.h"
#include "platform/DevicePlatform.h"
#include "platform/ThreadPool.h"
#include "tools/demo/DemoZoom.h"

namespace {

using namespace mossfeather;

// Serializes whole output lines. Say runs from main and from observer callbacks, which the
// Reporter's mutex and condition variable show can arrive on other threads, so without this lock
// two lines could interleave.
std::mutex printMutex;

// The format attribute makes the compiler check each call's arguments against its format string,
// as it does for printf.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Prints one formatted line and appends the newline under the same lock. Combined with the line
// buffering set in main, each Say reaches the reading script as one complete line.
void Say(const char* format, ...) {
    std::lock_guard lock(printMutex);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fputc('\n', stdout);
}

// Layer types come in pairs: 0 and 1 are Custom, 2 and 3 are Zoom, and so on. For example, type 5
// gives "Teams" and type 9 gives "Google Meet". Any value outside 0 to 9 gives "unknown".
const char* LayerTypeName(int32_t type) {
    static const char* const names[] = {"Custom", "Custom", "Zoom",  "Zoom",        "Teams",
                                        "Teams",  "Skype",  "Skype", "Google Meet", "Google Meet"};
    if (type >= 0 && type < 10) {
        return names[type];
    }
    return "unknown";
}

// Joins the codes with single spaces, so {4, 29} becomes "4 29". An empty list prints "none"
// rather than an empty string.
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

// Formats the colour as upper-case #RRGGBB, so r=255, g=0, b=16 gives "#FF0010". The 8-byte buffer
// holds the seven characters plus the terminator.
std::string Colour(const std::optional<Rgb>& colour) {
    if (!colour) {
        return "none";
    }
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", colour->r, colour->g, colour->b);
    return text;
}

// A custom icon is checked first; any other value is read as the predefined alternative.
std::string Icon(const std::optional<KeyIcon>& icon) {
    if (!icon) {
        return "none";
    }
    if (const auto* custom = std::get_if<CustomIcon>(&*icon)) {
        return "custom " + std::to_string(custom->id);
    }
    return "predefined " + std::to_string(std::get<PredefinedIcon>(*icon).id);
}

// Walks each layer's grid row by row and skips empty cells. A key whose action is not a
// KeyboardActionMacrosWindows, or has no action, prints action type -1 and key codes "none". The
// temporary string from Codes lives until the end of the Say call, so its c_str stays valid.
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

// Runs each key action on the demo's desktop, then prints the key strokes and window
// calls it made.
class JournalRunner final : public KeyActionRunner {
public:
    // Keeps references only. The KeyActions and the journal must outlive the runner, which main
    // ensures by declaring them before it in the same scope.
    JournalRunner(KeyActions& actions, platform::InputJournal& journal)
        : actions_(actions), journal_(journal) {}
    // Clears the journal before running the action, so the lines printed afterwards are only the
    // key strokes and window calls of this one action. An action that recorded nothing is reported
    // explicitly.
    void Run(const KeyboardActionMacrosWindows& action, std::string appPath) override {
        Say("key action runs: action type %d on a %s layer, key codes %s", action.ActionType(),
            LayerTypeName(action.LayerType()), Codes(action.KeyCodes()).c_str());
        journal_.Clear();
        actions_.Run(action, std::move(appPath));
        const auto lines = journal_.Lines();
        for (const std::string& line : lines) {
            Say("  input: %s", line.c_str());
        }
        if (lines.empty()) {
            Say("  input: nothing typed");
        }
    }

private:
    KeyActions& actions_;
    platform::InputJournal& journal_;
};

// Opens nothing: the demo only says what would be opened.
class PrintingLauncher final : public platform::Launcher {
public:
    void OpenPath(const std::string& path) override { Say("would open \"%s\"", path.c_str()); }
    // An empty argv prints an empty program name instead of reading argv[0].
    void StartProgram(const std::vector<std::string>& argv) override {
        Say("would start \"%s\"", argv.empty() ? "" : argv[0].c_str());
    }
};

class PrintingIcon final : public LayerIconSink {
public:
    // The no-keyboard value is tested before LayerTypeName, so that state is named rather than
    // shown as a layer type.
    void SetLayerIcon(int layerType) override {
        Say("tray icon shows layer type %d (%s)", layerType,
            layerType == kNoKeyboardLayerType ? "no keyboard" : LayerTypeName(layerType));
    }
};

class PrintingListener final : public KeyboardStateChanged {
public:
    // Names the new layer by looking up the type of that layer in the keyboard's layer list.
    void OnLayerSwitched(Keyboard& keyboard, uint8_t layer) override {
        Say("current layer is now %u (%s)", layer, LayerTypeName(keyboard.Layers()[layer]->type));
    }
};

// Reports what the device manager tells its observers.
class Reporter final : public DeviceChanged {
public:
    // Prints the keyboard, then registers listener_ so later layer switches are reported.
    // OnKeyboardDisconnected removes the same listener.
    void OnKeyboardConnected(Keyboard& keyboard) override {
        Say("keyboard connected: \"%s\" (device %s), model %d, firmware version %d",
            keyboard.Name().c_str(), keyboard.DeviceId().c_str(), keyboard.Model(),
            keyboard.FirmwareVersion());
        PrintKeyboard(keyboard.Layers(), keyboard.CurrentLayer());
        keyboard.AddStateListener(&listener_);
        Say("ready");
        // The count goes up only after "ready" is printed. Main therefore starts the Zoom meeting
        // after the whole keyboard dump is out.
        std::lock_guard lock(mutex_);
        ++connected_;
        changed_.notify_all();
    }
    void OnKeyboardVersionNewer(const std::string& name) override {
        Say("keyboard \"%s\" has firmware newer than supported: not connected", name.c_str());
    }
    // Removes the listener first, so no layer switch is reported for a keyboard already announced
    // as gone.
    void OnKeyboardDisconnected(Keyboard& keyboard) override {
        keyboard.RemoveStateListener(&listener_);
        Say("keyboard disconnected: \"%s\" (device %s)", keyboard.Name().c_str(),
            keyboard.DeviceId().c_str());
        std::lock_guard lock(mutex_);
        ++disconnected_;
        changed_.notify_all();
    }
    // The demo ignores flashing and recovery notifications.
    void OnIsFlashingChanged() override {}
    void OnResetFirmwareStateChanged() override {}
    void OnFlashingStateChanged() override {}
    void OnRecoverDeviceStateChanged() override {}
    void OnLayerMismatch(int layerType, Keyboard& keyboard) override {
        Say("layer mismatch: the meeting wants a layer of type %d (%s); \"%s\" shows layer %u",
            layerType, LayerTypeName(layerType), keyboard.Name().c_str(), keyboard.CurrentLayer());
    }
    void OnMeetingStarted(int app) override { Say("meeting started in %s", LayerTypeName(app)); }
    void OnMeetingEnded(int app) override { Say("meeting ended in %s", LayerTypeName(app)); }

    // Waits until a keyboard has connected; false at the deadline.
    bool WaitForConnection(std::chrono::steady_clock::time_point deadline) {
        // wait_until with a predicate returns the predicate's value. A connection that happened
        // before the call returns true at once, and false comes back only when the deadline passes
        // with connected_ still 0.
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, [this] { return connected_ > 0; });
    }
    // Waits until a connected keyboard has gone; false at the deadline.
    bool WaitForUnplug(std::chrono::steady_clock::time_point deadline) {
        // Needs both a disconnection and an earlier connection. For example, disconnected_ 1 with
        // connected_ 0 still gives false.
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, [this] { return disconnected_ > 0; }) &&
               connected_ > 0;
    }

private:
    PrintingListener listener_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Both counters only grow and are read and written under mutex_.
    int connected_ = 0;
    int disconnected_ = 0;
};

// Exit status 2 marks bad arguments, distinct from 1 for a run that saw no keyboard come and go.
int Usage() {
    std::fputs("usage: keyboard_demo --device-dir DIR [--seconds N]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering flushes each line as it is completed, even when stdout is a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // the demo script reads it line by line
    std::string directory;
    int seconds = 30;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // A flag given as the last argument, with no value after it, falls through to the usage
        // error. A repeated flag takes its last value.
        if (flag == "--device-dir" && i + 1 < argc) {
            directory = argv[++i];
        } else if (flag == "--seconds" && i + 1 < argc) {
            const char* text = argv[++i];
            const char* end = text + std::char_traits<char>::length(text);
            // The whole text must parse as a positive int. "15s" is rejected because ptr stops
            // before end, and "0" is rejected by the positivity check.
            const auto [ptr, ec] = std::from_chars(text, end, seconds);
            if (ec != std::errc() || ptr != end || seconds <= 0) {
                return Usage();
            }
        } else {
            return Usage();
        }
    }
    if (directory.empty()) {
        return Usage();
    }
    // One deadline covers both waits, so N seconds bounds the whole run: connecting plus
    // unplugging, not each step separately.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);

    // The icon sink and reporter are declared outside the pool's block, so they outlive the pool
    // and the core that call them.
    PrintingIcon icon;
    SetLayerIconSink(&icon);
    Reporter reporter;
    bool unplugged = false;
    {
        // The pool runs the device manager, the detectors' monitors and Zoom's reactions.
        platform::ThreadPool pool(4);
        demo::DemoZoom zoom(pool);
        zoom.renamed = [](const std::string& name) {
            Say("zoom: Alt+A reached the meeting window: its mute button is now \"%s\"",
                name.c_str());
        };
        // The detector context is built on the platform of the scripted Zoom desktop, which is how
        // the meeting status handler and key actions see the scripted session.
        DetectorContext context(zoom.Platform(pool));
        PrintingLauncher launcher;
        KeyboardLayoutChooser layout;
        KeyActions actions(context, launcher, layout);
        JournalRunner runner(actions, zoom.journal);
        ScopedKeyActionRunner installed(runner);
        {
            // The inner block destroys core before pool.Shutdown runs and before the Zoom desktop,
            // key actions and runner in the outer block go away.
            MossfeatherWindows::Services services;
            services.devices = std::make_shared<platform::DevicePlatform>(
                std::make_shared<platform::DirectoryDeviceBackend>(directory));
            services.scheduler = &pool;
            // std::ref passes the context by reference, so the meeting status handlers work on
            // this same context rather than on copies.
            services.meetingStatusHandler =
                MakeMeetingStatusHandlerFactory<MeetingStatusHandler<MossfeatherWindows>>(
                    std::ref(context));
            MossfeatherWindows core(std::move(services));
            // The reporter is attached before StartWatching, so the first connection is not
            // missed.
            core.AddDeviceObserver(&reporter);
            Say("watching for keyboards in %s", directory.c_str());
            core.StartWatching();
            // The meeting is joined only after a keyboard is present. If none arrives, the unplug
            // wait below returns false at the same deadline.
            if (reporter.WaitForConnection(deadline)) {
                Say("zoom: Zoom starts and joins a meeting, microphone on");
                zoom.JoinMeeting();
            }
            unplugged = reporter.WaitForUnplug(deadline);
            if (!unplugged) {
                Say("no keyboard came and went within %d s: giving up", seconds);
            }
            // The reporter is detached before core is destroyed at the closing brace.
            core.RemoveDeviceObserver(&reporter);
        }
        // Nothing of Zoom's runs once the desktop goes.
        pool.Shutdown();
    }
    // The icon sink is cleared only after core and the pool have stopped, since nothing can set
    // the icon any more by then.
    ClearLayerIconSink(&icon);
    Say("done");
    // Returns 0 only when a keyboard connected and was then reported unplugged before the
    // deadline; otherwise 1.
    return unplugged ? 0 : 1;
}
