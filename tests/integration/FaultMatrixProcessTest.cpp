// Faults of processes and devices against the daemon program on a private session bus, the
// emulator program's keyboards and the command-line tool. Every case ends with the daemon
// stopped by SIGTERM and checks what it leaves: no child process of the test, no descriptor
// more than before, no device-directory entry, no temporary file, and, while it ran, a
// keyboard list that holds exactly the plugged keyboards once the dust settles.
#include <gtest/gtest.h>

#include <iostream>

#include "tests/integration/FaultMatrixRig.h"

using namespace fault_matrix;

// Each handshake step, with the keyboard hanging up at it (its line dead until it is
// plugged in afresh) or staying silent (plugged but never connected); a keyboard that
// answers again afterwards connects, and a plugged good keyboard beside it is never
// disturbed. The handshake's bound is far beyond any answer, so no answered handshake is cut
// short however busy the machine is: a silent step ends with its keyboard's unplugging here,
// and the bound itself is tested with injected time.
TEST_F(FaultMatrix, HandshakeStepsHangUpOrStaySilent) {
    Rig rig(Environment{{"MOSSFEATHER_HANDSHAKE_TIMEOUT_MS", "600000"}});
    auto good = rig.Plug("good");
    ASSERT_TRUE(rig.Lists({"good"}));
    // Connect is the last step and has no answer: the keyboard hangs up right after it.
    const struct {
        int code;
        const char* name;
        const char* fault;
    } steps[] = {{0, "GetVersion", "silence"},
                 {0, "GetVersion", "hangup"},
                 {1, "GetConfig", "silence"},
                 {1, "GetConfig", "hangup"},
                 {2, "Connect", "hangup"}};
    for (const auto& step : steps) {
        const std::string fault = step.fault;
        SCOPED_TRACE(std::string(step.name) + " " + fault);
        std::string port;
        auto bad = rig.Plug("bad", {}, &port);
        ASSERT_TRUE(rig.Lists({"bad", "good"}));
        // Plugged in again on the same port once the daemon has let it go.
        const auto unplug = [&] {
            bad->WriteLine("unplug");
            return bad->ReadUntil("unplugged bad", kPatience) && rig.Lists({"good"}) &&
                   WaitUntil([&] { return PortFree(port); }, kPatience);
        };
        ASSERT_TRUE(unplug());
        bad->WriteLine("fault " + std::to_string(step.code) + " " + fault);
        bad->WriteLine("plug");
        ASSERT_TRUE(bad->ReadUntil("plugged bad", kPatience));
        const std::string prefix = std::string("recv ") + step.name;
        ASSERT_TRUE(
            bad->ReadUntil(prefix + " 0" + std::to_string(step.code) + " 00 00", kPatience));
        if (step.code == 2) {
            bad->WriteLine("hangup");
        }
        if (fault == "hangup") {
            // Its line is dead: it is not listed (after Connect: no longer), and its device
            // stays until it comes back on a new line.
            EXPECT_TRUE(bad->ReadUntil("hangup", kPatience));
            EXPECT_TRUE(rig.Lists({"good"}));
            bad->WriteLine("plug");
        } else {
            EXPECT_EQ(rig.KeyboardIds(), Strings{"good"});
            // Answering again: a replug connects it.
            bad->WriteLine("fault " + std::to_string(step.code) + " none");
            ASSERT_TRUE(unplug());
            bad->WriteLine("plug");
        }
        EXPECT_TRUE(rig.Lists({"bad", "good"})) << rig.Log();
        Quit(bad);
        EXPECT_TRUE(rig.Lists({"good"}));
    }
    good->WriteLine("keydown 0 2 1");
    EXPECT_TRUE(good->ReadUntil(kFeedback, kPatience));
    Quit(good);
    rig.Finish();
}

