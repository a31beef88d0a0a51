// Faults of the UI host's processes: the host program, the bridge it starts and the daemon
// the bridge activates on a private session bus, with the emulator program's keyboard "kb1"
// and the compile service stand-in. The test plays the page through the host's page channel
// and kills or signals the programs under one another. Every case ends with the host, the
// daemon and the emulator stopped and checks what is left: no process of the test but the
// bus, no socket or file in the host's runtime folder, the temporary folder or the device
// folder.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/DbusWire.h"
#include "appservice/AppServiceSocket.h"
#include "platform/Settings.h"
#include "tests/support/BusDriver.h"
#include "tests/support/CapturedRun.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/KeyboardDesk.h"
#include "tests/support/PipedChild.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/ProcessTree.h"
#include "tests/support/RawClient.h"
#include "tests/support/WaitUntil.h"

#if defined(MOSSFEATHER_HOST_PATH) && defined(MOSSFEATHER_BRIDGE_PATH) && \
    defined(MOSSFEATHER_BUILD_SERVICE_DIR) && defined(KBEMU_PATH)

namespace {

using namespace std::chrono_literals;
using mossfeather::testing::BusDriver;
using mossfeather::testing::ChildrenOf;
using mossfeather::testing::KeyboardDesk;
using mossfeather::testing::PipedChild;
using mossfeather::testing::PrivateBus;
using mossfeather::testing::RawClient;
using mossfeather::testing::Reaped;
using mossfeather::testing::RunCaptured;
using mossfeather::testing::TempDir;
using mossfeather::testing::WaitUntil;
using Environment = std::vector<std::pair<std::string, std::string>>;
using Strings = std::vector<std::string>;

// Safety net for waits on the other processes; they answer at once.
constexpr auto kPatience = 20000ms;

// What the page gets back from a module call.
struct Answer {
    bool ok = false;
    nlohmann::json value;
    std::string error;  // the rejection's message, or what went wrong on the way
};

// A running host as the page sees it.
struct Host {
    std::unique_ptr<PipedChild> process;
    int port = 0;
    std::string token;

    Answer Call(const std::string& method, const nlohmann::json& args = nlohmann::json::array()) {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(kPatience));
        const nlohmann::json body = {
            {"module", "MossfeatherJs"}, {"method", method}, {"args", args}};
        const auto reply =
            client.Post("/" + token + "/mossfeather/call", body.dump(), "application/json");
        if (!reply || reply->status != 200) {
            return {false, nullptr, "no answer from the page channel"};
        }
        const auto answer = nlohmann::json::parse(reply->body, nullptr, false);
        if (answer.is_discarded() || !answer.contains("ok")) {
            return {false, nullptr, "unreadable answer: " + reply->body};
        }
        if (answer["ok"].get<bool>()) {
            return {true, answer.value("value", nlohmann::json()), ""};
        }
        return {false, nullptr, answer.value("error", std::string())};
    }

    // Waits until a call goes through the bridge to the daemon and back: the keyboard list
    // holds "kb1".
    ::testing::AssertionResult Served() {
        Answer answer;
        const bool served = WaitUntil(
            [&] {
                answer = Call("keyboards");
                return answer.ok && answer.value.dump().find("\"kb1\"") != std::string::npos;
            },
            kPatience);
        if (served) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << "keyboards answered " << (answer.ok ? answer.value.dump() : answer.error);
    }

    // The bridge this host runs: its one child process, once there is exactly one.
    pid_t Bridge() {
        pid_t bridge = -1;
        WaitUntil(
            [&] {
                const auto children = ChildrenOf(process->Pid());
                if (children.size() != 1 || children[0].name != "mossfeatherFT") {
                    return false;
                }
                bridge = children[0].pid;
                return true;
            },
            kPatience);
        return bridge;
    }

