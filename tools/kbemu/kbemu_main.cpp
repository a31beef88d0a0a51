// kbemu --layout FILE [--version N] [--device-dir DIR --id ID [--product-id 1|2] [--name NAME]]
//       [--start-in-bootloader] [--flash-out FILE]
// Prints the path of its serial port (a pseudo-terminal), then one line per command the
// daemon sends ("recv SetLed 04 07 00 ..."). Reads commands on standard input, one per line:
//   keydown L C R | layer L | combo | raw HH HH ... | hangup | drop | plug | unplug | quit
//   | help
//   fault CODE none|silence|wronglength|unknowntype|hangup  (how later answers to the
//   command with decimal code CODE go wrong)
// With --device-dir it plugs the keyboard into that device directory at start (a HID
// interface ID and its serial port on the pseudo-terminal, with the vendor id of
// MOSSFEATHER_USB_VENDOR_ID), prints "plugged ID" / "unplugged ID" as it plugs and
// unplugs, and unplugs before it exits.
// The Reset command sends the keyboard into its bootloader: it is unplugged, and a new
// serial port that speaks AVR109 is plugged in ("bootloader PATH"). When the bootloader is
// left, its flash goes to the --flash-out file (32 KiB, raw; "bootloader exited"), its port
// is unplugged ("unplugged bootloader") and the keyboard comes back on a new port
// ("plugged ID"). plug and unplug act on the device as it is: in its bootloader, on the
// bootloader's port.
// --start-in-bootloader starts in the bootloader, as a keyboard stuck there.
// hangup (or a hangup fault) hangs up the keyboard's serial line and prints "hangup"; its
// device stays plugged in, as a USB serial device whose firmware stopped, until plug starts
// it afresh on a new port (or unplug takes it out).
// drop ends the line of the program that has the keyboard's port open, as the kernel hangs
// up a USB serial port on a resume that cut its power, and prints "dropped"; the device
// stays plugged in on the same port, which opens again and reaches the same keyboard.
// Exits on quit, end of input, SIGTERM or SIGINT.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/Settings.h"
#include "tools/kbemu/ConfigRecordBuilder.h"
#include "tools/kbemu/DevicePlug.h"
#include "tools/kbemu/Emulator.h"
#include "tools/kbemu/KeyboardDevice.h"

namespace {

std::mutex outputMutex;

void PrintLine(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string Hex(uint8_t byte) {
    static const char digits[] = "0123456789ABCDEF";
    return {digits[byte >> 4], digits[byte & 0xF]};
}

bool ParseNumber(const std::string& text, int base, uint64_t max, uint64_t& value) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    return ec == std::errc() && ptr == end && value <= max;
}

constexpr size_t kAnyCount = 0;  // one or more bytes

// Reads the byte arguments of a command; false when any is missing or not a byte.
bool ParseBytes(std::istringstream& in, size_t count, int base, std::vector<uint8_t>& out) {
    std::string word;
    while (in >> word) {
        uint64_t value = 0;
        if (!ParseNumber(word, base, 0xFF, value)) {
            return false;
        }
        out.push_back(static_cast<uint8_t>(value));
    }
    return count == kAnyCount ? !out.empty() : out.size() == count;
}

// Announces the moves of the device on standard output and passes them on to a device
// directory, if there is one. Lines wait until Open, which prints its line before them.
class PrintingSlot final : public kbemu::DeviceSlot {
public:
    explicit PrintingSlot(kbemu::DevicePlug* plug) : plug_(plug) {}

    void Open(const std::string& firstLine) {
        std::lock_guard lock(linesMutex_);
        PrintLine(firstLine);
        for (const auto& line : held_) {
            PrintLine(line);
        }
        held_.clear();
        open_ = true;
    }

