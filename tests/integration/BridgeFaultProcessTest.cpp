// Faults around the bridge program: the daemon program killed under it, and the command-line
// tool using the same daemon at the same time. The daemon is started by the private bus from
// the build tree's .service file, the emulator program's keyboard is plugged in, and this
// test plays the UI host. Every case ends with no child process of the test, no descriptor
// more than before, no device-folder entry and the daemon gone.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/DaemonBusProxy.h"
#include "api/DbusWire.h"
#include "api/Utf.h"
#include "appservice/BridgeMessages.h"
#include "tests/support/AppServicePeers.h"
#include "tests/support/BridgeProgram.h"
#include "tests/support/BusDriver.h"
#include "tests/support/CapturedRun.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/KeyboardDesk.h"
#include "tests/support/WaitUntil.h"

#if defined(MOSSFEATHER_BRIDGE_PATH) && defined(MOSSFEATHER_CLI_PATH) && \
    defined(MOSSFEATHER_DAEMON_PATH)

namespace mossfeather::bridge {
namespace {

using namespace std::chrono_literals;
using platform::AppServiceResponseStatus;
using testing::Ask;
using testing::BusDriver;
using testing::CapturedRun;
using testing::KeyboardDesk;
using testing::WaitUntil;
using Strings = std::vector<std::string>;

// Safety net for waits on the other processes; they answer at once.
constexpr auto kPatience = 20000ms;
// A request to a daemon that is gone fails at once (the bus answers for it); this bound
// stays well under the bus's 25 s call timeout, so waiting for that would show.
constexpr auto kPrompt = 10000ms;
// setLed (4, 2) in red as it reaches the keyboard.
constexpr const char* kRedLed = "recv SetLed 04 06 00 01 02 01 FF 00 00";

int OpenDescriptors() {
    return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                          std::filesystem::directory_iterator())) -
           1;  // the iterator's own
}

// The UI host's end: accepts the bridge's connection, answers its notifications and keeps
// their types.
class Host {
public:
    Host() : listener_("com.example.host", "Example.Family_1") {}

    const testing::TestAppServiceListener& Listener() const { return listener_; }

    ::testing::AssertionResult Accept() {
        ui_ = listener_.NextAccepted();
        if (!ui_) {
            return ::testing::AssertionFailure() << "the bridge did not connect";
        }
        ui_->RequestReceived([this](platform::AppServiceRequestReceivedEventArgs& args) {
            {
                std::lock_guard lock(mutex_);
                notifications_.push_back(
                    MossfeatherDaemon::Utf16ToUtf8(ReadString(args.Request().Message(), u"type")));
            }
            args.Request().SendResponseAsync(ValueSet());
        });
        return ::testing::AssertionSuccess();
    }

    platform::AppServiceConnection& Ui() { return *ui_; }

    bool Notified(const std::string& type) {
        return WaitUntil(
            [&] {
                std::lock_guard lock(mutex_);
                return std::find(notifications_.begin(), notifications_.end(), type) !=
                       notifications_.end();
            },
            kPatience);
    }
    Strings TakeNotifications() {
        std::lock_guard lock(mutex_);
        return std::exchange(notifications_, {});
    }

    // The ids "keyboards" lists; nothing when the request fails.
    std::optional<Strings> KeyboardIds() {
        const auto r = Ask(*ui_, BridgeRequest::Method(method::kKeyboards));
        const ValueSet* list = r.Message ? ReadValueSet(*r.Message, u"keyboards") : nullptr;
        if (r.Status != AppServiceResponseStatus::Success || !list) {
            return std::nullopt;
        }
        Strings ids;
        for (std::uint32_t i = 0; i < ReadUInt32(*list, u"count").value_or(0); ++i) {
            const auto key = MossfeatherDaemon::Utf8ToUtf16(std::to_string(i));
            ids.push_back(
                MossfeatherDaemon::Utf16ToUtf8(ReadString(*ReadValueSet(*list, key), u"id")));
        }
        return ids;
    }
    bool Lists(const Strings& ids) {
        return WaitUntil([&] { return KeyboardIds() == ids; }, kPatience);
    }

    // The reason a request is answered as failed with; empty when it is not.
    std::string FailureOf(const ValueSet& request) {
        const auto r = Ask(*ui_, request);
        return r.Status == AppServiceResponseStatus::Success && r.Message
                   ? MossfeatherDaemon::Utf16ToUtf8(ReadString(*r.Message, kFailedKey))
                   : std::string();
    }
    // Waits until "keyboards" is answered as failed with a reason that contains words.
    bool ListingSays(const std::string& words) {
        return WaitUntil(
            [&] {
                return FailureOf(BridgeRequest::Method(method::kKeyboards)).find(words) !=
                       std::string::npos;
            },
            kPatience);
    }