// A keyboard whose line dies, hung up or with its emulator killed and its device entry left
// behind (as a USB serial device whose firmware stopped), leaves the list, and comes back
// when its line does: plugged in afresh, or the emulator started again.
TEST_F(FaultMatrix, DeadLineTakesTheKeyboardOutUntilItComesBack) {
    Rig rig;
    auto kbemu = rig.Plug("kb");
    ASSERT_TRUE(rig.Lists({"kb"}));
    ASSERT_TRUE(kbemu->ReadUntil("recv Connect 02 00 00", kPatience));
    // Measured from just before the line died.
    const auto leaves = [&](std::chrono::steady_clock::time_point start, const char* how) {
        const bool left = rig.Lists({});
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        std::cout << (left ? "keyboard left the list " : "keyboard still listed ") << took.count()
                  << " ms after " << how << std::endl;
        return left;
    };
    const auto works = [&] {
        kbemu->WriteLine("keydown 0 2 1");
        return kbemu->ReadUntil(kFeedback, kPatience);
    };

    auto start = std::chrono::steady_clock::now();
    kbemu->WriteLine("hangup");
    ASSERT_TRUE(kbemu->ReadUntil("hangup", kPatience));
    EXPECT_TRUE(leaves(start, "the hang-up"));
    kbemu->WriteLine("plug");
    ASSERT_TRUE(kbemu->ReadUntil("plugged kb", kPatience));
    ASSERT_TRUE(rig.Lists({"kb"}));
    EXPECT_TRUE(works());

    start = std::chrono::steady_clock::now();
    kbemu->Signal(SIGKILL);
    EXPECT_EQ(kbemu->Wait(kPatience), std::nullopt);
    kbemu.reset();
    EXPECT_EQ(FilesUnder(rig.Devices()).size(), 2u) << "the device entry is left behind";
    EXPECT_TRUE(leaves(start, "the emulator was killed"));
    kbemu = rig.Plug("kb");
    ASSERT_TRUE(rig.Lists({"kb"}));
    EXPECT_TRUE(works());

    Quit(kbemu);
    EXPECT_TRUE(rig.Lists({}));
    rig.Finish();
}

// The keyboard's open line ends while its device and port stay (a USB serial port hung up
// by the kernel on a resume that cut its power): the daemon opens the port again by itself
// and the keyboard is listed again and works, each of ten times.
TEST_F(FaultMatrix, DroppedLineWithItsDeviceKeptIsConnectedAgain) {
    Rig rig;
    auto kbemu = rig.Plug("kb");
    ASSERT_TRUE(rig.Lists({"kb"}));
    ASSERT_TRUE(kbemu->ReadUntil("recv Connect 02 00 00", kPatience));
    for (int round = 1; round <= 10; ++round) {
        SCOPED_TRACE(round);
        const auto start = std::chrono::steady_clock::now();
        kbemu->WriteLine("drop");
        ASSERT_TRUE(kbemu->ReadUntil("dropped", kPatience));
        // A fresh handshake on the same port, with no plug in between.
        ASSERT_TRUE(kbemu->ReadUntil("recv Connect 02 00 00", kPatience));
        ASSERT_TRUE(rig.Lists({"kb"}));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        std::cout << "keyboard listed again " << took.count() << " ms after dropped line " << round
                  << std::endl;
    }
    kbemu->WriteLine("keydown 0 2 1");
    EXPECT_TRUE(kbemu->ReadUntil(kFeedback, kPatience));
    Quit(kbemu);
    rig.Finish();
}

// Frames the daemon cannot use (an unknown type, a known type of the wrong length, a key
// press 4096 bytes long): the keyboard stays connected and its next key press works.
TEST_F(FaultMatrix, GarbageAndOversizedFramesLeaveTheKeyboardWorking) {
    Rig rig;
    auto kbemu = rig.Plug("kb1");
    ASSERT_TRUE(rig.Settles({"kb1"}));
    ASSERT_TRUE(kbemu->ReadUntil("recv Connect 02 00 00", kPatience));
    std::string oversized = "raw 02 00 10";  // a key-down frame of 4096 bytes
    for (int i = 0; i < 4096; ++i) {
        oversized += " 00";
    }
    for (const std::string& line :
         {std::string("raw EE 02 00 01 02"), std::string("raw 07 00 00 FF 00 00"),
          std::string("raw 02 01 00 13 03 01 00 37"), std::string("raw 00 00 00 01 02 00 AA BB"),
          oversized}) {
        SCOPED_TRACE(line.substr(0, 40));
        ASSERT_TRUE(kbemu->WriteLine(line));
        ASSERT_TRUE(rig.Settles({"kb1"}));
        kbemu->WriteLine("keydown 0 2 1");
        EXPECT_TRUE(kbemu->ReadUntil(kFeedback, kPatience));
    }
    Quit(kbemu);
    EXPECT_TRUE(rig.Settles({}));
    rig.Finish();
}

