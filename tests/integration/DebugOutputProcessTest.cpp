// The daemon program's standard error as a user's terminal or journal receives it: only
// notices, one line each, unless debugging is turned on; then the traces too, one line each,
// and the journal's levels where standard error is the journal's stream.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/DaemonBusProxy.h"
#include "api/DbusWire.h"
#include "tests/support/BusDriver.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonProgram.h"
#include "tests/support/EnvGuard.h"
#include "tests/support/PipedChild.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/WaitUntil.h"

using namespace std::chrono_literals;
using namespace MossfeatherDaemon;
using mossfeather::testing::DaemonProgram;
using mossfeather::testing::EnvGuard;
using mossfeather::testing::PipedChild;
using mossfeather::testing::PrivateBus;
using mossfeather::testing::TempDir;
using mossfeather::testing::WaitUntil;

namespace {

constexpr auto kPatience = 20000ms;

// One Custom layer and the configuration's tail: its eight application paths are traced
// value by value at each connection.
constexpr const char* kLayout = R"({
  "model": "lumen", "currentLayer": 0,
  "layers": [
    { "type": 0, "keys": [
      { "row": 0, "position": 0, "shape": 0, "slot": 1, "action": 0,
        "colorA": [64, 0, 0], "colorB": [255, 0, 0], "keyCodes": [224, 6] } ] } ],
  "tail": { "locale": 0, "appPaths": ["", "", "", "", "", "", "", ""] }
})";

// A bad value the daemon reads at each handshake: its notice is written once.
const std::string kHandshakeNotice =
    "MOSSFEATHER_HANDSHAKE_TIMEOUT_MS=\"0\" is not a whole number from 1 to 86400000 in decimal "
    "digits: the default, 10000, is used";

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

long Count(const std::vector<std::string>& lines, const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
}

// The daemon with the emulator's keyboard connected twice, stopped; its standard error.
std::string DaemonErrorOutput(const std::vector<std::pair<std::string, std::string>>& extra,
                              const std::vector<std::string>& arguments, bool journal) {
    TempDir devices;
    TempDir files;
    std::ofstream(files.Path() + "/layout.json") << kLayout;
    PipedChild kbemu({KBEMU_PATH, "--layout", files.Path() + "/layout.json", "--device-dir",
                      devices.Path(), "--id", "kb1", "--name", "Output Keyboard"});
    EXPECT_TRUE(kbemu.ReadUntil("plugged kb1", kPatience));

    PrivateBus bus;
    const std::string log = files.Path() + "/daemon.log";
    std::ofstream{log};  // the file the daemon's standard error opens again
    struct stat info {};
    ::stat(log.c_str(), &info);
    std::vector<std::pair<std::string, std::string>> environment{
        {"DBUS_SESSION_BUS_ADDRESS", bus.Address()},
        {"MOSSFEATHER_DEVICE_DIR", devices.Path()},
        {"MOSSFEATHER_HANDSHAKE_TIMEOUT_MS", "0"},
        {"MOSSFEATHER_INPUT", "recording"},
        {"MOSSFEATHER_UPDATE_URL", "http://127.0.0.1:9/appVersion.json"},
        {"XDG_DATA_HOME", files.Path() + "/data"}};
    if (journal) {
        environment.emplace_back("JOURNAL_STREAM",
                                 std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino));
    }
    environment.insert(environment.end(), extra.begin(), extra.end());
    DaemonProgram daemon(MOSSFEATHER_DAEMON_PATH, environment, log, arguments);
    EXPECT_TRUE(daemon.Running());
    mossfeather::testing::BusDriver driver(bus.Address());
    EXPECT_TRUE(WaitUntil([&] { return driver.HasOwner(dbus::kBusName); }, kPatience));

    auto client = dbus::ConnectBus(bus.Address());
    auto api = ActivateDaemon(*client);
    for (int connection = 0; connection < 2; ++connection) {
        if (connection > 0) {
            kbemu.WriteLine("unplug");
            EXPECT_TRUE(kbemu.ReadUntil("unplugged kb1", kPatience));
            EXPECT_TRUE(WaitUntil([&] { return api->Keyboards().empty(); }, kPatience));
            kbemu.WriteLine("plug");
            EXPECT_TRUE(kbemu.ReadUntil("plugged kb1", kPatience));
        }
        EXPECT_TRUE(WaitUntil([&] { return api->Keyboards().size() == 1; }, kPatience));
    }
    api.reset();
    client.reset();
    EXPECT_EQ(daemon.Stop(SIGTERM), 0);
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(DebugOutputProcess, DaemonWritesNoticesOnlyUnlessDebuggingIsOn) {
    EnvGuard noDebug("MOSSFEATHER_DEBUG", std::nullopt);
    EnvGuard noJournal("JOURNAL_STREAM", std::nullopt);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> environment;
        std::vector<std::string> arguments;
        bool journal;
        bool traces;
    };
    const std::vector<Case> cases{
        {"default", {}, {}, false, false},
        {"MOSSFEATHER_DEBUG=1", {{"MOSSFEATHER_DEBUG", "1"}}, {}, false, true},
        {"--debug into the journal", {}, {"--debug"}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = DaemonErrorOutput(c.environment, c.arguments, c.journal);
        ASSERT_FALSE(output.empty());
        EXPECT_EQ(output.back(), '\n');
        const std::vector<std::string> lines = Lines(output);
        const std::string trace = c.journal ? "<7>" : "";
        const std::string notice = c.journal ? "<4>" : "";
        for (const std::string& line : lines) {
            EXPECT_FALSE(line.empty()) << output;
            if (c.journal) {
                EXPECT_TRUE(line.size() > 3 && line[0] == '<' && line[2] == '>') << line;
            }
        }
        EXPECT_EQ(Count(lines, notice + kHandshakeNotice), 1) << output;
        // The decoder's traces at each of the two connections, each on a line of its own.
        const long expected = c.traces ? 2 : 0;
        EXPECT_EQ(Count(lines, trace + "current layer is is 0"), expected) << output;
        EXPECT_EQ(Count(lines, trace + "locale is 0"), expected) << output;
        EXPECT_EQ(Count(lines, trace + "macro [7][15]: 0"), expected) << output;
        // Eight key records of two rows at each connection.
        EXPECT_EQ(Count(lines, trace + "uint64 is 0"), 8 * expected) << output;
        if (!c.traces) {
            EXPECT_EQ(output.find("macro ["), std::string::npos) << output;
            EXPECT_LT(output.size(), 1024u) << output;
        }
    }
}