    void PlugKeyboard(const std::string& serialPath) override {
        if (plug_) {
            plug_->PlugKeyboard(serialPath);
            Print("plugged " + plug_->Id());
        }
    }
    void UnplugKeyboard() override {
        if (plug_) {
            plug_->UnplugKeyboard();
            Print("unplugged " + plug_->Id());
        }
    }
    void PlugBootloader(const std::string& serialPath) override {
        if (plug_) {
            plug_->PlugBootloader(serialPath);
        }
        Print("bootloader " + serialPath);
    }
    void UnplugBootloader() override {
        if (plug_) {
            plug_->UnplugBootloader();
        }
        Print("unplugged bootloader");
    }
    void Print(std::string line) {
        std::lock_guard lock(linesMutex_);
        if (open_) {
            PrintLine(line);
        } else {
            held_.push_back(std::move(line));
        }
    }

private:
    kbemu::DevicePlug* const plug_;
    std::mutex linesMutex_;
    std::vector<std::string> held_;
    bool open_ = false;
};

// "none", "silence", "wronglength", "unknowntype" or "hangup".
std::optional<kbemu::AnswerFault> ParseFault(const std::string& word) {
    using kbemu::AnswerFault;
    static const std::pair<const char*, AnswerFault> kFaults[] = {
        {"none", AnswerFault::None},
        {"silence", AnswerFault::Silence},
        {"wronglength", AnswerFault::WrongLength},
        {"unknowntype", AnswerFault::UnknownType},
        {"hangup", AnswerFault::HangUp}};
    for (const auto& [name, fault] : kFaults) {
        if (word == name) {
            return fault;
        }
    }
    return std::nullopt;
}

// Runs one input line; false when the program should end.
bool RunCommand(kbemu::KeyboardDevice& device, bool pluggable, const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    if (!(in >> verb)) {
        return true;
    }
    if (verb == "quit") {
        return false;
    }
    if (verb == "help") {
        for (const char* help : {
                 "keydown LAYER COLUMN ROW   press the key at COLUMN, ROW of LAYER",
                 "layer LAYER                switch to LAYER, as its keys do",
                 "combo                      the layer-switch key combination",
                 "unplug | plug              take the keyboard out, put it back",
                 "hangup                     hang up its serial line (plug brings it back)",
                 "drop                       end the open line, keeping the device and its port",
                 "raw HH HH ...              send bytes as they are",
                 "fault CODE none|silence|wronglength|unknowntype|hangup",
                 "                           how later answers to command CODE go wrong",
                 "quit                       unplug and end",
             }) {
            PrintLine(help);
        }
        return true;
    }
    if ((verb == "plug" || verb == "unplug") && pluggable) {
        device.SetPlugged(verb == "plug");
        return true;
    }
    const std::shared_ptr<kbemu::Emulator> emulator = device.Keyboard();
    if (!emulator) {
        std::fprintf(stderr, "kbemu: in the bootloader, cannot run: %s\n", line.c_str());
        return true;
    }
    std::vector<uint8_t> args;
    bool ok = true;
    if (verb == "hangup") {
        emulator->HangUp();
    } else if (verb == "drop") {
        if (emulator->DropLine()) {
            PrintLine("dropped");
        } else {
            std::fprintf(stderr, "kbemu: cannot run: %s\n", line.c_str());
        }
    } else if (verb == "keydown" && ParseBytes(in, 3, 10, args)) {
        ok = emulator->SendKeyDown(args[0], args[1], args[2]);
    } else if (verb == "layer" && ParseBytes(in, 1, 10, args)) {
        ok = emulator->SendLayerSwitched(args[0]);
    } else if (verb == "combo" && !(in >> verb)) {
        ok = emulator->SendLayerCombo();
    } else if (verb == "raw" && ParseBytes(in, kAnyCount, 16, args)) {
        ok = emulator->SendRaw(args);
    } else if (verb == "fault") {
        std::string code, how;
        uint64_t value = 0;
        const std::optional<kbemu::AnswerFault> fault =
            (in >> code >> how) && ParseNumber(code, 10, 0xFF, value) ? ParseFault(how)
                                                                      : std::nullopt;
        if (!fault) {
            std::fprintf(stderr, "kbemu: cannot run: %s\n", line.c_str());
            return true;
        }
        emulator->SetAnswerFault(static_cast<uint8_t>(value), *fault);
    } else {
        std::fprintf(stderr, "kbemu: cannot run: %s\n", line.c_str());
        return true;
    }
    if (!ok) {
        std::fprintf(stderr, "kbemu: write failed: %s\n", line.c_str());
    }
    return true;
}

// Writes the flash whole, through a temporary file renamed into place, so a reader never
// sees half of it.
void WriteFlash(const std::string& path, const std::vector<uint8_t>& flash) {
    const std::string temporary = path + ".part";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(flash.data()),
                  static_cast<std::streamsize>(flash.size()));
        if (!out) {
            std::fprintf(stderr, "kbemu: cannot write %s\n", temporary.c_str());
            return;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "kbemu: cannot write %s\n", path.c_str());
    }
}

