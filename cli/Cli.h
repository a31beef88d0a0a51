#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "api/DaemonApi.h"

namespace mossfeather::cli {

// The usage lines of the two options that take a keyboard name.
inline constexpr std::string_view kSimulateOptionLine =
    "--simulate-physical-key-press <keyboardName> <key-coordinate> [executable-path]   "
    "Key-coordinate is a comma-separated 3-vector \"layer,x,y\". E.g. 0,0,0";
inline constexpr std::string_view kBootLoaderOptionLine = "--boot-loader <keyboardName>";

// A key as "layer,x,y": each part read as a signed 32-bit number, kept unsigned.
struct KeyCoordinate {
    std::uint32_t layer = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
};

// Reads one part of a coordinate the way strtol does for an int: leading white space and
// a sign, then digits up to the first other character (the rest is ignored). Nothing when
// no digit comes first or the number does not fit a signed 32-bit int.
std::optional<std::int32_t> ReadCoordinatePart(std::string_view text);

// Opens the connection to the daemon's activation server; called only when a command
// needs the daemon. Throws hresult_error (or another std::exception) when it cannot.
using RuntimeOpener = std::function<std::shared_ptr<MossfeatherDaemon::IActivationRuntime>()>;

// The command-line tool: reads its arguments, calls the daemon, writes its lines to out
// and err (each line flushed) and gives the exit code.
class Cli {
public:
    Cli(RuntimeOpener openRuntime, std::ostream& out, std::ostream& err)
        : openRuntime_(std::move(openRuntime)), out_(out), err_(err) {}

    // A failed activation or daemon call ends the tool with "fatal: " and the error's
    // message on err, exit code 1.
    int Run(int argc, const char* const* argv);

    // The message, then "usage: " with the option line.
    void PrintUsageError(std::string_view message,
                         std::string_view optionLine = kSimulateOptionLine);
    // The first keyboard of a newly activated daemon whose name contains name.
    std::shared_ptr<MossfeatherDaemon::IKeyboard> FindKeyboardByName(const std::u16string& name);

private:
    int Simulate(int argc, const char* const* argv);
    int BuildLumen();
    int BootLoader(int argc, const char* const* argv);
    std::shared_ptr<MossfeatherDaemon::IDaemon> Activate();

    RuntimeOpener openRuntime_;
    std::shared_ptr<MossfeatherDaemon::IActivationRuntime> runtime_;
    std::ostream& out_;
    std::ostream& err_;
};

}  // namespace mossfeather::cli
