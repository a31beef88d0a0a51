/*
 * Parses the tool's command line and turns each known option into daemon calls. Run picks a
 * handler from the first argument; Simulate splits and reads a "layer,x,y" coordinate, checks it
 * against the keyboard's layers and rows, then asks the keyboard to simulate the press; BuildLumen
 * and BootLoader are single daemon calls. The daemon is reached lazily: Activate opens the runtime
 * on first need, keeps it in runtime_, and activates a daemon on each call. Input errors go to err
 * with a usage line, keyboard errors go to out, and any thrown std::exception ends in Run with
 * code 1.
 */
#include "cli/Cli.h"

#include <exception>
#include <limits>

#include "api/Utf.h"

namespace mossfeather::cli {

using MossfeatherDaemon::IDaemon;
using MossfeatherDaemon::IKeyboard;
using MossfeatherDaemon::Utf8ToUtf16;

namespace {

// The first argument must equal one of these exactly; no prefix or abbreviation is matched.
constexpr std::string_view kSimulateOption = "--simulate-physical-key-press";
constexpr std::string_view kBuildLumenOption = "--build-lumen";
constexpr std::string_view kBootLoaderOption = "--boot-loader";

// The same six characters the C locale's isspace accepts, tested without depending on the current
// locale.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The text of "layer,x,y": the first comma neither first nor last, a second one after it;
// a third comma and what follows belong to y.
struct CoordinateTexts {
    std::string_view layer, x, y;
};

// Example: "0,3,1" gives "0", "3" and "1"; "1,2,3,4" gives y as "3,4", which ReadCoordinatePart
// reads as 3; "0,,1" gives an empty x that later fails as not a number; "1,2" has no second comma
// and gives nothing.
std::optional<CoordinateTexts> SplitCoordinate(std::string_view text) {
    const auto first = text.find(',');
    if (first == std::string_view::npos || first == 0 || first == text.size() - 1) {
        return std::nullopt;
    }
    const auto second = text.find(',', first + 1);
    if (second == std::string_view::npos) {
        return std::nullopt;
    }
    return CoordinateTexts{text.substr(0, first), text.substr(first + 1, second - first - 1),
                           text.substr(second + 1)};
}

}  // namespace

// Example: "  -12abc" skips two spaces, takes the sign, reads 12, stops at 'a' and gives -12;
// "abc" or a lone "-" gives nothing.
std::optional<std::int32_t> ReadCoordinatePart(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && IsSpace(text[at])) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    if (at == text.size() || !IsDigit(text[at])) {
        return std::nullopt;
    }
    // One above INT32_MAX, the magnitude of INT32_MIN, which is the largest magnitude a negative
    // number can reach.
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t value = 0;
    for (; at < text.size() && IsDigit(text[at]); ++at) {
        value = value * 10 + (text[at] - '0');
        // A magnitude past 2147483648 fits neither sign, so it is rejected before the sign is
        // applied.
        if (value > kLimit) {
            return std::nullopt;  // stops growing: a long run of digits cannot overflow
        }
    }
    if (negative) {
        value = -value;
    }
    // Only a positive 2147483648 reaches this check out of range; with a minus sign it is
    // INT32_MIN and passes.
    if (value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

// With no arguments only the simulate usage is printed and 0 returned; an unknown first option
// also returns 0 without output.
int Cli::Run(int argc, const char* const* argv) {
    try {
        if (argc <= 1) {
            out_ << "usage: mossfeather-cli [options]" << std::endl;
            out_ << std::endl;
            out_ << kSimulateOptionLine << std::endl;
            out_ << std::endl;
            return 0;
        }
        const std::string_view option = argv[1];
        if (option == kSimulateOption) {
            return Simulate(argc, argv);
        }
        if (option == kBuildLumenOption) {
            return BuildLumen();
        }
        if (option == kBootLoaderOption) {
            return BootLoader(argc, argv);
        }
        return 0;  // any other first argument: nothing to do
    } catch (const std::exception& error) {
        err_ << "fatal: " << error.what() << std::endl;
        return 1;
    }
}

void Cli::PrintUsageError(std::string_view message, std::string_view optionLine) {
    err_ << message << std::endl;
    err_ << "usage: " << optionLine << std::endl;
}

// runtime_ is opened once and reused; if openRuntime_ throws, runtime_ stays empty and the
// exception reaches Run's catch.
std::shared_ptr<IDaemon> Cli::Activate() {
    if (!runtime_) {
        runtime_ = openRuntime_();
    }
    return MossfeatherDaemon::ActivateDaemon(*runtime_);
}

// Matching is a substring test on UTF-16 names in the daemon's order, so a short name matches the
// first keyboard containing it; null entries are skipped. An empty name would match the first
// keyboard, but both callers reject it first.
std::shared_ptr<IKeyboard> Cli::FindKeyboardByName(const std::u16string& name) {
    const auto daemon = Activate();
    for (const auto& keyboard : daemon->Keyboards()) {
        if (keyboard && keyboard->Name().find(name) != std::u16string::npos) {
            return keyboard;
        }
    }
    return nullptr;
}

// argv[2] is the name, argv[3] the coordinate and argv[4] an optional path, so argc 4 is the least
// that carries both required ones.
int Cli::Simulate(int argc, const char* const* argv) {
    if (argc < 4) {
        PrintUsageError("fatal: No name or key-coordinate provided.");
        return 1;
    }
    const std::string_view name = argv[2];
    if (name.empty()) {
        PrintUsageError("fatal: No name provided");
        return 1;
    }
    const auto texts = SplitCoordinate(argv[3]);
    if (!texts) {
        PrintUsageError("fatal: Unknown key-coordinate format");
        return 1;
    }
    KeyCoordinate key;
    // Each part goes through the same reader; a negative value such as "-1" becomes 4294967295 in
    // the unsigned field, which the bound checks below then reject as out of range.
    for (auto [text, part] : {std::pair{texts->layer, &key.layer}, std::pair{texts->x, &key.x},
                              std::pair{texts->y, &key.y}}) {
        const auto value = ReadCoordinatePart(text);
        if (!value) {
            PrintUsageError("fatal: Not a number");
            return 1;
        }
        *part = static_cast<std::uint32_t>(*value);
    }
    // The coordinate is echoed before the daemon is contacted, so it prints even when no keyboard
    // is found.
    out_ << "simulating key press for layer-" << key.layer << ".(" << key.x << ", " << key.y << ") "
         << std::endl;

    const auto keyboard = FindKeyboardByName(Utf8ToUtf16(name));
    if (!keyboard) {
        out_ << "fatal: No keyboard found with name " << name << std::endl;
        return 1;
    }
    // Bounds are checked from the outside in: layer, then row by y, then key by x within that row,
    // so rows of different lengths are each checked against their own size.
    auto& layers = keyboard->Layers();
    if (layers.empty()) {
        out_ << "fatal: The keyboard doesn't have any layer" << std::endl;
        return 1;
    }
    if (key.layer >= layers.size()) {
        out_ << "fatal: Layer index out of bound. Layer size: " << layers.size() << std::endl;
        return 1;
    }
    const auto& layer = layers[key.layer];
    if (!layer) {
        out_ << "fatal: Something went wrong. Couldn't get row of keys." << std::endl;
        return 1;
    }
    auto& rows = layer->Keys();
    if (key.y >= rows.size()) {
        out_ << "fatal: Y index out of bound. Y size: " << rows.size() << std::endl;
        return 1;
    }
    const auto& row = rows[key.y];
    if (key.x >= row.size()) {
        out_ << "fatal: X index of out bound. X size: " << row.size() << std::endl;
        return 1;
    }
    // Without a fourth argument an empty path is passed.
    const std::u16string path = argc > 4 ? Utf8ToUtf16(argv[4]) : std::u16string();
    // Each value is below a vector's size here, so it fits the API's signed numbers.
    keyboard->SimulateKeyPress(static_cast<std::int32_t>(key.layer),
                               static_cast<std::int32_t>(key.x), static_cast<std::int32_t>(key.y),
                               path);
    return 0;
}

// A false result is reported here; a thrown error instead goes to Run's catch.
int Cli::BuildLumen() {
    if (!Activate()->BuildLumen()) {
        out_ << "fatal: Failed to build lumen" << std::endl;
        return 1;
    }
    return 0;
}

// A missing name and an empty name give the same message, with the boot-loader usage line.
int Cli::BootLoader(int argc, const char* const* argv) {
    if (argc < 3 || std::string_view(argv[2]).empty()) {
        PrintUsageError("fatal: No name provided", kBootLoaderOptionLine);
        return 1;
    }
    const std::string_view name = argv[2];
    const auto keyboard = FindKeyboardByName(Utf8ToUtf16(name));
    if (!keyboard) {
        out_ << "fatal: No keyboard found with name " << name << std::endl;
        return 1;
    }
    keyboard->ResetToBootloader();
    return 0;
}

}  // namespace mossfeather::cli