// 200 unplug/plug cycles as fast as the emulator makes them: the daemon ends with exactly
// the one keyboard, connected and working.
TEST_F(FaultMatrix, TwoHundredRapidPlugCyclesEndWithOneWorkingKeyboard) {
    Rig rig;
    auto kbemu = rig.Plug("kb1");
    auto still = rig.Plug("still");
    ASSERT_TRUE(rig.Settles({"kb1", "still"}));
    std::string cycles;
    for (int i = 0; i < 200; ++i) {
        cycles += "unplug\nplug\n";
    }
    cycles.pop_back();
    ASSERT_TRUE(kbemu->WriteLine(cycles));
    int plugs = 0;
    int unplugs = 0;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (plugs < 200 && std::chrono::steady_clock::now() < deadline) {
        auto line = kbemu->ReadLine(kPatience);
        ASSERT_TRUE(line.has_value());
        plugs += *line == "plugged kb1";
        unplugs += *line == "unplugged kb1";
    }
    ASSERT_EQ(plugs, 200) << unplugs << " unplugs";
    ASSERT_TRUE(rig.Settles({"kb1", "still"}));
    kbemu->WriteLine("keydown 0 2 1");
    EXPECT_TRUE(kbemu->ReadUntil(kFeedback, kPatience));
    still->WriteLine("keydown 0 2 1");
    EXPECT_TRUE(still->ReadUntil(kFeedback, kPatience));
    Quit(kbemu);
    Quit(still);
    EXPECT_TRUE(rig.Settles({}));
    rig.Finish();
}

// The compile service failing in each way: the build call fails with the tool's fatal line,
// leaves no temporary image, and the daemon goes on: a later build from a working service
// that answers every request 300 ms late succeeds.
TEST_F(FaultMatrix, CompileServiceFailuresFailTheBuildCleanly) {
    std::mutex mutex;
    Strings asked;  // the requests that reached the service late, by kind
    mossfeather::testing::CompileServiceStub stub;
    const std::string refused = "http://127.0.0.1:" + std::to_string(RefusingPort()) + "/";
    // A service that refuses the connection, and one that answers later than the daemon's
    // bound for one exchange: the build gives up on the submit.
    const struct {
        const char* name;
        Environment environment;
        Strings asked;
    } unanswered[] = {
        {"refused", {{"MOSSFEATHER_COMPILE_SERVICE_URL", refused}}, {}},
        {"slower than the bound",
         {{"MOSSFEATHER_COMPILE_SERVICE_URL", stub.BaseUrl()},
          {"MOSSFEATHER_COMPILE_SERVICE_TIMEOUT_MS", "200"}},
         {"submit"}},
    };
    stub.OnRequest([&](const std::string& kind) {
        {
            std::lock_guard lock(mutex);
            asked.push_back(kind);
        }
        std::this_thread::sleep_for(600ms);
    });
    for (const auto& c : unanswered) {
        SCOPED_TRACE(c.name);
        Rig rig(c.environment);
        CapturedRun run = rig.Cli({"--build-lumen"});
        EXPECT_EQ(run.out, "fatal: Failed to build lumen\n");
        EXPECT_EQ(run.exitCode, 1);
        std::lock_guard lock(mutex);
        EXPECT_EQ(asked, c.asked);
        asked.clear();
        rig.Finish();
    }
    stub.OnRequest([](const std::string&) {});

    Rig rig({{"MOSSFEATHER_COMPILE_SERVICE_URL", stub.BaseUrl()}});
    auto kbemu = rig.Plug("kb1");
    ASSERT_TRUE(rig.Settles({"kb1"}));
    // Each case breaks one answer of an otherwise working service.
    const StubAnswer goodSubmit = StubAnswer::Json(R"({"job_id":"job-1"})");
    const StubAnswer goodPoll = StubAnswer::Json(R"({"status":"finished"})");
    const StubAnswer goodImage = StubAnswer::Text(":0300300002337A1E\n:00000001FF\n");
    const StubAnswer html{200, "<html><body>error</body></html>", "text/html"};
    const struct {
        const char* name;
        std::optional<StubAnswer> submit, poll, download;
    } cases[] = {
        {"500 on submit", StubAnswer::Text("Internal Server Error", 500), {}, {}},
        {"submit cut short", StubAnswer::Drop(R"({"job_id":"job-1"})"), {}, {}},
        {"job failed", {}, StubAnswer::Json(R"({"status":"failed"})"), {}},
        {"poll cut short", {}, StubAnswer::Drop(R"({"status":"finished"})"), {}},
        {"500 on download", {}, {}, StubAnswer::Text("Internal Server Error", 500)},
        {"image cut short",
         {},
         {},
         StubAnswer::Drop(":10000000000102030405060708090A0B0C0D0E0F78\n")},
        {"not Intel HEX", {}, {}, html},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stub.SetSubmitAnswer(c.submit.value_or(goodSubmit));
        stub.SetPollAnswers({c.poll.value_or(goodPoll)});
        stub.SetDownloadAnswer(c.download.value_or(goodImage));
        const int downloads = stub.Downloads();
        CapturedRun run = rig.Cli({"--build-lumen"});
        EXPECT_EQ(run.out, "fatal: Failed to build lumen\n");
        EXPECT_EQ(run.exitCode, 1);
        // The failure came from the broken answer, not an earlier one.
        EXPECT_EQ(stub.Downloads() - downloads, c.download ? 1 : 0);
    }
    // Slow but working: every request answered late still builds.
    stub.SetSubmitAnswer(goodSubmit);
    stub.SetPollAnswers({goodPoll});
    stub.SetDownloadAnswer(goodImage);
    const int downloadsBefore = stub.Downloads();
    stub.OnRequest([](const std::string&) { std::this_thread::sleep_for(300ms); });
    CapturedRun run = rig.Cli({"--build-lumen"});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err << rig.Log();
    EXPECT_EQ(stub.Downloads(), downloadsBefore + 1);
    stub.OnRequest([](const std::string&) {});
    EXPECT_TRUE(rig.Settles({"kb1"}));
    Quit(kbemu);
    rig.Finish();
}

