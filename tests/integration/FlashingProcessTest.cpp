// The firmware flows against the emulator program and the real flashing tool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/MossfeatherWindows.h"
#include "platform/DeviceDirectory.h"
#include "platform/ThreadPool.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/CompileServiceStub.h"
#include "tests/support/DeviceChangedRecorder.h"
#include "tests/support/IntelHexWriter.h"
#include "tests/support/PipedChild.h"

using namespace std::chrono_literals;
using namespace mossfeather;
using mossfeather::testing::PipedChild;
using mossfeather::testing::TempDir;
using Bytes = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;

namespace {

// Safety net for waits on the other processes; the flashing tool takes about a second.
constexpr auto kPatience = 20000ms;
// The emulator writes its whole flash to the file given by --flash-out, so a flashed image is
// expected back as exactly this many bytes. The third no-image case goes past this size.
constexpr std::size_t kFlashSize = 32 * 1024;

constexpr const char* kLayout = R"({
  "model": "lumen", "currentLayer": 0,
  "layers": [ { "type": 0, "keys": [] } ]
})";

// Connections in the shared log, custom-flow states in its own.
class Recorder final : public mossfeather::testing::DeviceChangedRecorder {
public:
    // The "core" tag starts every line this recorder adds to the shared log, as in "core connected
    // Process Keyboard".
    Recorder(mossfeather::testing::DeviceChangedLog& log, Mossfeather& core)
        : DeviceChangedRecorder(log, "core"), core_(core) {}
    // The state is read from the core at the moment of each callback, so States() keeps every step
    // in order. The mutex guards states_ against the test thread reading it through States().
    void OnFlashingStateChanged() override {
        std::lock_guard lock(mutex_);
        states_.push_back(core_.GetFlashingState());
    }
    std::vector<int> States() const {
        std::lock_guard lock(mutex_);
        return states_;
    }

private:
    Mossfeather& core_;
    mutable std::mutex mutex_;
    std::vector<int> states_;
};

// Runs programs for real and counts them.
class CountingRunner final : public platform::ProcessRunner {
public:
    // Every call is counted before it goes to the real runner. A test can then check that no
    // program ran at all (runs stays 0), whatever the run's outcome.
    platform::ProcessResult Run(const std::vector<std::string>& argv,
                                const platform::ProcessOptions& options = {}) override {
        ++runs;
        return real_.Run(argv, options);
    }
    std::atomic<int> runs = 0;

private:
    platform::SpawnProcessRunner real_;
};

// A linear congruential sequence with a fixed seed, keeping bits 16 to 23 of each state. Every run
// gets the same bytes, and they vary, so a written image cannot pass for the 0xFF fill of the
// flash.
Bytes VariedBytes(std::size_t size) {
    Bytes bytes(size);
    std::uint32_t state = 12345;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(state >> 16);
    }
    return bytes;
}

// A file that cannot be opened reads as an empty vector, which then differs from any expected
// flash content.
Bytes ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The emulator program plugged into a device directory as keyboard kb1, and a core that
// watches that directory and has connected it.
struct Rig {
    // The emulator must print "plugged kb1" before the core exists, so its device is in the
    // directory when watching starts. Devices, scheduler and assets are always set here, over
    // whatever the caller put in services. The recorder is an observer before StartWatching, so
    // the first connection reaches the log that WaitFor(1) waits on.
    explicit Rig(MossfeatherWindows::Services services) {
        std::ofstream(files.Path() + "/layout.json") << kLayout;
        std::filesystem::create_directory(assets());
        kbemu.emplace(Strings{KBEMU_PATH, "--layout", files.Path() + "/layout.json", "--device-dir",
                              devices.Path(), "--id", "kb1", "--name", "Process Keyboard",
                              "--flash-out", flashOut().string()});
        EXPECT_TRUE(kbemu->ReadLine(kPatience).has_value());  // its pseudo-terminal
        EXPECT_TRUE(kbemu->ReadUntil("plugged kb1", kPatience));

        services.devices = std::make_shared<platform::DevicePlatform>(
            std::make_shared<platform::DirectoryDeviceBackend>(devices.Path()));
        services.scheduler = &pool;
        services.assetsDirectory = assets();
        core.emplace(std::move(services));
        recorder.emplace(log, *core);
        core->AddDeviceObserver(&*recorder);
        core->StartWatching();
        EXPECT_TRUE(log.WaitFor(1));
    }
    // The core goes first, while the recorder it holds as an observer still exists. The pool is
    // declared before the core, so it outlives it.
    ~Rig() {
        core.reset();
        kbemu.reset();
    }

    std::filesystem::path assets() const { return std::filesystem::path(files.Path()) / "assets"; }
    std::filesystem::path flashOut() const {
        return std::filesystem::path(files.Path()) / "flash.bin";
    }
    // Null unless the core lists exactly one keyboard.
    Keyboard* TheKeyboard() {
        const auto keyboards = core->GetKeyboards();
        return keyboards.size() == 1 ? keyboards[0] : nullptr;
    }
    // Every line the emulator prints until it ends.
    Strings LinesUntilExit() {
        // ReadLine gives nullopt once the emulator's output ends, or after kPatience of silence.
        // The loop therefore returns every line printed up to its exit.
        Strings lines;
        kbemu->WriteLine("quit");
        while (auto line = kbemu->ReadLine(kPatience)) {
            lines.push_back(*line);
        }
        return lines;
    }

