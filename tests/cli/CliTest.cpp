/*
 * Drives Cli through RunCli against FakeRuntime objects that record each daemon call in a shared
 * FakeDaemonLog, then compares standard output, error text, exit code and the recorded calls. Rig
 * supplies five keyboards with differently shaped layers and counts how often Cli's runtime
 * factory runs, so each table case also checks that the daemon is opened only when calls are
 * expected. Further tests cover a failing build, a runtime factory that throws, a keyboard control
 * that throws, and the number reader ReadCoordinatePart on its own.
 */
#include "cli/Cli.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "FakeDaemon.h"

using namespace MossfeatherDaemon;
using mossfeather::cli::Cli;
using mossfeather::cli::ReadCoordinatePart;
using mossfeather::testing::FakeDaemon;
using mossfeather::testing::FakeDaemonLog;
using mossfeather::testing::FakeRuntime;

namespace {

using Lines = std::vector<std::string>;

// Runs cli as the program "MossfeatherCli" with args.
int RunCli(Cli& cli, const std::vector<std::string>& args) {
    // argv[0] is the program name; each pointer from c_str stays valid because args outlives the
    // Run call.
    std::vector<const char*> argv{"MossfeatherCli"};
    for (const auto& arg : args) {
        argv.push_back(arg.c_str());
    }
    // argc includes the program name, so args {"--help"} gives 2.
    return cli.Run(static_cast<int>(argv.size()), argv.data());
}

// Added to err after each simulate argument error, as the cases below expect.
const std::string kSimulateUsage =
    "usage: --simulate-physical-key-press <keyboardName> <key-coordinate> [executable-path]   "
    "Key-coordinate is a comma-separated 3-vector \"layer,x,y\". E.g. 0,0,0\n";
const std::string kBootUsage = "usage: --boot-loader <keyboardName>\n";
const std::string kSim = "--simulate-physical-key-press";

// A row of size n gets keys at even indexes and nullptr at odd ones, so a row of 4 has keys at x 0
// and 2; every layer is made with type 2.
std::shared_ptr<ILayer> MakeLayer(std::vector<std::size_t> rowSizes) {
    std::vector<KeyRow> rows;
    for (std::size_t size : rowSizes) {
        KeyRow row;
        for (std::size_t i = 0; i < size; ++i) {
            // Every other cell holds no key, as wide keys leave cells empty.
            row.push_back(i % 2 ? nullptr : std::make_shared<Key>(KeyFields{}));
        }
        rows.push_back(std::move(row));
    }
    return std::make_shared<Layer>(2, std::move(rows));
}

std::shared_ptr<IKeyboard> MakeKeyboard(const std::shared_ptr<FakeDaemonLog>& log,
                                        std::u16string name, std::string id,
                                        std::vector<std::shared_ptr<ILayer>> layers) {
    // The keyboard's calls go to the same log as the runtime's, which yields entries such as
    // "simulate kb-1 0 2 1 ".
    return std::make_shared<Keyboard>(
        KeyboardFields{.name = std::move(name), .layers = std::move(layers), .deviceId = id}, log);
}

struct Outcome {
    std::string out;
    std::string err;
    int exit = -1;
    Lines calls;
};

struct Rig {
    std::shared_ptr<FakeDaemonLog> log = std::make_shared<FakeDaemonLog>();
    bool buildResult = true;
    // Counts calls of the runtime factory handed to Cli, that is, how often the daemon was opened.
    int opened = 0;
    // Order matters: a name matches as the first keyboard whose name contains it, so "Keyboard"
    // picks kb-1 before kb-2. "Bare" has no layers, "Holey" has one null layer, and kb-5's name
    // ends in a replacement character for the invalid UTF-8 cases.
    FakeDaemon::KeyboardList keyboards{
        // Two layers: three rows of 4, 3 and 0 cells, then a layer without rows.
        MakeKeyboard(log, u"Macro Keyboard 2", "kb-1", {MakeLayer({4, 3, 0}), MakeLayer({})}),
        MakeKeyboard(log, u"Macro Keyboard 7", "kb-2", {MakeLayer({1})}),
        MakeKeyboard(log, u"Bare", "kb-3", {}),
        MakeKeyboard(log, u"Holey", "kb-4", {nullptr}),
        MakeKeyboard(log, u"Caf\uFFFD", "kb-5", {MakeLayer({1})}),
    };