// The daemon killed while a command-line call waits on it: the call prints "fatal: " with
// the reason and exits 1; a new daemon is then used by the next call.
TEST_F(FaultMatrix, CommandLineCallThatLosesTheDaemonPrintsFatal) {
    mossfeather::testing::CompileServiceStub stub;
    std::mutex mutex;
    std::condition_variable changed;
    bool submitted = false;
    bool release = false;
    stub.OnRequest([&](const std::string& kind) {
        std::unique_lock lock(mutex);
        if (kind == "submit") {
            submitted = true;
            changed.notify_all();
            changed.wait_for(lock, kPatience, [&] { return release; });
        }
    });
    Rig rig({{"MOSSFEATHER_COMPILE_SERVICE_URL", stub.BaseUrl()}});
    auto call = std::async(std::launch::async, [&] { return rig.Cli({"--build-lumen"}); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return submitted; }));
    }
    rig.Daemon().Kill();
    const CapturedRun run = call.get();
    {
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("fatal: ")) << run.err;
    EXPECT_GT(run.err.size(), std::string("fatal: \n").size()) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;

    stub.OnRequest([](const std::string&) {});
    rig.StartDaemon();
    const CapturedRun again = rig.Cli({"--build-lumen"});
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    rig.Finish();
}

// SIGTERM and SIGINT end the daemon and the emulator with their files gone.
TEST_F(FaultMatrix, SignalsEndTheDaemonAndTheEmulatorCleanly) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        Rig rig;
        auto kbemu = rig.Plug("kb1");
        ASSERT_TRUE(rig.Settles({"kb1"}));
        EXPECT_EQ(rig.Daemon().Stop(signal), 0) << rig.Log();
        EXPECT_FALSE(FilesUnder(rig.Devices()).empty());
        kbemu->Signal(signal);
        EXPECT_EQ(kbemu->Wait(kPatience), 0);
        kbemu.reset();
        rig.Finish();
    }
}