int Usage() {
    std::fputs(
        "usage: kbemu --layout FILE [--version N]"
        " [--device-dir DIR --id ID [--product-id 1|2] [--name NAME]]"
        " [--start-in-bootloader] [--flash-out FILE]\n",
        stderr);
    return 2;
}

// Set by SIGTERM and SIGINT: the input loop ends, and the device is unplugged as on quit.
volatile sig_atomic_t stopRequested = 0;

void RequestStop(int) {
    stopRequested = 1;
}

void StopOnSignals() {
    struct sigaction action {};
    action.sa_handler = RequestStop;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    std::string layoutPath;
    uint64_t version = 1;
    std::string deviceDir;
    std::string name = "Keyboard";
    uint64_t productId = 1;
    std::string plugId;
    std::string flashOut;
    bool startInBootloader = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--layout" && i + 1 < argc) {
            layoutPath = argv[++i];
        } else if (arg == "--device-dir" && i + 1 < argc) {
            deviceDir = argv[++i];
        } else if (arg == "--id" && i + 1 < argc) {
            plugId = argv[++i];
        } else if (arg == "--flash-out" && i + 1 < argc) {
            flashOut = argv[++i];
        } else if (arg == "--start-in-bootloader") {
            startInBootloader = true;
        } else if (arg == "--name" && i + 1 < argc) {
            name = argv[++i];
        } else if (arg == "--product-id" && i + 1 < argc) {
            if (!ParseNumber(argv[++i], 10, 2, productId) || productId == 0) {
                return Usage();
            }
        } else if (arg == "--version" && i + 1 < argc) {
            if (!ParseNumber(argv[++i], 10, 0xFFFFFFFF, version)) {
                return Usage();
            }
        } else {
            return Usage();
        }
    }
    if (layoutPath.empty() || deviceDir.empty() != plugId.empty()) {
        return Usage();
    }

    try {
        std::optional<kbemu::DevicePlug> plug;
        if (!deviceDir.empty()) {
            plug.emplace(deviceDir, kbemu::DevicePlug::Device{plugId, name,
                                                              mossfeather::settings::UsbVendorId(),
                                                              static_cast<uint16_t>(productId)});
        }
        PrintingSlot slot(plug ? &*plug : nullptr);
        kbemu::KeyboardDevice::Options options;
        options.startInBootloader = startInBootloader;
        options.onCommand = [&slot](const kbemu::ReceivedCommand& command) {
            std::string line = "recv ";
            line += kbemu::CommandName(command.code);
            for (const uint8_t byte : {command.code, static_cast<uint8_t>(command.payload.size()),
                                       static_cast<uint8_t>(command.payload.size() >> 8)}) {
                line += ' ';
                line += Hex(byte);
            }
            for (const uint8_t byte : command.payload) {
                line += ' ';
                line += Hex(byte);
            }
            slot.Print(line);
        };
        options.onBootloaderExit = [&slot, flashOut](const std::vector<uint8_t>& flash) {
            if (!flashOut.empty()) {
                WriteFlash(flashOut, flash);
            }
            slot.Print("bootloader exited");
        };
        std::optional<kbemu::KeyboardDevice> device;
        device.emplace(kbemu::BuildConfigRecord(kbemu::LoadLayout(layoutPath)),
                       static_cast<uint32_t>(version), slot, std::move(options));
        slot.Open(device->SerialPath());

        std::string pending;
        char buffer[1024];
        bool running = true;
        StopOnSignals();
        bool hungUp = false;
        while (running && !device->HasFailed() && !stopRequested) {
            if (device->IsHungUp() != hungUp) {
                hungUp = !hungUp;
                if (hungUp) {
                    PrintLine("hangup");
                }
            }
            pollfd input{STDIN_FILENO, POLLIN, 0};
            if (::poll(&input, 1, 100) <= 0) {
                continue;
            }
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            pending.append(buffer, static_cast<size_t>(n));
            for (size_t end; running && (end = pending.find('\n')) != std::string::npos;) {
                running = RunCommand(*device, plug.has_value(), pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
        if (device->HasFailed()) {
            device.reset();  // unplugs
            return 1;
        }
        device.reset();  // unplugs
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kbemu: %s\n", e.what());
        return 1;
    }
    return 0;
}