    TempDir devices;
    TempDir files;
    platform::ThreadPool pool{4};
    std::optional<PipedChild> kbemu;
    mossfeather::testing::DeviceChangedLog log;
    std::optional<MossfeatherWindows> core;
    std::optional<Recorder> recorder;
};

}  // namespace

TEST(FlashingProcess, ExampleImageIsWrittenThroughTheBootloaderAndTheKeyboardComesBack) {
    Rig rig({});
    const Bytes image = VariedBytes(700);
    mossfeather::testing::IntelHexWriter::WriteFile(rig.assets() / "mossfeather_lumen_example.hex",
                                                    image);
    Keyboard* keyboard = rig.TheKeyboard();
    ASSERT_NE(keyboard, nullptr);

    // The core sends Reset, and the emulator replugs as a bootloader. The tool writes the example
    // image, and the keyboard comes back under the new name.
    EXPECT_TRUE(rig.core->ResetFirmware(keyboard->DeviceId(), R"({"keyboard_name":"Flashed"})"));

    Strings moves;
    // The replug line ends the wait. moves receives every line printed before it, which the three
    // checks below search.
    ASSERT_TRUE(rig.kbemu->ReadUntil("plugged kb1", kPatience, &moves));
    EXPECT_NE(std::find(moves.begin(), moves.end(), "recv Reset 03 00 00"), moves.end());
    EXPECT_NE(std::find(moves.begin(), moves.end(), "unplugged kb1"), moves.end());
    EXPECT_NE(std::find(moves.begin(), moves.end(), "bootloader exited"), moves.end());

    // 700 image bytes at the start, then 32768 − 700 = 32068 bytes of 0xFF.
    Bytes expected(kFlashSize, 0xFF);
    std::copy(image.begin(), image.end(), expected.begin());
    EXPECT_EQ(ReadFile(rig.flashOut()), expected);

    // Three lines: the first connection, the disconnect at the reset, and the reconnection under
    // the name from the JSON.
    ASSERT_TRUE(rig.log.WaitFor(3, kPatience));
    EXPECT_EQ(rig.log.Lines(),
              (Strings{"core connected Process Keyboard", "core disconnected Process Keyboard",
                       "core connected Flashed"}));
    keyboard = rig.TheKeyboard();
    ASSERT_NE(keyboard, nullptr);
    EXPECT_EQ(keyboard->DeviceId(), "kb1");
    EXPECT_EQ(rig.core->GetResetFirmwareState(), 0);
}

// An answer that is no image for the chip never leads to a reset or a run of the tool: the
// tool erases the chip before it writes.
TEST(FlashingProcess, AnswerThatIsNoImageSendsNoResetAndRunsNoTool) {
    struct Case {
        const char* name;
        std::string body;
    };
    // The first data record at address 0 keeps the image from being empty. After the extended
    // address record, the next data byte lands at 0x10000.
    std::string beyond = ":0100000000FF\n";
    beyond += ":020000040001F9\n:0100000000FF\n:00000001FF\n";  // a byte at 64 KiB
    const Case cases[] = {
        {"an error page", "<html><body>Internal error</body></html>"},
        {"the end record only", ":00000001FF\n"},
        {"data beyond the chip's 32 KiB", beyond},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh stub, runner and rig, so its counts start at zero.
        mossfeather::testing::CompileServiceStub stub;
        stub.SetDownloadAnswer(mossfeather::testing::StubAnswer::Text(c.body));
        TempDir images;
        CountingRunner runner;
        MossfeatherWindows::Services services;
        services.firmwareBuild.baseUrl = stub.BaseUrl();
        services.firmwareBuild.imagePath = std::filesystem::path(images.Path()) / "mossfeather.hex";
        services.processRunner = &runner;
        Rig rig(std::move(services));
        Keyboard* keyboard = rig.TheKeyboard();
        ASSERT_NE(keyboard, nullptr);

        EXPECT_FALSE(rig.core->Flash(keyboard->DeviceId(), R"({"keyboard_name":"Never"})"));

        EXPECT_EQ(stub.Downloads(), 1);
        EXPECT_EQ(runner.runs.load(), 0);
        // The recorder lists states in the order the core reported them. The flow ends back at 0
        // without a run of the tool.
        EXPECT_EQ(rig.recorder->States(), (std::vector<int>{1, 2, 3, 0}));
        // A rejected answer leaves no image file at imagePath.
        EXPECT_FALSE(std::filesystem::exists(images.Path() + "/mossfeather.hex"));
        EXPECT_EQ(rig.TheKeyboard(), keyboard);
        EXPECT_EQ(rig.log.Lines(), (Strings{"core connected Process Keyboard"}));
        // Every line up to the emulator's exit is checked, so a late Reset would also be caught.
        for (const auto& line : rig.LinesUntilExit()) {
            EXPECT_EQ(line.rfind("recv Reset", 0), std::string::npos) << line;
        }
    }
}
