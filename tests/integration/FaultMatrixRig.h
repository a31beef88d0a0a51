#pragma once

// The fault matrix's rig: the daemon program on a private bus, emulated keyboards, the
// compile service stub, and the checks of what a case leaves behind.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/DaemonBusProxy.h"
#include "api/DbusWire.h"
#include "api/Utf.h"
#include "platform/SerialPort.h"
#include "tests/support/BusDriver.h"
#include "tests/support/CapturedRun.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/CompileServiceStub.h"
#include "tests/support/DaemonProgram.h"
#include "tests/support/IntelHexWriter.h"
#include "tests/support/OneKeyLayoutJson.h"
#include "tests/support/PipedChild.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/ProcessTree.h"
#include "tests/support/WaitUntil.h"

namespace fault_matrix {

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
using Strings = std::vector<std::string>;
using Environment = std::vector<std::pair<std::string, std::string>>;

// Safety net for waits on the other processes; they answer at once.
constexpr auto kPatience = 20000ms;
// The daemon gives up a handshake step after this long: time enough for a keyboard that
// answers on a busy machine, short enough for the silent ones.
constexpr int kHandshakeMs = 1000;

constexpr const char* kLayout = mossfeather::testing::kOneKeyLayoutJson;
constexpr const char* kFeedback = "recv SetLed 04 07 00 05 02 01 00 00 00 E8";

inline int OpenDescriptors() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count - 1;  // the iterator's own
}

// True once no program holds the serial port (the daemon let an unplugged keyboard's go).
inline bool PortFree(const std::string& path) {
    return mossfeather::platform::OpenSerialPort(path) != nullptr;
}

// Processes whose parent is this test process, as "pid (name)".
inline Strings Children() {
    Strings children;
    for (const auto& child : mossfeather::testing::ChildrenOf(::getpid())) {
        children.push_back(std::to_string(child.pid) + " (" + child.name + ")");
    }
    return children;
}

inline Strings FilesUnder(const std::string& folder) {
    Strings files;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_directory()) {
            files.push_back(std::filesystem::relative(it->path(), folder).string());
        }
    }
    return files;
}

// A loopback port that nobody listens on.
inline int RefusingPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A test's world: a private bus, the daemon program on it watching a device directory of
// its own, a client of the daemon, and emulator keyboards plugged in on request. The
// checks of what is left run when the test calls Finish.
class Rig {
public:
    // extra adds to the daemon's environment, or replaces the rig's own entries.
    explicit Rig(Environment extra = {}) : descriptorsBefore_(OpenDescriptors()) {
        std::ofstream(files_.Path() + "/layout.json") << kLayout;
        environment_ = {{"DBUS_SESSION_BUS_ADDRESS", bus_.Address()},
                        {"MOSSFEATHER_DEVICE_DIR", devices_.Path()},
                        {"MOSSFEATHER_HANDSHAKE_TIMEOUT_MS", std::to_string(kHandshakeMs)},
                        {"MOSSFEATHER_INPUT", "recording"},
                        {"XDG_DATA_HOME", files_.Path() + "/data"},
                        {"XDG_RUNTIME_DIR", files_.Path() + "/runtime"},
                        {"TMPDIR", files_.Path() + "/tmp"}};
        for (const char* folder : {"/data", "/runtime", "/tmp"}) {
            std::filesystem::create_directories(files_.Path() + folder);
        }
        for (auto& [name, value] : extra) {
            const auto it = std::find_if(environment_.begin(), environment_.end(),
                                         [&](const auto& entry) { return entry.first == name; });
            if (it != environment_.end()) {
                it->second = std::move(value);
            } else {
                environment_.emplace_back(std::move(name), std::move(value));
            }
        }
        StartDaemon();
    }

    void StartDaemon() {
        daemon_.emplace(environment_, files_.Path() + "/daemon.log");
        ASSERT_TRUE(daemon_->Running());
        ASSERT_TRUE(WaitUntil(
            [&] {
                return mossfeather::testing::BusDriver(bus_.Address()).HasOwner(dbus::kBusName);
            },
            kPatience));
        // The first activation starts device watching.
        client_ = dbus::ConnectBus(bus_.Address());
        api_ = ActivateDaemon(*client_);
    }