    // Sends the host a signal and waits for its exit code (nullopt: killed or hung).
    std::optional<int> Stop(int signal) {
        process->Signal(signal);
        return process->Wait(kPatience);
    }

    // Waits for the next "page at" line: the host has handled a launch.
    bool Launched() {
        for (;;) {
            const auto line = process->ReadLine(kPatience);
            if (!line) {
                return false;
            }
            if (line->find("page at http") != std::string::npos) {
                return true;
            }
        }
    }
};

// The world of a case: the keyboard desk (emulator, compile service stand-in, the bus on
// which the daemon program is activatable) and the folders the programs use. Finish stops
// what runs and checks what is left.
class HostRig {
public:
    HostRig()
        : desk_(KBEMU_PATH, MOSSFEATHER_BUILD_SERVICE_DIR,
                {{"MOSSFEATHER_INPUT", "recording"},
                 {"MOSSFEATHER_UPDATE_URL", "http://127.0.0.1:1/appVersion.json"},
                 {"XDG_CONFIG_HOME", Folder("config")},
                 {"TMPDIR", Folder("tmp")}}) {}

    // Plugs the keyboard in and starts the bus; the host will start bridge.
    ::testing::AssertionResult Start(const std::string& bridge = MOSSFEATHER_BRIDGE_PATH) {
        auto started = desk_.Start(kPatience);
        environment_ = {{"DBUS_SESSION_BUS_ADDRESS", desk_.Bus().Address()},
                        {"MOSSFEATHER_RUNTIME_DIR", Folder("run")},
                        {"MOSSFEATHER_BRIDGE_PATH", bridge},
                        {"MOSSFEATHER_NO_BROWSER", "1"},
                        {"XDG_DATA_HOME", Folder("data")},
                        {"XDG_CONFIG_HOME", Folder("config")},
                        {"TMPDIR", Folder("tmp")}};
        return started;
    }

    // Start, then the host program until its bridge serves the page; the bridge's id.
    ::testing::AssertionResult StartServed(Host& host, pid_t& bridge) {
        if (auto started = Start(); !started) {
            return started;
        }
        host = StartHost();
        if (auto served = host.Served(); !served) {
            return served;
        }
        bridge = host.Bridge();
        return bridge > 0 ? ::testing::AssertionSuccess()
                          : ::testing::AssertionFailure() << "the host runs no single bridge";
    }

    KeyboardDesk& Desk() { return desk_; }

    // Where the host listens for its bridge.
    std::string AppServiceSocket() const { return Folder("run") + "/appservice.sock"; }

    // The process that owns the daemon's bus name; -1 when none does.
    pid_t DaemonPid() {
        BusDriver driver(desk_.Bus().Address());
        return driver.HasOwner(MossfeatherDaemon::dbus::kBusName)
                   ? driver.PidOf(MossfeatherDaemon::dbus::kBusName)
                   : -1;
    }

    // Starts the host program and reads its page's address.
    Host StartHost() {
        Host host;
        host.process = std::make_unique<PipedChild>(Strings{MOSSFEATHER_HOST_PATH}, environment_);
        const auto line = host.process->ReadLine(kPatience);
        const std::string marker = "page at http://127.0.0.1:";
        const auto at = line ? line->find(marker) : std::string::npos;
        if (at == std::string::npos) {
            ADD_FAILURE() << "no page address: " << line.value_or("(nothing)");
            return host;
        }
        const std::string rest = line->substr(at + marker.size());  // <port>/<token>/
        host.port = std::stoi(rest);
        const auto slash = rest.find('/');
        host.token = rest.substr(slash + 1, rest.size() - slash - 2);
        return host;
    }

    // A second start of the host program, which hands its launch to the running one.
    int LaunchAgain() {
        return RunCaptured({MOSSFEATHER_HOST_PATH}, environment_, kPatience).exitCode;
    }