    // Closes the connection; the host's end goes away before the test checks its descriptors.
    void Close() {
        ui_->Close();
        ui_.reset();
    }

private:
    testing::TestAppServiceListener listener_;
    std::shared_ptr<platform::AppServiceConnection> ui_;
    std::mutex mutex_;
    Strings notifications_;
};

// A service folder whose daemon the bus starts only while no gate is set: a test holds the
// start of a daemon back until it has seen what happens without one.
class GatedDaemon {
public:
    GatedDaemon() {
        const std::string wrapper = folder_.Path() + "/daemon.sh";
        std::ofstream(wrapper) << "while [ -e '" << Gate() << "' ]; do sleep 0.02; done\n"
                               << "exec '" << MOSSFEATHER_DAEMON_PATH << "'\n";
        std::ofstream(folder_.Path() + "/MossfeatherDaemon.Daemon.service")
            << "[D-BUS Service]\nName=MossfeatherDaemon.Daemon\nExec=/bin/sh " << wrapper << "\n";
    }
    const std::string& Folder() const { return folder_.Path(); }
    void Hold() { std::ofstream(Gate()) << ""; }
    void Release() { std::filesystem::remove(Gate()); }

private:
    std::string Gate() const { return folder_.Path() + "/gate"; }
    testing::TempDir folder_;
};

// The stage with the bridge connected to the host and kb1 listed. The daemon presses keys
// into a recording, never into this machine's input.
class Stage {
public:
    explicit Stage(const std::string& serviceFolder = MOSSFEATHER_BUILD_SERVICE_DIR)
        : desk_(KBEMU_PATH, serviceFolder, {{"MOSSFEATHER_INPUT", "recording"}}) {}

    ::testing::AssertionResult Start() {
        if (auto started = desk_.Start(kPatience); !started) {
            return started;
        }
        bridge_ = testing::StartBridge(MOSSFEATHER_BRIDGE_PATH, desk_.Bus(), host.Listener());
        if (auto accepted = host.Accept(); !accepted) {
            return accepted;
        }
        if (!host.Lists({"kb1"})) {
            return ::testing::AssertionFailure() << "kb1 was not listed";
        }
        return ::testing::AssertionSuccess();
    }

    testing::PipedChild& Kbemu() { return desk_.Kbemu(); }
    testing::PipedChild& Bridge() { return *bridge_; }
    const std::string& BusAddress() { return desk_.Bus().Address(); }
    pid_t DaemonPid() { return BusDriver(BusAddress()).PidOf(MossfeatherDaemon::dbus::kBusName); }
    // Waits for a daemon other than previous to own the name; its pid, or 0.
    pid_t NextDaemon(pid_t previous) {
        pid_t next = 0;
        WaitUntil(
            [&] {
                try {
                    next = DaemonPid();
                } catch (const std::exception&) {
                    next = 0;  // no owner at the moment
                }
                return next != 0 && next != previous;
            },
            kPatience);
        return next != previous ? next : 0;
    }
    bool DaemonRuns() {
        return BusDriver(BusAddress()).HasOwner(MossfeatherDaemon::dbus::kBusName);
    }

