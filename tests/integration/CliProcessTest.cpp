// The command-line tool as a program, against the daemon program on a private session bus
// with the emulator's keyboard plugged in and the compile service stand-in on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "api/DaemonBusProxy.h"
#include "api/DbusWire.h"
#include "tests/support/BusDriver.h"
#include "tests/support/CapturedRun.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/CompileServiceStub.h"
#include "tests/support/DaemonProgram.h"
#include "tests/support/KeyboardDesk.h"
#include "tests/support/PipedChild.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/WaitUntil.h"

using namespace std::chrono_literals;
using namespace MossfeatherDaemon;
using mossfeather::testing::CapturedRun;
using mossfeather::testing::DaemonProgram;
using mossfeather::testing::PipedChild;
using mossfeather::testing::PrivateBus;
using mossfeather::testing::RunCaptured;
using mossfeather::testing::StubAnswer;
using mossfeather::testing::TempDir;
using mossfeather::testing::WaitUntil;

namespace {

// Safety net for waits on the other processes; they answer at once.
constexpr auto kPatience = 20000ms;

// A Zoom layer (type 2) with the mute key and the thumbs-up key.
constexpr const char* kLayout = R"({
  "model": "lumen", "currentLayer": 0,
  "layers": [
    { "type": 2, "keys": [
      { "row": 0, "position": 0, "shape": 0, "slot": 1, "action": 1,
        "colorA": [64, 0, 0], "colorB": [255, 0, 0] },
      { "row": 0, "position": 1, "shape": 0, "slot": 2, "action": 33,
        "colorA": [0, 64, 0], "colorB": [0, 255, 0] } ] } ],
  "tail": { "locale": 0, "appPaths": ["", "", "", "", "", "", "", ""] }
})";

using Environment = std::vector<std::pair<std::string, std::string>>;

std::string ReadAll(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

CapturedRun Cli(const std::vector<std::string>& args, const std::string& busAddress) {
    std::vector<std::string> argv{MOSSFEATHER_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCaptured(argv, {{"DBUS_SESSION_BUS_ADDRESS", busAddress}}, kPatience);
}

struct Cell {
    int x = -1;
    int y = -1;
};

}  // namespace

TEST(CliProcess, SimulatesKeyPressesBuildsLumenAndSendsTheKeyboardIntoItsBootloader) {
    TempDir devices;
    TempDir files;
    std::ofstream(files.Path() + "/layout.json") << kLayout;
    mossfeather::testing::CompileServiceStub stub;

    PipedChild kbemu({KBEMU_PATH, "--layout", files.Path() + "/layout.json", "--device-dir",
                      devices.Path(), "--id", "kb1", "--name", "Cli Keyboard"});
    ASSERT_TRUE(kbemu.ReadLine(kPatience).has_value());  // its pseudo-terminal
    ASSERT_TRUE(kbemu.ReadUntil("plugged kb1", kPatience));

    PrivateBus bus;
    const std::string log = files.Path() + "/daemon.log";
    // The key actions are followed in the daemon's traces.
    DaemonProgram daemonProgram({{"MOSSFEATHER_DEBUG", "1"},
                                 {"DBUS_SESSION_BUS_ADDRESS", bus.Address()},
                                 {"MOSSFEATHER_DEVICE_DIR", devices.Path()},
                                 {"MOSSFEATHER_COMPILE_SERVICE_URL", stub.BaseUrl()},
                                 {"MOSSFEATHER_INPUT", "recording"},
                                 {"XDG_DATA_HOME", files.Path() + "/data"}},
                                log);
    ASSERT_TRUE(daemonProgram.Running());
    mossfeather::testing::BusDriver driver(bus.Address());
    ASSERT_TRUE(WaitUntil([&] { return driver.HasOwner(dbus::kBusName); }, kPatience));

    // The first activation starts device watching; the keyboard's snapshot gives the cells.
    auto client = dbus::ConnectBus(bus.Address());
    auto daemon = ActivateDaemon(*client);
    ASSERT_TRUE(WaitUntil([&] { return daemon->Keyboards().size() == 1; }, kPatience));
    auto keyboard = daemon->Keyboards()[0];
    ASSERT_EQ(keyboard->Layers().size(), 1u);
    Cell mute, thumbsUp;
    const auto& rows = keyboard->Layers()[0]->Keys();
    for (std::size_t y = 0; y < rows.size(); ++y) {
        for (std::size_t x = 0; x < rows[y].size(); ++x) {
            if (const auto& key = rows[y][x]) {
                Cell& cell = key->Action()->Type() == 1 ? mute : thumbsUp;
                cell = {static_cast<int>(x), static_cast<int>(y)};
            }
        }
    }
    ASSERT_GE(mute.x, 0);
    ASSERT_GE(thumbsUp.x, 0);
    const auto coordinate = [](const Cell& cell) {
        return "0," + std::to_string(cell.x) + "," + std::to_string(cell.y);
    };

    // Zoom's mute key: the daemon runs its action on the Zoom layer. Zoom runs nowhere in
    // the daemon's desktop, so nothing is typed; the thumbs-up key's pause goes through
    // the recording input the setting forced.
    CapturedRun run =
        Cli({"--simulate-physical-key-press", "Keyboard", coordinate(mute)}, bus.Address());
    EXPECT_EQ(run.out, "simulating key press for layer-0.(" + std::to_string(mute.x) + ", " +
                           std::to_string(mute.y) + ") \n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(WaitUntil(
        [&] { return ReadAll(log).find("Key press event execution begun") != std::string::npos; },
        kPatience));
    EXPECT_NE(ReadAll(log).find("zoom 0"), std::string::npos);

    run =
        Cli({"--simulate-physical-key-press", "Cli Keyboard", coordinate(thumbsUp)}, bus.Address());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(WaitUntil(
        [&] { return ReadAll(log).find("input: pause 250ms") != std::string::npos; }, kPatience));
    EXPECT_NE(ReadAll(log).find(
                  "Key strokes are only recorded, nothing is typed (MOSSFEATHER_INPUT=recording)"),
              std::string::npos);

    // A cell outside the row: the tool's own check, the daemon runs nothing.
    run = Cli({"--simulate-physical-key-press", "Cli", "0,99,0"}, bus.Address());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.out.find("fatal: X index of out bound. X size: "), std::string::npos);

    // Firmware builds against the stand-in: done, then refused by the service.
    run = Cli({"--build-lumen"}, bus.Address());
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(stub.Submits(), 1);
    stub.SetSubmitAnswer(StubAnswer::Text("Service Unavailable", 503));
    run = Cli({"--build-lumen"}, bus.Address());
    EXPECT_EQ(run.out, "fatal: Failed to build lumen\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 1);

    // The bootloader: the emulator leaves the keyboard for its bootloader's port.
    run = Cli({"--boot-loader", "Cli Keyboard"}, bus.Address());
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);
    std::vector<std::string> seen;
    bool inBootloader = false;
    while (!inBootloader) {
        const auto line = kbemu.ReadLine(kPatience);
        if (!line) {
            break;
        }
        seen.push_back(*line);
        inBootloader = line->starts_with("bootloader ");
    }
    EXPECT_TRUE(inBootloader) << ::testing::PrintToString(seen);

    client->GetActivationFactory(kDaemonClassId)->Quit();
    EXPECT_EQ(daemonProgram.Wait(), 0);
    ASSERT_TRUE(kbemu.WriteLine("quit"));
    EXPECT_EQ(kbemu.Wait(kPatience), 0);
}