    // The files (sockets included) under one of the rig's folders.
    Strings FilesIn(const std::string& name) const {
        Strings files;
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(Folder(name), error);
             it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            if (!it->is_directory()) {
                files.push_back(it->path().filename().string());
            }
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    // Ends the host (if it still runs) with SIGTERM, then the daemon, and checks that no
    // process, socket or temporary file is left.
    void Finish(Host& host) {
        if (host.process) {
            EXPECT_EQ(host.Stop(SIGTERM), 0);
        }
        if (const pid_t daemon = DaemonPid(); daemon > 0) {
            ::kill(daemon, SIGTERM);
            // Reaped by the bus, or by this test where it has adopted the orphans.
            EXPECT_TRUE(WaitUntil(
                [&] { return ::waitpid(daemon, nullptr, WNOHANG) == daemon || Reaped(daemon); },
                kPatience));
        }
        EXPECT_TRUE(desk_.Kbemu().WriteLine("quit"));
        EXPECT_EQ(desk_.Kbemu().Wait(kPatience), 0);
        Strings left;
        for (const auto& child : ChildrenOf(::getpid())) {
            if (child.pid != desk_.Bus().Pid()) {
                left.push_back(child.name);
            }
        }
        EXPECT_EQ(left, Strings{}) << "processes of the test left running";
        EXPECT_EQ(FilesIn("run"), Strings{});
        EXPECT_EQ(FilesIn("tmp"), Strings{});
        EXPECT_TRUE(std::filesystem::is_empty(desk_.devices.Path()));
    }

private:
    std::string Folder(const std::string& name) const {
        const std::string path = files_.Path() + "/" + name;
        std::filesystem::create_directories(path);
        return path;
    }

    TempDir files_;
    KeyboardDesk desk_;
    Environment environment_;
};

// The bridge ends under a running host (killed, or asked to end by SIGTERM or SIGINT): the
// host reaps it, the call it was working on and the page's later calls reject with the
// module's texts, and the next launch of the host starts one new bridge that serves the
// calls again, down to the keyboard.
TEST(HostFaultProcess, ABridgeThatEndsUnderTheHostIsReplacedOnTheNextLaunch) {
    const std::string closed = "The AppService connection is closed.";
    for (const int signal : {SIGKILL, SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        HostRig rig;
        Host host;
        pid_t first = -1;
        ASSERT_TRUE(rig.StartServed(host, first));
        const pid_t daemon = rig.DaemonPid();

        // A firmware update waits at the compile service while the bridge ends.
        auto update = std::async(std::launch::async, [&host] {
            return host.Call("updateDevice", {"kb1", R"({"keyboard_name":"Never"})"});
        });
        ASSERT_TRUE(rig.Desk().DownloadAsked(kPatience));
        ::kill(first, signal);
        EXPECT_TRUE(WaitUntil([&] { return Reaped(first); }, kPatience));
        ASSERT_EQ(update.wait_for(kPatience), std::future_status::ready);
        const Answer interrupted = update.get();
        EXPECT_FALSE(interrupted.ok);
        EXPECT_EQ(interrupted.error, closed);
        rig.Desk().AnswerDownload();  // the daemon's flash ends (the answer is no image)
        EXPECT_TRUE(ChildrenOf(host.process->Pid()).empty());  // nothing restarts it unasked

        struct Case {
            std::string method;
            nlohmann::json args;
            std::string error;
        };
        const Case cases[] = {
            {"keyboards", nlohmann::json::array(), closed},
            {"isFlashing", nlohmann::json::array(), closed},
            {"setLed", {"kb1", 0, 0, 1, 2, 3, 1, 0}, "Failed to setLed: " + closed},
            {"resetToBootloader", {"kb1"}, "Failed to enter Bootloader mode: " + closed},
        };
        for (const Case& c : cases) {
            const Answer answer = host.Call(c.method, c.args);
            EXPECT_FALSE(answer.ok) << c.method;
            EXPECT_EQ(answer.error, c.error) << c.method;
        }

        // The next launch: one new bridge, and the calls are served again.
        EXPECT_EQ(rig.LaunchAgain(), 0);
        ASSERT_TRUE(host.Launched());
        ASSERT_TRUE(host.Served());
        const pid_t second = host.Bridge();
        EXPECT_GT(second, 0);
        EXPECT_NE(second, first);
        const Answer lit = host.Call("setLed", {"kb1", 4, 2, 255, 0, 0, 1, 0});
        EXPECT_TRUE(lit.ok) << lit.error;
        EXPECT_TRUE(
            rig.Desk().Kbemu().ReadUntil("recv SetLed 04 06 00 01 02 01 FF 00 00", kPatience));

        // A launch while that bridge serves starts no other.
        EXPECT_EQ(rig.LaunchAgain(), 0);
        ASSERT_TRUE(host.Launched());
        std::this_thread::sleep_for(100ms);  // room for a wrongly started bridge to appear
        const auto children = ChildrenOf(host.process->Pid());
        ASSERT_EQ(children.size(), 1u);
        EXPECT_EQ(children[0].pid, second);
        EXPECT_TRUE(host.Served());
        EXPECT_EQ(rig.DaemonPid(), daemon);  // the client that left mid-call did not end it

        rig.Finish(host);
        EXPECT_TRUE(Reaped(second));
    }
}

// A host whose bridge program is missing: the page's calls say that the bridge could not
// start and why, instead of "isn't running yet" for ever.
TEST(HostFaultProcess, AHostWhoseBridgeCannotStartTellsThePageWhy) {
    HostRig rig;
    const std::string missing = "/nonexistent/mossfeatherFT";
    ASSERT_TRUE(rig.Start(missing));
    Host host = rig.StartHost();
    Answer answer;
    EXPECT_TRUE(WaitUntil(
        [&] {
            answer = host.Call("keyboards");
            return answer.error != "Service connection isn't running yet";
        },
        kPatience));
    EXPECT_EQ(answer.error, "The bridge could not start: " + missing +
                                " cannot be started: No such file or directory");
    rig.Finish(host);
}

// The host is killed: its bridge sees the connection close and ends with 0, reaped by
// whoever adopts it (this test stands in for the system's reaper). The sockets the killed
// host could not remove do not keep the next host from starting and serving.
TEST(HostFaultProcess, TheBridgeEndsWhenTheHostIsKilledAndTheNextHostStartsOverItsSockets) {
    struct Subreaper {
        Subreaper() { EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
        ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    } adopter;
    HostRig rig;
    Host killed;
    pid_t bridge = -1;
    ASSERT_TRUE(rig.StartServed(killed, bridge));

    EXPECT_FALSE(killed.Stop(SIGKILL).has_value());  // ended by the signal
    killed.process.reset();
    int status = 0;
    ASSERT_TRUE(
        WaitUntil([&] { return ::waitpid(bridge, &status, WNOHANG) == bridge; }, kPatience));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(rig.FilesIn("run"), (Strings{"appservice.sock", "mossfeather.instance"}));

    Host next = rig.StartHost();
    EXPECT_TRUE(next.Served());
    EXPECT_GT(next.Bridge(), 0);
    rig.Finish(next);
}

// SIGTERM and SIGINT end the host with 0 after its bridge has ended and been reaped, and
// the listener socket and the single-instance socket are gone.
TEST(HostFaultProcess, SigtermAndSigintEndTheHostWithItsBridgeAndRemoveItsSockets) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        HostRig rig;
        Host host;
        pid_t bridge = -1;
        ASSERT_TRUE(rig.StartServed(host, bridge));
        EXPECT_EQ(rig.FilesIn("run"), (Strings{"appservice.sock", "mossfeather.instance"}));

        EXPECT_EQ(host.Stop(signal), 0);
        host.process.reset();
        EXPECT_TRUE(Reaped(bridge));  // by the host, before it ended
        rig.Finish(host);
    }
}

// Another program of the user opens the host's AppService socket: it is refused, and the
// bridge the host started goes on serving the page.
TEST(HostFaultProcessConcurrency, OnlyTheBridgeTheHostStartedMayConnect) {
    HostRig rig;
    Host host;
    pid_t bridge = -1;
    ASSERT_TRUE(rig.StartServed(host, bridge));
    const auto intruder = mossfeather::platform::ConnectAppServiceSocket(
        rig.AppServiceSocket(), mossfeather::settings::AppServiceName(),
        mossfeather::settings::PackageFamilyName(), 5s);
    EXPECT_NE(intruder.status, mossfeather::platform::AppServiceConnectionStatus::Success);
    EXPECT_TRUE(host.Served());
    EXPECT_EQ(host.Bridge(), bridge);
    rig.Finish(host);
}

// Entries of a folder of /proc (a process's descriptors or threads).
std::size_t Entries(const std::string& folder) {
    std::size_t count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(folder, error);
         it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

// Hundreds of connections without the token sit idle or trickle their head, and hundreds
// of event streams are open: the page still loads and calls reach the keyboard; once they
// have gone, the host's descriptors and threads are back where they were.
TEST(HostFaultProcess, ThePageServesAmongIdleTricklingAndStreamingClients) {
    // 600 connections of this test, besides its own descriptors.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 1024) {
        GTEST_SKIP() << "too few descriptors for the load: " << files.rlim_cur;
    }
    HostRig rig;
    Host host;
    pid_t bridge = -1;
    ASSERT_TRUE(rig.StartServed(host, bridge));
    const std::string proc = "/proc/" + std::to_string(host.process->Pid());
    const std::size_t descriptors = Entries(proc + "/fd");
    const std::size_t threads = Entries(proc + "/task");
    const std::string self = "127.0.0.1:" + std::to_string(host.port);
    const auto head = [&](const std::string& path) {
        return "GET " + path + " HTTP/1.1\r\nHost: " + self + "\r\n\r\n";
    };
    {
        std::vector<std::unique_ptr<RawClient>> idle;
        std::vector<std::unique_ptr<RawClient>> trickling;
        std::vector<std::unique_ptr<RawClient>> streams;
        for (int i = 0; i < 200; ++i) {
            idle.push_back(std::make_unique<RawClient>(host.port));
            trickling.push_back(std::make_unique<RawClient>(host.port));
            ASSERT_TRUE(trickling.back()->Send("G"));
            streams.push_back(std::make_unique<RawClient>(host.port));
            ASSERT_TRUE(streams.back()->Send(head("/" + host.token + "/mossfeather/events")));
        }
        for (auto& stream : streams) {
            ASSERT_NE(stream->ReadUntil("\r\n\r\n", kPatience).find("text/event-stream"),
                      std::string::npos);
        }
        const std::string trickle = head("/");
        for (std::size_t i = 1; i < 4; ++i) {
            for (auto& client : trickling) {
                client->Send(trickle.substr(i, 1));
            }
            RawClient page(host.port);
            ASSERT_TRUE(page.Send(head("/" + host.token + "/")));
            EXPECT_EQ(page.ReadUntil("\r\n", kPatience).rfind("HTTP/1.1 200", 0), 0u);
            const Answer answer = host.Call("keyboards");
            EXPECT_TRUE(answer.ok) << answer.error;
        }
    }
    EXPECT_TRUE(WaitUntil(
        [&] { return Entries(proc + "/fd") <= descriptors && Entries(proc + "/task") <= threads; },
        kPatience))
        << Entries(proc + "/fd") << " descriptors (" << descriptors << " before), "
        << Entries(proc + "/task") << " threads (" << threads << " before)";
    EXPECT_TRUE(host.Served());
    rig.Finish(host);
}

}  // namespace

#endif