    CapturedRun Cli(const Strings& args) {
        Strings argv{MOSSFEATHER_CLI_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return testing::RunCaptured(argv, {{"DBUS_SESSION_BUS_ADDRESS", BusAddress()}}, kPatience);
    }

    // The host closes (the bridge ends with 0), the daemon quits and the keyboard is unplugged
    // by its quit command; nothing of them may be left.
    void Finish() {
        host.Close();
        EXPECT_EQ(bridge_->Wait(kPatience), 0);
        const pid_t daemon = DaemonPid();
        MossfeatherDaemon::dbus::ConnectBus(BusAddress())
            ->GetActivationFactory(MossfeatherDaemon::kDaemonClassId)
            ->Quit();
        EXPECT_TRUE(WaitUntil([&] { return !DaemonRuns(); }, kPatience));
        // The bus reaps the process it started.
        EXPECT_TRUE(WaitUntil([&] { return ::kill(daemon, 0) != 0; }, kPatience));
        ASSERT_TRUE(Kbemu().WriteLine("quit"));
        EXPECT_EQ(Kbemu().Wait(kPatience), 0);
        EXPECT_TRUE(std::filesystem::is_empty(desk_.devices.Path()));
    }

    Host host;

private:
    KeyboardDesk desk_;
    std::unique_ptr<testing::PipedChild> bridge_;
};

class BridgeFaults : public ::testing::Test {
protected:
    void SetUp() override { descriptors_ = OpenDescriptors(); }
    void TearDown() override {
        // No child left, running or unreaped (the private bus is gone with the stage).
        errno = 0;
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        EXPECT_EQ(OpenDescriptors(), descriptors_);
    }

private:
    int descriptors_ = 0;
};

// The daemon killed (no Exited event) under a running bridge: the host's list and state
// requests fail at once (with the reason), a live keyboard call is answered as failed with the
// reason, and the bridge stays up and tells the host "keyboardsUpdated". A moment later the bridge
// has the bus start the daemon again by its name (held back here until the failures are seen),
// takes the new one up by itself: "keyboardsUpdated", kb1 listed again, setLed reaches it.
TEST_F(BridgeFaults, DaemonKilledUnderTheBridgeIsStartedAgainByTheBridge) {
    GatedDaemon gated;
    Stage stage(gated.Folder());
    ASSERT_TRUE(stage.Start());
    const pid_t first = stage.DaemonPid();
    stage.host.TakeNotifications();
    gated.Hold();
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return !stage.DaemonRuns(); }, kPatience));

    for (const auto& request : {BridgeRequest::Method(method::kKeyboards),
                                BridgeRequest::Method(method::kFlashingState)}) {
        auto answer = stage.host.Ui().SendMessageAsync(request);
        ASSERT_EQ(answer.wait_for(kPrompt), std::future_status::ready);
        // Failed, with the reason (or with no reply at all in the moment before the bridge
        // has heard that the daemon is gone).
        const auto r = answer.get();
        EXPECT_TRUE(r.Status == AppServiceResponseStatus::Failure ||
                    (r.Message && !ReadString(*r.Message, kFailedKey).empty()));
        EXPECT_FALSE(r.Message && ReadValueSet(*r.Message, u"keyboards"));
    }
    auto led =
        stage.host.Ui().SendMessageAsync(BridgeRequest::SetLed(u"kb1", 4, 2, 255, 0, 0, 1, 0));
    ASSERT_EQ(led.wait_for(kPrompt), std::future_status::ready);
    const auto failed = led.get();
    ASSERT_EQ(failed.Status, AppServiceResponseStatus::Success);
    ASSERT_TRUE(failed.Message);
    EXPECT_FALSE(ReadString(*failed.Message, kFailedKey).empty())
        << "a setLed that reached no daemon must not read as done";
    const auto failedAfter = std::chrono::steady_clock::now() - killed;
    EXPECT_FALSE(stage.Bridge().Wait(100ms).has_value());
    EXPECT_TRUE(stage.host.Notified("keyboardsUpdated"));
    // The bridge's start waits at the gate: the bus is starting a daemon for its name.
    EXPECT_FALSE(stage.DaemonRuns());
    const Strings before = stage.host.TakeNotifications();
    EXPECT_EQ(std::count(before.begin(), before.end(), "exit"), 0);

    const auto released = std::chrono::steady_clock::now();
    gated.Release();
    ASSERT_TRUE(WaitUntil([&] { return stage.DaemonRuns(); }, kPatience));
    const auto running = std::chrono::steady_clock::now();
    EXPECT_NE(stage.DaemonPid(), first);
    EXPECT_TRUE(stage.host.Notified("keyboardsUpdated"));
    EXPECT_TRUE(stage.host.Lists({"kb1"}));
    const auto listed = std::chrono::steady_clock::now();
    EXPECT_EQ(Ask(stage.host.Ui(), BridgeRequest::SetLed(u"kb1", 4, 2, 255, 0, 0, 1, 0)).Status,
              AppServiceResponseStatus::Success);
    EXPECT_TRUE(stage.Kbemu().ReadUntil(kRedLed, kPatience));
    const auto ms = [](auto d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    std::printf(
        "setLed failed %lld ms after the kill; the gate released, the daemon ran after "
        "%lld ms and listed kb1 after %lld ms\n",
        static_cast<long long>(ms(failedAfter)), static_cast<long long>(ms(running - released)),
        static_cast<long long>(ms(listed - released)));
    stage.Finish();
}