    // A new Cli per call; the factory captures the rig by reference, so a change to buildResult
    // before Run takes effect.
    Outcome Run(const std::vector<std::string>& args) {
        std::ostringstream out, err;
        Cli cli(
            [&] {
                ++opened;
                return std::make_shared<FakeRuntime>(log, keyboards, buildResult);
            },
            out, err);
        const int exit = RunCli(cli, args);
        // The log is read after Run returns, so it holds every call the command made.
        return {out.str(), err.str(), exit, log->Calls()};
    }
};

// The calls every keyboard lookup makes before it acts on the keyboard.
const Lines kFind{"activate", "keyboards"};

// Appends more to a copy of first, e.g. Then(kFind, {"reset kb-2"}) gives activate, keyboards,
// reset kb-2.
Lines Then(Lines first, std::initializer_list<std::string> more) {
    first.insert(first.end(), more);
    return first;
}

}  // namespace

TEST(Cli, ArgumentTable) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int exit;
        Lines calls;
    };
    const std::string sim00 = "simulating key press for layer-0.(0, 0) \n";
    // Traced examples: "-1,0,0" reads layer -1, which is printed as 4294967295 and fails against
    // kb-1's 2 layers. "0,1,2" picks row 2, which has 0 cells, so X size is 0. "0,1,0" lands on an
    // empty odd cell yet still simulates. Argument errors go to err, while messages after
    // "simulating" go to out.
    const Case cases[] = {
        // No argument: the usage names only the simulate option.
        {{},
         "usage: mossfeather-cli [options]\n\n--simulate-physical-key-press <keyboardName> "
         "<key-coordinate> [executable-path]   Key-coordinate is a comma-separated 3-vector "
         "\"layer,x,y\". E.g. 0,0,0\n\n",
         "",
         0,
         {}},
        // Any other first argument: silent success.
        {{"--help"}, "", "", 0, {}},
        {{"--BOOT-LOADER", "Macro"}, "", "", 0, {}},
        {{"--boot-loader=x"}, "", "", 0, {}},
        {{"--simulate-physical-key-press=Macro", "0,0,0"}, "", "", 0, {}},
        // Simulate: arguments missing or empty.
        {{kSim}, "", "fatal: No name or key-coordinate provided.\n" + kSimulateUsage, 1, {}},
        {{kSim, "Macro"},
         "",
         "fatal: No name or key-coordinate provided.\n" + kSimulateUsage,
         1,
         {}},
        {{kSim, "", "0,0,0"}, "", "fatal: No name provided\n" + kSimulateUsage, 1, {}},
        // The coordinate's commas.
        {{kSim, "Macro", "1,2"},
         "",
         "fatal: Unknown key-coordinate format\n" + kSimulateUsage,
         1,
         {}},
        {{kSim, "Macro", ",1,2"},
         "",
         "fatal: Unknown key-coordinate format\n" + kSimulateUsage,
         1,
         {}},
        {{kSim, "Macro", "1,"},
         "",
         "fatal: Unknown key-coordinate format\n" + kSimulateUsage,
         1,
         {}},
        {{kSim, "Macro", "12"},
         "",
         "fatal: Unknown key-coordinate format\n" + kSimulateUsage,
         1,
         {}},
        {{kSim, "Macro", ""}, "", "fatal: Unknown key-coordinate format\n" + kSimulateUsage, 1, {}},
        {{kSim, "Macro", "1,2,"}, "", "fatal: Not a number\n" + kSimulateUsage, 1, {}},
        {{kSim, "Macro", "1,,2"}, "", "fatal: Not a number\n" + kSimulateUsage, 1, {}},
        // Numbers: the int range, signs, white space, trailing text.
        {{kSim, "Macro", "99999999999,0,0"}, "", "fatal: Not a number\n" + kSimulateUsage, 1, {}},
        {{kSim, "Macro", "0,0,-2147483649"}, "", "fatal: Not a number\n" + kSimulateUsage, 1, {}},
        {{kSim, "Macro", "a,0,0"}, "", "fatal: Not a number\n" + kSimulateUsage, 1, {}},
        {{kSim, "Macro", "0,1,2"},
         "simulating key press for layer-0.(1, 2) \nfatal: X index of out bound. X size: 0\n",
         "",
         1,
         kFind},
        {{kSim, "Macro", "0,2,1"},
         "simulating key press for layer-0.(2, 1) \n",
         "",
         0,
         Then(kFind, {"simulate kb-1 0 2 1 "})},
        {{kSim, "Macro", "0,1,0", "/usr/bin/zoom"},
         "simulating key press for layer-0.(1, 0) \n",
         "",
         0,
         Then(kFind, {"simulate kb-1 0 1 0 /usr/bin/zoom"})},  // an empty cell passes
        {{kSim, "Macro", "0,1,2,3,4"},
         "simulating key press for layer-0.(1, 2) \nfatal: X index of out bound. X size: 0\n",
         "",
         1,
         kFind},  // y reads 2 from "2,3,4"
        {{kSim, "Macro", "1,+2,3abc"},
         "simulating key press for layer-1.(2, 3) \nfatal: Y index out of bound. Y size: 0\n",
         "",
         1,
         kFind},
        {{kSim, "Macro", " \t0, +3,0x9"},
         "simulating key press for layer-0.(3, 0) \n",
         "",
         0,
         Then(kFind, {"simulate kb-1 0 3 0 "})},
        {{kSim, "Macro", "-1,0,0"},
         "simulating key press for layer-4294967295.(0, 0) \nfatal: Layer index out of bound. "
         "Layer size: 2\n",
         "",
         1,
         kFind},
        {{kSim, "Macro", "0,0,-1"},
         "simulating key press for layer-0.(0, 4294967295) \nfatal: Y index out of bound. Y "
         "size: 3\n",
         "",
         1,
         kFind},
        {{kSim, "Macro", "0,-2147483648,0"},
         "simulating key press for layer-0.(2147483648, 0) \nfatal: X index of out bound. X "
         "size: 4\n",
         "",
         1,
         kFind},
        {{kSim, "Macro", "2,0,0"},
         "simulating key press for layer-2.(0, 0) \nfatal: Layer index out of bound. Layer "
         "size: 2\n",
         "",
         1,
         kFind},
        {{kSim, "Macro", "0,0,3"},
         "simulating key press for layer-0.(0, 3) \nfatal: Y index out of bound. Y size: 3\n",
         "",
         1,
         kFind},
        {{kSim, "Macro", "0,4,0"},
         "simulating key press for layer-0.(4, 0) \nfatal: X index of out bound. X size: 4\n",
         "",
         1,
         kFind},
        // Names: substring, first match in order, case-sensitive.
        {{kSim, "Keyboard", "0,0,0"}, sim00, "", 0, Then(kFind, {"simulate kb-1 0 0 0 "})},
        {{kSim, "Macro Keyboard 7", "0,0,0"}, sim00, "", 0, Then(kFind, {"simulate kb-2 0 0 0 "})},
        {{kSim, "keyboard", "0,0,0"},
         sim00 + "fatal: No keyboard found with name keyboard\n",
         "",
         1,
         kFind},
        {{kSim, "Bare", "0,0,0"},
         sim00 + "fatal: The keyboard doesn't have any layer\n",
         "",
         1,
         kFind},
        {{kSim, "Holey", "0,0,0"},
         sim00 + "fatal: Something went wrong. Couldn't get row of keys.\n",
         "",
         1,
         kFind},
        // Invalid UTF-8: replacement characters, the bytes printed as typed.
        {{kSim, "Caf\xC3", "0,0,0", "/tmp/\xE2\x82"},
         sim00,
         "",
         0,
         Then(kFind, {"simulate kb-5 0 0 0 /tmp/\xEF\xBF\xBD"})},
        {{kSim, "\xFF", "0,0,0"}, sim00, "", 0, Then(kFind, {"simulate kb-5 0 0 0 "})},
        {{kSim, "\xFFx", "0,0,0"},
         sim00 + "fatal: No keyboard found with name \xFFx\n",
         "",
         1,
         kFind},
        // Build.
        {{"--build-lumen"}, "", "", 0, {"activate", "build"}},
        {{"--build-lumen", "extra"}, "", "", 0, {"activate", "build"}},
        // Boot loader.
        {{"--boot-loader"}, "", "fatal: No name provided\n" + kBootUsage, 1, {}},
        {{"--boot-loader", ""}, "", "fatal: No name provided\n" + kBootUsage, 1, {}},
        {{"--boot-loader", "Keyboard 7", "ignored"}, "", "", 0, Then(kFind, {"reset kb-2"})},
        {{"--boot-loader", "Nothing"},
         "fatal: No keyboard found with name Nothing\n",
         "",
         1,
         kFind},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& arg : c.args) {
            // Brackets make empty arguments and white space visible in the trace.
            joined += "[" + arg + "]";
        }
        SCOPED_TRACE(joined);
        // A fresh Rig per case, so the log and opened count start empty.
        Rig rig;
        const Outcome outcome = rig.Run(c.args);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(outcome.exit, c.exit);
        EXPECT_EQ(outcome.calls, c.calls);
        // The daemon is reached only by the commands that need it.
        EXPECT_EQ(rig.opened, c.calls.empty() ? 0 : 1);
    }
}