// With no daemon running, the tool's first call starts it through the bus: that call finds
// the keyboard that is plugged in, as the daemon's first listing waits for its handshake.
TEST(CliProcess, FirstCallThatStartsTheDaemonFindsThePluggedInKeyboard) {
    mossfeather::testing::KeyboardDesk desk(
        KBEMU_PATH, MOSSFEATHER_BUILD_SERVICE_DIR,
        {{"MOSSFEATHER_INPUT", "recording"},
         {"MOSSFEATHER_UPDATE_URL", "http://127.0.0.1:1/appVersion.json"}});
    ASSERT_TRUE(desk.Start(kPatience));
    const std::string address = desk.Bus().Address();
    mossfeather::testing::BusDriver driver(address);
    ASSERT_FALSE(driver.HasOwner(dbus::kBusName));

    const auto start = std::chrono::steady_clock::now();
    const CapturedRun run =
        Cli({"--simulate-physical-key-press", "Process Keyboard", "0,0,0"}, address);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    std::cout << "first call, starting the daemon, took " << took.count() << " ms" << std::endl;
    EXPECT_EQ(run.out, "simulating key press for layer-0.(0, 0) \n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(desk.Kbemu().ReadUntil("recv Connect 02 00 00", kPatience));

    auto client = dbus::ConnectBus(address);
    client->GetActivationFactory(kDaemonClassId)->Quit();
    EXPECT_TRUE(WaitUntil([&] { return !driver.HasOwner(dbus::kBusName); }, kPatience));
    ASSERT_TRUE(desk.Kbemu().WriteLine("quit"));
    EXPECT_EQ(desk.Kbemu().Wait(kPatience), 0);
}

TEST(CliProcess, WithNoDaemonReachableEachCommandEndsWithAFatalLine) {
    TempDir files;
    PrivateBus bus;  // no .service file: nothing can start the daemon
    const std::string noBus = "unix:path=" + files.Path() + "/no-bus";
    const std::string kNotProvided = "fatal: The daemon MossfeatherDaemon.Daemon cannot be reached";
    struct Case {
        std::vector<std::string> args;
        std::string address;
        std::string out;
        std::string errStart;
    };
    const Case cases[] = {
        {{"--build-lumen"}, bus.Address(), "", kNotProvided},
        {{"--boot-loader", "Cli"}, bus.Address(), "", kNotProvided},
        {{"--simulate-physical-key-press", "Cli", "0,0,0"},
         bus.Address(),
         "simulating key press for layer-0.(0, 0) \n",
         kNotProvided},
        {{"--build-lumen"}, noBus, "", "fatal: No session bus to reach the daemon on: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " on " + c.address);
        const CapturedRun run = Cli(c.args, c.address);
        EXPECT_EQ(run.out, c.out);
        EXPECT_TRUE(run.err.starts_with(c.errStart)) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.exitCode, 1);
    }

    // What needs no daemon works without one.
    CapturedRun run = Cli({}, noBus);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.out.starts_with("usage: mossfeather-cli [options]\n\n")) << run.out;
    run = Cli({"--unknown"}, noBus);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(run.exitCode, 0);
}