// Without a gate: the killed daemon runs again, started by the bridge alone, and kb1 is
// listed again (the figures show how long each took).
TEST_F(BridgeFaults, DaemonKilledUnderTheBridgeRunsAgainWithinSeconds) {
    Stage stage;
    ASSERT_TRUE(stage.Start());
    const pid_t first = stage.DaemonPid();
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(WaitUntil(
        [&] {
            try {
                return stage.DaemonPid() != first;
            } catch (const std::exception&) {
                return false;  // no owner at the moment
            }
        },
        kPatience));
    const auto running = std::chrono::steady_clock::now();
    EXPECT_TRUE(stage.host.Lists({"kb1"}));
    const auto listed = std::chrono::steady_clock::now();
    const auto ms = [](auto d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    std::printf("after the kill: the daemon ran again after %lld ms, kb1 listed after %lld ms\n",
                static_cast<long long>(ms(running - killed)),
                static_cast<long long>(ms(listed - killed)));
    stage.Finish();
}

// A daemon ended by SIGTERM or SIGINT has stopped on purpose: it says Stopped, the bridge
// does not start it again (it is still not running 5 s later, past the 1 s a crash waits),
// the host is told and its listing says the daemon was stopped, and the host never hears
// "exit". A user's action (setLed) then starts it, and the LED reaches the keyboard.
TEST_F(BridgeFaults, ADaemonStoppedBySignalIsStartedAgainOnlyByAnAction) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        Stage stage;
        ASSERT_TRUE(stage.Start());
        const pid_t first = stage.DaemonPid();
        stage.host.TakeNotifications();
        ASSERT_EQ(::kill(first, signal), 0);
        ASSERT_TRUE(WaitUntil([&] { return !stage.DaemonRuns(); }, kPatience));
        EXPECT_TRUE(stage.host.Notified("keyboardsUpdated"));
        EXPECT_TRUE(stage.host.ListingSays("The daemon was stopped."));
        EXPECT_FALSE(WaitUntil([&] { return stage.DaemonRuns(); }, 5000ms))
            << "a stopped daemon was started again without a user's action";
        for (const auto* read : {method::kFlashingState, method::kIsFlashing}) {
            EXPECT_NE(stage.host.FailureOf(BridgeRequest::Method(read)).find("was stopped"),
                      std::string::npos);
        }
        EXPECT_FALSE(stage.DaemonRuns()) << "a read started the stopped daemon";

        const auto r = Ask(stage.host.Ui(), BridgeRequest::SetLed(u"kb1", 4, 2, 255, 0, 0, 1, 0));
        ASSERT_EQ(r.Status, AppServiceResponseStatus::Success);
        ASSERT_TRUE(r.Message);
        EXPECT_EQ(ReadString(*r.Message, kFailedKey), u"");
        EXPECT_TRUE(stage.Kbemu().ReadUntil(kRedLed, kPatience));
        EXPECT_NE(stage.NextDaemon(first), 0);
        EXPECT_TRUE(stage.host.Lists({"kb1"}));
        const Strings seen = stage.host.TakeNotifications();
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "exit"), 0);
        stage.Finish();
    }
}

// Six crashes within a minute: five are started again by the bridge, the sixth is not; the
// host is told at once and its listing says that the daemon keeps failing. A user's action
// starts it again.
TEST_F(BridgeFaults, ADaemonThatKeepsCrashingIsGivenUpOnAndTheHostIsTold) {
    Stage stage;
    ASSERT_TRUE(stage.Start());
    pid_t daemon = stage.DaemonPid();
    std::chrono::steady_clock::time_point lastKill;
    for (int crash = 1; crash <= 6; ++crash) {
        SCOPED_TRACE(crash);
        if (crash > 1) {
            daemon = stage.NextDaemon(daemon);
            ASSERT_NE(daemon, 0) << "the bridge did not start the daemon again";
        }
        stage.host.TakeNotifications();
        lastKill = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(daemon, SIGKILL), 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return !stage.DaemonRuns(); }, kPatience));
    EXPECT_TRUE(stage.host.Notified("keyboardsUpdated"));
    EXPECT_TRUE(stage.host.ListingSays("The daemon keeps failing"));
    const auto told = std::chrono::steady_clock::now() - lastKill;
    std::printf("the listing said the daemon keeps failing %lld ms after the sixth kill\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(told).count()));
    EXPECT_FALSE(WaitUntil([&] { return stage.DaemonRuns(); }, 3000ms))
        << "a daemon that keeps crashing was started again without a user's action";

    EXPECT_EQ(Ask(stage.host.Ui(), BridgeRequest::SetLed(u"kb1", 4, 2, 255, 0, 0, 1, 0)).Status,
              AppServiceResponseStatus::Success);
    EXPECT_TRUE(stage.Kbemu().ReadUntil(kRedLed, kPatience));
    EXPECT_TRUE(stage.host.Lists({"kb1"}));
    stage.Finish();
}