    // An emulator keyboard plugged in as id; waits for its plug line. port, when given,
    // receives the path of its serial port.
    std::unique_ptr<PipedChild> Plug(const std::string& id, const Strings& extra = {},
                                     std::string* port = nullptr) {
        Strings argv{KBEMU_PATH,
                     "--layout",
                     files_.Path() + "/layout.json",
                     "--device-dir",
                     devices_.Path(),
                     "--id",
                     id,
                     "--name",
                     "Fault " + id};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto kbemu = std::make_unique<PipedChild>(argv);
        const auto path = kbemu->ReadLine(kPatience);  // its pseudo-terminal
        EXPECT_TRUE(path.has_value());
        if (port && path) {
            *port = *path;
        }
        EXPECT_TRUE(kbemu->ReadUntil("plugged " + id, kPatience));
        return kbemu;
    }

    Strings KeyboardIds() {
        Strings ids;
        for (const auto& keyboard : api_->Keyboards()) {
            ids.push_back(Utf16ToUtf8(keyboard->Id()));
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // Waits until the keyboard list is ids.
    bool Lists(const Strings& ids) {
        return WaitUntil([&] { return KeyboardIds() == ids; }, kPatience);
    }
    // Waits until the keyboard list is ids and stays so past two handshake timeouts: a
    // handshake under way when the list matched has ended by then.
    bool Settles(const Strings& ids) {
        const auto listed = [&] { return KeyboardIds() == ids; };
        if (!WaitUntil(listed, kPatience)) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * kHandshakeMs));
        return listed();
    }

    CapturedRun Cli(const Strings& args) {
        Strings argv{MOSSFEATHER_CLI_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunCaptured(argv, {{"DBUS_SESSION_BUS_ADDRESS", bus_.Address()}}, kPatience);
    }

    // Ends the daemon with SIGTERM and checks what is left behind.
    void Finish() {
        api_.reset();
        client_.reset();
        if (daemon_ && daemon_->Running()) {
            EXPECT_EQ(daemon_->Stop(SIGTERM), 0) << Log();
        }
        daemon_.reset();
        EXPECT_EQ(FilesUnder(devices_.Path()), Strings{});
        EXPECT_EQ(FilesUnder(files_.Path() + "/runtime"), Strings{});
        EXPECT_EQ(FilesUnder(files_.Path() + "/tmp"), Strings{});
        for (const auto& file : FilesUnder(files_.Path() + "/data")) {
            EXPECT_EQ(file.find("/."), std::string::npos) << "temporary file left: " << file;
        }
    }

    ~Rig() {
        api_.reset();
        client_.reset();
        daemon_.reset();
    }

    std::string Log() const {
        std::ifstream file(files_.Path() + "/daemon.log");
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    const std::string& Devices() const { return devices_.Path(); }
    const std::string& Files() const { return files_.Path(); }
    DaemonProgram& Daemon() { return *daemon_; }
    IDaemon& Api() { return *api_; }
    int DescriptorsBefore() const { return descriptorsBefore_; }

private:
    int descriptorsBefore_;
    TempDir devices_;
    TempDir files_;
    PrivateBus bus_;
    Environment environment_;
    std::optional<DaemonProgram> daemon_;
    std::shared_ptr<IActivationRuntime> client_;
    std::shared_ptr<IDaemon> api_;
};

// Checks that the test leaves no process or descriptor behind, after the rig is gone.
class FaultMatrix : public ::testing::Test {
protected:
    void SetUp() override {
        descriptors_ = OpenDescriptors();
        ASSERT_EQ(Children(), Strings{});
    }
    void TearDown() override {
        EXPECT_EQ(Children(), Strings{});
        EXPECT_EQ(OpenDescriptors(), descriptors_);
    }
    // Ends the emulator by its quit command; it must exit 0.
    static void Quit(std::unique_ptr<PipedChild>& kbemu) {
        kbemu->WriteLine("quit");
        EXPECT_EQ(kbemu->Wait(kPatience), 0);
        kbemu.reset();
    }

private:
    int descriptors_ = 0;
};

}  // namespace fault_matrix
