// Faults of the UI host's processes: the host program, the bridge it starts and the daemon
// the bridge activates on a private session bus, with the emulator program's keyboard "kb1"
// and the compile service stand-in. The test plays the page through the host's page channel
// and kills or signals the programs under one another. Every case ends with the host, the
// daemon and the emulator stopped and checks what is left: no process of the test but the
// bus, no socket or file in the host's runtime folder, the temporary folder or the device
// folder.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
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
        // The library's own connection timeout is 300 s.
        client.set_connection_timeout(std::chrono::duration_cast<std::chrono::seconds>(kPatience));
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

// A host whose bridge program is missing, or there but not executable: the page's calls say
// that the bridge could not start and why, instead of "isn't running yet" for ever.
TEST(HostFaultProcess, AHostWhoseBridgeCannotStartTellsThePageWhy) {
    TempDir files;
    const std::string unrunnable = files.Path() + "/mossfeatherFT";
    {
        std::FILE* file = std::fopen(unrunnable.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs("#!/bin/sh\n", file);
        std::fclose(file);
        ASSERT_EQ(::chmod(unrunnable.c_str(), 0644), 0);
    }
    const struct {
        std::string bridge;
        std::string why;
    } cases[] = {
        {"/nonexistent/mossfeatherFT", "No such file or directory"},
        {unrunnable, "it is not executable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bridge);
        HostRig rig;
        ASSERT_TRUE(rig.Start(c.bridge));
        Host host = rig.StartHost();
        Answer answer;
        EXPECT_TRUE(WaitUntil(
            [&] {
                answer = host.Call("keyboards");
                return answer.error != "Service connection isn't running yet";
            },
            kPatience));
        EXPECT_EQ(answer.error,
                  "The bridge could not start: " + c.bridge + " cannot be started: " + c.why);
        rig.Finish(host);
    }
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

        EXPECT_EQ(host.Stop(signal), 0)
            << "the host did not end with 0 within " << kPatience.count() << " ms of the signal";
        host.process.reset();
        EXPECT_TRUE(Reaped(bridge)) << "the host ended before its bridge " << bridge;
        rig.Finish(host);
    }
}

// A bridge that does not end when its connection closes (here stopped) does not keep the
// host from ending on SIGTERM: the host ends it and reaps it.
TEST(HostFaultProcess, AStoppedBridgeDoesNotKeepTheHostFromEnding) {
    HostRig rig;
    Host host;
    pid_t bridge = -1;
    ASSERT_TRUE(rig.StartServed(host, bridge));
    ASSERT_EQ(::kill(bridge, SIGSTOP), 0);
    const auto stopped = host.Stop(SIGTERM);
    EXPECT_EQ(stopped, 0) << "the host did not end with 0 within " << kPatience.count()
                          << " ms of SIGTERM while its bridge was stopped";
    if (!stopped) {
        ::kill(bridge, SIGKILL);  // left by the killed host: no stray process
    }
    host.process.reset();
    EXPECT_TRUE(Reaped(bridge)) << "the host ended before its bridge " << bridge;
    rig.Finish(host);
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

// A flood of whole request heads without the token, from a child process (of another user
// when one is given): a new connection for each head at the given rate, each kept open
// until 2000 newer ones are, as a client that never lets go would. It sends no head while
// the one sent 256 heads before is still unanswered (for up to 5 s): a server slower than
// the rate (a sanitizer build on a busy machine) sees the flood at the pace it answers,
// rather than a queue of connections in the kernel that no server could reorder. It stops
// when told, after count heads, or when its time is up, whichever comes first, and only ever
// reaches 127.0.0.1.
class HeadFlood {
public:
    HeadFlood(int port, const std::string& head, int perSecond, std::optional<uid_t> user,
              std::chrono::seconds lasting)
        : head_(head), ring_(kRing, -1) {
        void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            return;
        }
        shared_ = new (memory) Shared;
        const long periodNs = 1000000000L / perSecond;
        const std::uint64_t count = static_cast<std::uint64_t>(perSecond) * lasting.count();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Plain system calls only: the parent has threads.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (user &&
                (::setgroups(0, nullptr) != 0 || ::setgid(*user) != 0 || ::setuid(*user) != 0)) {
                ::_exit(2);
            }
            shared_->user = ::getuid();
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            timespec next{};
            ::clock_gettime(CLOCK_MONOTONIC, &next);
            const std::time_t end = next.tv_sec + lasting.count();
            for (std::uint64_t i = 0; i < count && !shared_->stop.load(); ++i) {
                if (i >= kUnanswered && ring_[(i - kUnanswered) % kRing] >= 0) {
                    pollfd answered{ring_[(i - kUnanswered) % kRing], POLLIN, 0};
                    ::poll(&answered, 1, 5000);
                }
                int& fd = ring_[i % kRing];
                if (fd >= 0) {
                    ::close(fd);
                }
                fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd >= 0 &&
                    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::send(fd, head_.data(), head_.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                        static_cast<ssize_t>(head_.size())) {
                    shared_->sent.fetch_add(1);
                } else {
                    shared_->failed.fetch_add(1);
                }
                next.tv_nsec += periodNs;
                if (next.tv_nsec >= 1000000000L) {
                    next.tv_nsec -= 1000000000L;
                    ++next.tv_sec;
                }
                timespec now{};
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                if (next.tv_sec >= end || now.tv_sec >= end) {
                    break;
                }
                // Paced against the clock: a late head is sent at once, not skipped.
                ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            }
            ::_exit(0);
        }
    }
    ~HeadFlood() {
        Stop();
        if (shared_) {
            ::munmap(shared_, sizeof(Shared));
        }
    }
    HeadFlood(const HeadFlood&) = delete;
    HeadFlood& operator=(const HeadFlood&) = delete;

    bool Started() const { return shared_ && pid_ > 0; }
    std::uint64_t Sent() const { return shared_ ? shared_->sent.load() : 0; }
    std::uint64_t Failed() const { return shared_ ? shared_->failed.load() : 0; }
    // The user it runs as, once it runs; -1 before.
    long User() const { return shared_ ? shared_->user.load() : -1; }
    // Tells it to stop and waits for its end (killed if it does not end in time); its exit
    // code, or -1.
    int Stop() {
        if (pid_ <= 0) {
            return -1;
        }
        shared_->stop = true;
        int status = 0;
        if (!WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, kPatience)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    static constexpr std::size_t kRing = 2000;
    static constexpr std::size_t kUnanswered = 256;
    struct Shared {
        std::atomic<std::uint64_t> sent{0};
        std::atomic<std::uint64_t> failed{0};
        std::atomic<long> user{-1};
        std::atomic<bool> stop{false};
    };
    const std::string head_;
    std::vector<int> ring_;  // the child's copy holds its connections
    Shared* shared_ = nullptr;
    pid_t pid_ = -1;
};

// Refused requests hold no place the page needs. Under a flood of tokenless request heads
// (1000 a second from this user, then 800 a second from another user, well past the bounds
// of 768 connections from one address and 1024 in all), the page's calls are answered, new
// event streams open, and the page's keep-alive connection, idle between its calls, keeps
// working. How long the slowest call took is printed; the verdict waits generously.
TEST(HostFaultProcess, AFloodOfRefusedRequestsLocksNeitherThePageNorItsKeepAliveOut) {
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 4096) {
        GTEST_SKIP() << "too few descriptors for the flood: " << files.rlim_cur;
    }
    HostRig rig;
    Host host;
    pid_t bridge = -1;
    ASSERT_TRUE(rig.StartServed(host, bridge));
    const std::string self = "127.0.0.1:" + std::to_string(host.port);
    const auto head = [&](const std::string& method, const std::string& path,
                          const std::string& extra = "") {
        return method + " " + path + " HTTP/1.1\r\nHost: " + self + "\r\n" + extra + "\r\n";
    };
    const std::string tokenless = head("GET", "/" + std::string(64, '0') + "/mossfeather/events");
    const std::string callBody = R"({"module":"MossfeatherJs","method":"keyboards","args":[]})";
    const std::string keepAliveCall =
        head("POST", "/" + host.token + "/mossfeather/call",
             "Content-Length: " + std::to_string(callBody.size()) + "\r\n") +
        callBody;
    struct Phase {
        const char* who;
        int perSecond;
        std::optional<uid_t> user;
    };
    std::vector<Phase> phases = {{"this user", 1000, std::nullopt}};
    if (::geteuid() == 0) {
        phases.push_back({"another user", 800, uid_t{65534}});
    } else {
        std::printf("[ flood    ] not root: the other user's flood is left out\n");
    }
    constexpr int kCalls = 40;
    for (const auto& phase : phases) {
        SCOPED_TRACE(phase.who);
        // The page's keep-alive connection, open before the flood. All along the phase it
        // idles a quarter of a second between its calls, while the flood's connections come
        // and go (the pause paces it; the verdict waits on answers).
        RawClient keepAlive(host.port);
        const auto keepAliveCalled = [&] {
            const std::string reply =
                keepAlive.Send(keepAliveCall) ? keepAlive.TakeResponse(kPatience) : "";
            return reply.rfind("HTTP/1.1 200", 0) == 0 &&
                   reply.find("\"kb1\"") != std::string::npos;
        };
        ASSERT_TRUE(keepAliveCalled());
        std::atomic<bool> callsDone{false};
        int keepAliveCalls = 0;
        int keepAliveAnswered = 0;
        std::thread keepAliveCaller([&] {
            while (!callsDone || keepAliveCalls < 10) {
                std::this_thread::sleep_for(250ms);
                ++keepAliveCalls;
                if (!keepAliveCalled()) {
                    return;
                }
                ++keepAliveAnswered;
            }
        });
        struct Joined {
            std::atomic<bool>& done;
            std::thread& thread;
            void Join() {
                done = true;
                if (thread.joinable()) {
                    thread.join();
                }
            }
            ~Joined() { Join(); }
        } joined{callsDone, keepAliveCaller};

        HeadFlood flood(host.port, tokenless, phase.perSecond, phase.user,
                        std::chrono::seconds(40));
        ASSERT_TRUE(flood.Started());
        // Past every bound before the page's first call.
        ASSERT_TRUE(WaitUntil([&] { return flood.Sent() >= 1500; }, kPatience))
            << flood.Sent() << " heads sent, " << flood.Failed() << " failed";
        if (phase.user) {
            EXPECT_EQ(flood.User(), static_cast<long>(*phase.user));
        }
        std::vector<std::unique_ptr<RawClient>> streams;
        int answered = 0;
        std::size_t opened = 0;
        std::chrono::steady_clock::duration slowest{};
        const auto sentBefore = flood.Sent();
        const auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < kCalls; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const Answer answer = host.Call("keyboards");
            slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
            EXPECT_TRUE(answer.ok) << "call " << i << ": " << answer.error;
            answered += answer.ok ? 1 : 0;
            if (i % 8 == 0) {
                streams.push_back(std::make_unique<RawClient>(host.port));
                EXPECT_TRUE(
                    streams.back()->Send(head("GET", "/" + host.token + "/mossfeather/events")));
                const bool open =
                    streams.back()->ReadUntil("\r\n\r\n", kPatience).find("text/event-stream") !=
                    std::string::npos;
                EXPECT_TRUE(open) << "stream " << streams.size();
                opened += open ? 1 : 0;
            }
        }
        joined.Join();
        EXPECT_EQ(keepAliveAnswered, keepAliveCalls) << "the keep-alive connection was lost";
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        const auto sent = flood.Sent();
        const double rate = static_cast<double>(sent - sentBefore) / seconds;
        const auto slowestMs = std::chrono::duration<double, std::milli>(slowest).count();
        EXPECT_EQ(flood.Stop(), 0);
        std::printf(
            "[ flood    ] %s, %.0f heads/s (asked %d/s): %d of %d calls answered, "
            "slowest %.0f ms; keep-alive %d of %d; %zu of %zu new streams opened\n",
            phase.who, rate, phase.perSecond, answered, kCalls, slowestMs, keepAliveAnswered,
            keepAliveCalls, opened, streams.size());
        RecordProperty(std::string(phase.user ? "other_user" : "this_user") + "_slowest_call_ms",
                       static_cast<int>(slowestMs));
        // The flood ran beside the calls, not before them.
        EXPECT_GT(sent, sentBefore);
    }
    EXPECT_TRUE(host.Served());
    rig.Finish(host);
}

}  // namespace

#endif
