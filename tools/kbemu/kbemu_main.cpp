// kbemu --layout FILE [--version N] [--device-dir DIR --id ID [--product-id 1|2] [--name NAME]]
// Prints the slave path of its pseudo-terminal, then one line per command the daemon sends
// ("recv SetLed 04 07 00 ..."). Reads commands on standard input, one per line:
//   keydown L C R | layer L | combo | raw HH HH ... | hangup | plug | unplug | quit
// With --device-dir it plugs the keyboard into that device directory at start (a HID
// interface ID and its serial port on the pseudo-terminal, with the vendor id of
// MOSSFEATHER_USB_VENDOR_ID), prints "plugged ID" / "unplugged ID" as it plugs and
// unplugs, and unplugs before it exits.
// Exits on quit, end of input or hang-up.
#include <poll.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Settings.h"
#include "tools/kbemu/ConfigRecordBuilder.h"
#include "tools/kbemu/DevicePlug.h"
#include "tools/kbemu/Emulator.h"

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

std::string plugId;

void SetPlugged(kbemu::DevicePlug& plug, bool plugged) {
    if (plugged) {
        plug.Plug();
    } else {
        plug.Unplug();
    }
    PrintLine((plugged ? "plugged " : "unplugged ") + plugId);
}

// Runs one input line; false when the program should end.
bool RunCommand(kbemu::Emulator& emulator, kbemu::DevicePlug* plug, const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    if (!(in >> verb)) {
        return true;
    }
    std::vector<uint8_t> args;
    bool ok = true;
    if (verb == "quit") {
        return false;
    } else if (verb == "hangup") {
        emulator.HangUp();
    } else if ((verb == "plug" || verb == "unplug") && plug) {
        SetPlugged(*plug, verb == "plug");
    } else if (verb == "keydown" && ParseBytes(in, 3, 10, args)) {
        ok = emulator.SendKeyDown(args[0], args[1], args[2]);
    } else if (verb == "layer" && ParseBytes(in, 1, 10, args)) {
        ok = emulator.SendLayerSwitched(args[0]);
    } else if (verb == "combo" && !(in >> verb)) {
        ok = emulator.SendLayerCombo();
    } else if (verb == "raw" && ParseBytes(in, kAnyCount, 16, args)) {
        ok = emulator.SendRaw(args);
    } else {
        std::fprintf(stderr, "kbemu: cannot run: %s\n", line.c_str());
        return true;
    }
    if (!ok) {
        std::fprintf(stderr, "kbemu: write failed: %s\n", line.c_str());
    }
    return true;
}

int Usage() {
    std::fputs(
        "usage: kbemu --layout FILE [--version N]"
        " [--device-dir DIR --id ID [--product-id 1|2] [--name NAME]]\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string layoutPath;
    uint64_t version = 1;
    std::string deviceDir;
    std::string name = "Keyboard";
    uint64_t productId = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--layout" && i + 1 < argc) {
            layoutPath = argv[++i];
        } else if (arg == "--device-dir" && i + 1 < argc) {
            deviceDir = argv[++i];
        } else if (arg == "--id" && i + 1 < argc) {
            plugId = argv[++i];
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
        kbemu::Emulator emulator(kbemu::LoadLayout(layoutPath), static_cast<uint32_t>(version));
        emulator.SetCommandListener([](const kbemu::ReceivedCommand& command) {
            std::string line = std::string("recv ") + kbemu::CommandName(command.code) + " " +
                               Hex(command.code) + " " + Hex(command.payload.size() & 0xFF) + " " +
                               Hex(static_cast<uint8_t>(command.payload.size() >> 8));
            for (const uint8_t byte : command.payload) {
                line += " " + Hex(byte);
            }
            PrintLine(line);
        });
        PrintLine(emulator.SlavePath());
        std::optional<kbemu::DevicePlug> plug;
        if (!deviceDir.empty()) {
            plug.emplace(deviceDir, kbemu::DevicePlug::Device{
                                        plugId, name, mossfeather::settings::UsbVendorId(),
                                        static_cast<uint16_t>(productId), emulator.SlavePath()});
            SetPlugged(*plug, true);
        }

        std::string pending;
        char buffer[1024];
        bool running = true;
        while (running && !emulator.IsHungUp()) {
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
                running = RunCommand(emulator, plug ? &*plug : nullptr, pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
        if (emulator.IsHungUp()) {
            PrintLine("hangup");
        }
        if (plug && plug->IsPlugged()) {
            SetPlugged(*plug, false);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kbemu: %s\n", e.what());
        return 1;
    }
    return 0;
}