TEST(Cli, AFailedBuildAndFailingDaemonCallsEndWithFatalAndExitOne) {
    Rig rig;
    // The FakeRuntime is built with this flag, so the build call reports failure.
    rig.buildResult = false;
    Outcome outcome = rig.Run({"--build-lumen"});
    // A failed build is reported on standard output, not on err.
    EXPECT_EQ(outcome.out, "fatal: Failed to build lumen\n");
    EXPECT_EQ(outcome.exit, 1);

    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"--build-lumen"}, ""},
        {{"--boot-loader", "Macro"}, ""},
        {{kSim, "Macro", "0,0,0"}, "simulating key press for layer-0.(0, 0) \n"},
    };
    // Here the runtime factory throws, so nothing is logged; only simulate prints its header
    // before the daemon is opened, and the exception's message goes to err after "fatal: ".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::ostringstream out, err;
        Cli cli(
            []() -> std::shared_ptr<IActivationRuntime> {
                throw hresult_error(RPC_S_SERVER_UNAVAILABLE_,
                                    "The daemon cannot be started: no session bus");
            },
            out, err);
        EXPECT_EQ(RunCli(cli, c.args), 1);
        EXPECT_EQ(out.str(), c.out);
        EXPECT_EQ(err.str(), "fatal: The daemon cannot be started: no session bus\n");
    }

    // A call on a keyboard that throws (the daemon went away under the tool).
    std::ostringstream out, err;
    auto log = std::make_shared<FakeDaemonLog>();
    // Only ResetToBootloader throws; the other controls do nothing, so the thrown error must come
    // from the reset that --boot-loader makes.
    struct Gone final : KeyboardControl {
        void SendDebugCommand(const std::string&) override {}
        void SetLedActiveColor(const std::string&, std::int32_t, std::int32_t, std::int32_t,
                               std::int32_t, std::int32_t, std::int32_t) override {}
        void SetLed(const std::string&, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                    std::int32_t, std::int32_t, std::int32_t) override {}
        void SimulateKeyPress(const std::string&, std::int32_t, std::int32_t, std::int32_t,
                              const std::u16string&) override {}
        void ResetToBootloader(const std::string&) override {
            throw hresult_error(RPC_E_DISCONNECTED_, "The daemon left the bus");
        }
    };
    // The keyboard's control is Gone, not the log, so its reset reaches the throwing override.
    FakeDaemon::KeyboardList keyboards{std::make_shared<Keyboard>(
        KeyboardFields{.name = u"Macro", .deviceId = "kb-1"}, std::make_shared<Gone>())};
    Cli cli([&] { return std::make_shared<FakeRuntime>(log, keyboards, true); }, out, err);
    const char* argv[] = {"MossfeatherCli", "--boot-loader", "Macro"};
    // argc 3 matches the three entries of argv.
    EXPECT_EQ(cli.Run(3, argv), 1);
    EXPECT_EQ(err.str(), "fatal: The daemon left the bus\n");
}

TEST(Cli, CoordinatePartsReadAsSignedThirtyTwoBitNumbers) {
    struct Case {
        const char* text;
        std::optional<std::int32_t> value;
    };
    // Parsing skips leading white space, takes one optional sign and stops at the first non-digit,
    // so "3abc" and "1.5" read 3 and 1. A value outside the signed 32-bit range, or no digits at
    // all, gives nullopt.
    const Case cases[] = {
        {"0", 0},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483648},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999", std::nullopt},
        {"0000000000000000000000000000007", 7},  // leading zeros are not a large number
        {"99999999999999999999999999999999999999999", std::nullopt},
        {"\n\v\f\r 12", 12},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {" ", std::nullopt},
        {"", std::nullopt},
        {"3abc", 3},
        {"1.5", 1},
    };
    for (const auto& c : cases) {
        // The text is streamed so that a failing case names its input.
        EXPECT_EQ(ReadCoordinatePart(c.text), c.value) << c.text;
    }
}
