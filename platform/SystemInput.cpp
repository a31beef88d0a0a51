#include "platform/SystemInput.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/Debug.h"
#include "platform/KeyCodes.h"
#include "platform/Settings.h"

namespace mossfeather::platform {

namespace {

// The first entry of a comma-separated layout list, blanks and quotes cut.
std::optional<std::string> FirstLayout(std::string_view list) {
    const auto isJunk = [](char c) { return c == ' ' || c == '\t' || c == '"' || c == '\''; };
    while (!list.empty() && isJunk(list.front())) {
        list.remove_prefix(1);
    }
    list = list.substr(0, list.find(','));
    while (!list.empty() && isJunk(list.back())) {
        list.remove_suffix(1);
    }
    if (list.empty()) {
        return std::nullopt;
    }
    return std::string(list);
}

std::optional<std::string> ReadFile(const std::string& path) {
    std::ifstream file(path);
    if (!file) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

SystemInput::SystemInput(std::unique_ptr<KeySink> sink, std::uint32_t inputLocale, Sleeper& sleeper)
    : sink_(std::move(sink)), inputLocale_(inputLocale), sleeper_(sleeper) {}

SystemInput::SystemInput(std::unique_ptr<KeySink> sink, std::function<std::uint32_t()> detect,
                         Sleeper& sleeper)
    : sink_(std::move(sink)), detect_(std::move(detect)), sleeper_(sleeper) {}

std::uint32_t SystemInput::KeyboardLayout() {
    std::call_once(detected_, [this] {
        if (detect_) {
            inputLocale_ = detect_();
        }
    });
    return inputLocale_;
}

SystemInput::~SystemInput() {
    std::lock_guard lock(mutex_);
    if (open_) {
        ReleaseHeldAndClose();
    }
}

bool SystemInput::Open(std::string& error) {
    std::lock_guard lock(mutex_);
    if (!open_) {
        open_ = sink_->Open(error);
    }
    return open_;
}

std::size_t SystemInput::Send(std::span<const KeyStroke> strokes) {
    std::lock_guard lock(mutex_);
    if (!open_) {
        std::string error;
        if (!sink_->Open(error)) {
            DebugPrintf("Key strokes cannot be sent through %s: %s\n", sink_->Name(),
                        error.c_str());
            return 0;
        }
        open_ = true;
    }
    std::size_t sent = 0;
    for (const KeyStroke& stroke : strokes) {
        const std::uint16_t code = LinuxKeyCode(stroke);
        if (code != 0) {
            const bool down = !stroke.keyUp;
            if (!sink_->Key(code, down)) {
                DebugPrintf("Key stroke could not be sent through %s\n", sink_->Name());
                ReleaseHeldAndClose();
                return sent;
            }
            const auto at = std::find(held_.begin(), held_.end(), code);
            if (down && at == held_.end()) {
                held_.push_back(code);
            } else if (!down && at != held_.end()) {
                held_.erase(at);
            }
        }
        // A stroke no key can type goes out as nothing.
        ++sent;
    }
    return sent;
}

void SystemInput::ReleaseHeldAndClose() {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
        sink_->Key(*it, false);  // best effort: closing a uinput device releases the rest
    }
    held_.clear();
    sink_->Close();
    open_ = false;
}

bool SystemInput::PostKeyMessage(WindowHandle window, KeyMessage, std::uint16_t virtualKey,
                                 std::uint32_t) {
    DebugPrintf("input: no key message to window %s (vk%02X)\n", HandleText(window).c_str(),
                virtualKey);
    return window != 0;
}

void SystemInput::Pause(Duration duration) {
    sleeper_.SleepFor(duration);
}

std::uint32_t InputLocaleOfLayout(const std::string& layout) {
    if (layout == "fr") {
        return kFrenchInputLocale;
    }
    if (layout == "de") {
        return kGermanInputLocale;
    }
    return kUsInputLocale;
}

std::optional<std::string> LayoutFromLocalectl(const std::string& statusText) {
    std::istringstream lines(statusText);
    std::string line;
    constexpr std::string_view kKey = "X11 Layout:";
    while (std::getline(lines, line)) {
        const auto at = line.find(kKey);
        if (at != std::string::npos) {
            return FirstLayout(std::string_view(line).substr(at + kKey.size()));
        }
    }
    return std::nullopt;
}

std::optional<std::string> LayoutFromKeyboardFile(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    constexpr std::string_view kKey = "XKBLAYOUT=";
    while (std::getline(lines, line)) {
        std::string_view view(line);
        while (!view.empty() && (view.front() == ' ' || view.front() == '\t')) {
            view.remove_prefix(1);
        }
        if (view.starts_with(kKey)) {
            return FirstLayout(view.substr(kKey.size()));
        }
    }
    return std::nullopt;
}

InputEnvironment InputEnvironment::FromSettings() {
    InputEnvironment environment;
    environment.backend = settings::InputBackend();
    environment.layout = settings::KeyboardLayoutName();
    environment.display = settings::EnvOr("DISPLAY", "");
    return environment;
}

std::uint32_t DetectInputLocale(const InputEnvironment& environment, ProcessRunner& runner) {
    if (!environment.layout.empty()) {
        return InputLocaleOfLayout(environment.layout);
    }
    std::optional<std::string> layout;
    if (!environment.display.empty()) {
        layout = LayoutFromXServer(environment.display);
    }
    if (!layout) {
        // Its complaints (no systemd, no bus) are captured too, so they stay out of the
        // daemon's own output; only a "X11 Layout:" line is read.
        const ProcessResult status = runner.Run(
            {"localectl", "status"},
            {.capture = ProcessOptions::Capture::StdoutAndStderr, .maxOutputBytes = 64 * 1024});
        if (status.Succeeded()) {
            layout = LayoutFromLocalectl(status.output);
        }
    }
    if (!layout) {
        if (const auto text = ReadFile(environment.keyboardFile)) {
            layout = LayoutFromKeyboardFile(*text);
        }
    }
    return InputLocaleOfLayout(layout.value_or("us"));
}

std::unique_ptr<Input> OpenSystemInput(InputJournal& journal, Sleeper& sleeper,
                                       const InputEnvironment& environment, ProcessRunner& runner) {
    auto detect = [environment, &runner] { return DetectInputLocale(environment, runner); };
    const std::string& backend = environment.backend;
    if (!backend.empty() && backend != "uinput" && backend != "xtest" && backend != "recording") {
        NoticePrintf(NoticeLevel::Warning, "Unknown input backend \"%s\": choosing one",
                     backend.c_str());
    }
    const bool any = backend != "uinput" && backend != "xtest" && backend != "recording";

    std::string why;
    auto tryOpen = [&](std::unique_ptr<KeySink> sink) -> std::unique_ptr<Input> {
        auto input = std::make_unique<SystemInput>(std::move(sink), detect, sleeper);
        std::string error;
        if (input->Open(error)) {
            DebugPrintf("Key strokes are typed through %s\n", input->BackendName());
            return input;
        }
        why += std::string(why.empty() ? "" : "; ") + input->BackendName() + ": " + error;
        return nullptr;
    };

    if (backend == "recording") {
        why = "MOSSFEATHER_INPUT=recording";
    } else {
        if (any || backend == "uinput") {
            if (auto input = tryOpen(std::make_unique<UinputKeySink>(environment.uinputPath))) {
                return input;
            }
        }
        if (any || backend == "xtest") {
            if (environment.display.empty()) {
                why += std::string(why.empty() ? "" : "; ") + "XTest: no X display";
            } else if (auto input = tryOpen(std::make_unique<XTestKeySink>(environment.display))) {
                return input;
            }
        }
        why +=
            ". Install the udev rule that lets the logged-in user write to /dev/uinput, "
            "or run under X";
    }
    NoticePrintf(NoticeLevel::Warning, "Key strokes are only recorded, nothing is typed (%s)",
                 why.c_str());
    auto recording = std::make_unique<RecordingInput>(journal, sleeper);
    recording->SetKeyboardLayout(std::move(detect));
    return recording;
}

}  // namespace mossfeather::platform