// A daemon that does not answer (stopped with SIGSTOP, its name still held) fails the host's
// requests within seconds, not after the bus's 25 s; once it is gone,
// the daemon the bridge starts again is used.
TEST_F(BridgeFaults, ADaemonThatDoesNotAnswerFailsTheHostsRequestsInSeconds) {
    Stage stage;
    ASSERT_TRUE(stage.Start());
    const pid_t hung = stage.DaemonPid();
    ASSERT_EQ(::kill(hung, SIGSTOP), 0);
    // A failed check leaves no stopped daemon behind.
    struct Ender {
        pid_t pid;
        ~Ender() {
            if (pid != 0) {
                ::kill(pid, SIGKILL);
            }
        }
    } ender{hung};
    for (const auto& request : {BridgeRequest::Method(method::kKeyboards),
                                BridgeRequest::SetLed(u"kb1", 4, 2, 255, 0, 0, 1, 0)}) {
        const auto asked = std::chrono::steady_clock::now();
        auto answer = stage.host.Ui().SendMessageAsync(request);
        ASSERT_EQ(answer.wait_for(kPrompt), std::future_status::ready)
            << "a request to a daemon that does not answer waited past " << kPrompt.count()
            << " ms";
        // Failed: with no reply (a read), or with the reason (a live call).
        const auto r = answer.get();
        const std::string reason =
            r.Message ? MossfeatherDaemon::Utf16ToUtf8(ReadString(*r.Message, kFailedKey)) : "";
        EXPECT_TRUE(r.Status == AppServiceResponseStatus::Failure || !reason.empty());
        std::printf("answered as failed after %lld ms: %s\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - asked)
                                               .count()),
                    reason.c_str());
    }
    ASSERT_EQ(::kill(hung, SIGKILL), 0);
    ender.pid = 0;
    EXPECT_NE(stage.NextDaemon(hung), 0);
    EXPECT_TRUE(stage.host.Lists({"kb1"}));
    EXPECT_EQ(Ask(stage.host.Ui(), BridgeRequest::SetLed(u"kb1", 4, 2, 255, 0, 0, 1, 0)).Status,
              AppServiceResponseStatus::Success);
    EXPECT_TRUE(stage.Kbemu().ReadUntil(kRedLed, kPatience));
    stage.Finish();
}

// The command-line tool and the bridge served by one daemon at once: command-line calls run
// while the host sends requests and receives the events of an unplug and a replug; every
// call and request is answered.
TEST_F(BridgeFaults, TheCommandLineToolAndTheBridgeAreServedAtOnce) {
    Stage stage;
    ASSERT_TRUE(stage.Start());
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
    std::thread requests([&] {
        while (!stop) {
            for (const auto& request : {BridgeRequest::Method(method::kKeyboards),
                                        BridgeRequest::Method(method::kFlashingState),
                                        BridgeRequest::SetLed(u"kb1", 4, 2, 255, 0, 0, 1, 0)}) {
                const auto r = Ask(stage.host.Ui(), request);
                ++(r.Status == AppServiceResponseStatus::Success ? answered : failed);
            }
        }
    });

    for (int round = 0; round < 3; ++round) {
        std::vector<std::future<CapturedRun>> calls;
        for (int i = 0; i < 2; ++i) {
            calls.push_back(std::async(std::launch::async, [&] {
                return stage.Cli({"--simulate-physical-key-press", "Process Keyboard", "0,0,0"});
            }));
        }
        for (auto& call : calls) {
            const CapturedRun run = call.get();
            EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
            EXPECT_EQ(run.out, "simulating key press for layer-0.(0, 0) \n");
        }
        if (round == 1) {
            stage.host.TakeNotifications();
            ASSERT_TRUE(stage.Kbemu().WriteLine("unplug"));
            EXPECT_TRUE(stage.host.Notified("keyboardsUpdated"));
            stage.host.TakeNotifications();
            ASSERT_TRUE(stage.Kbemu().WriteLine("plug"));
            EXPECT_TRUE(stage.host.Notified("keyboardsUpdated"));
        }
    }
    EXPECT_TRUE(stage.host.Lists({"kb1"}));
    EXPECT_TRUE(stage.Kbemu().ReadUntil(kRedLed, kPatience));
    stop = true;
    requests.join();
    EXPECT_EQ(failed, 0);
    EXPECT_GT(answered, 0);
    stage.Finish();
}

}  // namespace
}  // namespace mossfeather::bridge

#endif