// The flashing tool failing, or killed with the write half done: the reset call fails with
// the reason in the daemon's trace, the keyboard waits in its bootloader, and the recovery
// through that bootloader (its port replugged once the daemon listed the ports present)
// writes the whole image and brings the keyboard back.
TEST_F(FaultMatrix, FlashingToolFailingOrKilledLeavesTheKeyboardRecoverable) {
    TempDir tools;
    const std::string assets = tools.Path() + "/assets";
    std::filesystem::create_directory(assets);
    // Large enough that the write lasts a while after it began.
    std::vector<std::uint8_t> image(24 * 1024);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<std::uint8_t>(i * 7);
    }
    mossfeather::testing::IntelHexWriter::WriteFile(assets + "/mossfeather_lumen_example.hex",
                                                    image);
    std::vector<std::uint8_t> recoveredFlash(32 * 1024, 0xFF);
    std::copy(image.begin(), image.end(), recoveredFlash.begin());
    // The stand-in fails the way the file "mode" says until the file "real" exists: it
    // exits 1 at once, or it kills the real tool as soon as the chip is erased and the
    // write begins (its output up to there goes to "seen"), then itself.
    const std::string tool = tools.Path() + "/flash-tool";
    std::ofstream(tool) << "#!/bin/sh\n"
                           "dir=$(dirname \"$0\")\n"
                           "[ -e \"$dir/real\" ] && exec avrdude \"$@\"\n"
                           "if [ \"$(cat \"$dir/mode\")\" = killed ]; then\n"
                           "  rm -f \"$dir/out\"; mkfifo \"$dir/out\"\n"
                           "  avrdude \"$@\" 2>\"$dir/out\" &\n"
                           "  sed '/writing/q' <\"$dir/out\" >\"$dir/seen\"\n"
                           "  kill -9 $!; wait; kill -9 $$\n"
                           "fi\n"
                           "exit 1\n";
    ::chmod(tool.c_str(), 0755);
    const std::string waiting = "Serial ports listed; waiting for a new one";
    const auto waits = [&](const Rig& rig) {
        const std::string log = rig.Log();
        std::size_t count = 0;
        for (auto at = log.find(waiting); at != std::string::npos; at = log.find(waiting, at + 1)) {
            ++count;
        }
        return count;
    };

    for (const char* mode : {"fails", "killed"}) {
        SCOPED_TRACE(mode);
        std::filesystem::remove(tools.Path() + "/real");
        std::ofstream(tools.Path() + "/mode") << mode;
        // A handshake bound well above the fault cases' own: this case is about the flash,
        // and on a loaded machine the keyboard that comes back may answer a step late. The
        // flow's waits and the tool's end are read from the daemon's traces.
        Rig rig({{"MOSSFEATHER_AVRDUDE", tool},
                 {"MOSSFEATHER_ASSETS_DIR", assets},
                 {"MOSSFEATHER_HANDSHAKE_TIMEOUT_MS", "3000"},
                 {"MOSSFEATHER_DEBUG", "1"}});
        const std::string flashOut = rig.Files() + "/flash.bin";
        auto kbemu = rig.Plug("kb1", {"--flash-out", flashOut});
        ASSERT_TRUE(rig.Settles({"kb1"}));

        EXPECT_FALSE(rig.Api().ResetFirmware(u"kb1", u"{}"));
        Strings moves;
        ASSERT_TRUE(kbemu->ReadUntil("unplugged kb1", kPatience, &moves));
        std::optional<std::string> bootloader;
        while (!bootloader || !bootloader->starts_with("bootloader /")) {
            ASSERT_TRUE(bootloader = kbemu->ReadLine(kPatience));
        }
        EXPECT_TRUE(rig.Settles({}));
        EXPECT_NE(rig.Log().find(std::string(mode) == "fails"
                                     ? "The flashing tool failed with exit code 1"
                                     : "The flashing tool was ended by signal 9"),
                  std::string::npos)
            << rig.Log();
        if (std::string(mode) == "killed") {
            std::ifstream seen(tools.Path() + "/seen");
            const std::string output(std::istreambuf_iterator<char>(seen), {});
            EXPECT_NE(output.find("erasing chip"), std::string::npos) << output;
        }

        std::ofstream(tools.Path() + "/real") << "";
        const std::size_t waitsBefore = waits(rig);
        auto recovered =
            std::async(std::launch::async, [&] { return rig.Api().RecoverDevice(u"lumen"); });
        ASSERT_TRUE(WaitUntil([&] { return waits(rig) > waitsBefore; }, kPatience)) << rig.Log();
        kbemu->WriteLine("unplug");
        ASSERT_TRUE(kbemu->ReadUntil("unplugged bootloader", kPatience));
        kbemu->WriteLine("plug");
        ASSERT_TRUE(kbemu->ReadUntil(*bootloader, kPatience));
        EXPECT_TRUE(recovered.get()) << rig.Log();
        ASSERT_TRUE(kbemu->ReadUntil("bootloader exited", kPatience, &moves));
        ASSERT_TRUE(kbemu->ReadUntil("plugged kb1", kPatience, &moves));
        std::ifstream flash(flashOut, std::ios::binary);
        EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(flash), {}),
                  recoveredFlash);
        EXPECT_TRUE(rig.Settles({"kb1"})) << rig.Log();
        Quit(kbemu);
        rig.Finish();
    }
}
