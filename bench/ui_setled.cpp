// The UI's setLed through the whole system until its frame reaches the emulated keyboard:
// an HTTP POST to the page channel of mossfeather (with its token) -> the AppService socket
// -> mossfeatherFT -> D-Bus -> the daemon program -> the keyboard's pseudo-terminal. All
// programs run on a private session bus with the emulator plugged into the daemon's device
// directory. Beside it, in the same run, bare round trips of the same transports: HTTP on
// loopback (cpp-httplib), the AppService socket (the platform's connection pair), a D-Bus
// method (sdbus-c++) and a pseudo-terminal echo; their medians are summed at the end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/Utf.h"
#include "appservice/AppServiceConnection.h"
#include "bench/DaemonRig.h"
#include "bench/RoundTrips.h"
#include "tests/support/AppServicePeers.h"

extern char** environ;

namespace {

using bench::Clock;
using bench::kPatience;
using namespace mossfeather;

// mossfeather with its output on a pipe (for the page's address) and its traces in a file.
class HostProcess {
public:
    HostProcess(const std::filesystem::path& log) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        char* argv[] = {const_cast<char*>(MOSSFEATHER_HOST_PATH), nullptr};
        if (posix_spawn(&pid_, MOSSFEATHER_HOST_PATH, &actions, nullptr, argv, environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        output_ = out[0];
    }
    ~HostProcess() {
        if (pid_ > 0) {
            // It ends on the daemon's Quit; SIGTERM only when it lingers.
            for (int i = 0; i < 200; ++i) {
                if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            if (pid_ > 0) {
                ::kill(pid_, SIGTERM);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        if (output_ >= 0) {
            ::close(output_);
        }
    }

    // The page's address from "mossfeather: page at <address>".
    std::string PageAddress() {
        std::string text;
        const auto deadline = Clock::now() + kPatience;
        while (Clock::now() < deadline) {
            pollfd p{output_, POLLIN, 0};
            if (::poll(&p, 1, 100) == 1) {
                char buffer[256];
                const ssize_t n = ::read(output_, buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                text.append(buffer, static_cast<size_t>(n));
            }
            std::smatch m;
            if (std::regex_search(text, m, std::regex("page at (http://\\S+)\n"))) {
                return m[1];
            }
        }
        return "";
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
};

// Sets this process's environment (that the host and the bridge inherit) while it lives.
class EnvironmentScope {
public:
    explicit EnvironmentScope(std::vector<std::pair<std::string, std::string>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            previous_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~EnvironmentScope() {
        for (const auto& [name, value] : previous_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> previous_;
};

void BM_UiSetLedToFrame(benchmark::State& state) {
    bench::FrameWatch frames(bench::IsSetLedAtTwoOne);
    bench::DaemonRig rig({.listener = frames.Listener()});
    auto daemon = rig.ActivateOneOrSkip(state, kPatience);
    if (!daemon) {
        return;
    }
    const std::string id = MossfeatherDaemon::Utf16ToUtf8(daemon->Keyboards()[0]->Id());

    std::optional<HostProcess> host;
    {
        EnvironmentScope environment({{"DBUS_SESSION_BUS_ADDRESS", rig.Address()},
                                      {"MOSSFEATHER_DEVICE_DIR", rig.Devices().string()},
                                      {"MOSSFEATHER_RUNTIME_DIR", (rig.Folder() / "run").string()},
                                      {"MOSSFEATHER_NO_BROWSER", "1"},
                                      {"MOSSFEATHER_BRIDGE_PATH", MOSSFEATHER_BRIDGE_PATH},
                                      {"MOSSFEATHER_DAEMON_PATH", MOSSFEATHER_DAEMON_PATH},
                                      {"MOSSFEATHER_BUNDLE_DIR", MOSSFEATHER_BUNDLE_DIR},
                                      {"XDG_DATA_HOME", (rig.Folder() / "data").string()},
                                      {"XDG_CONFIG_HOME", (rig.Folder() / "config").string()}});
        host.emplace(rig.Folder() / "host.log");
    }
    const std::string address = host->PageAddress();
    std::smatch m;
    if (!std::regex_match(address, m, std::regex("http://127\\.0\\.0\\.1:(\\d+)/(\\w+)/"))) {
        state.SkipWithError("the host printed no page address");
        return;
    }
    const int port = std::stoi(m[1]);
    std::string path = "/";
    path += m[2].str();
    path += "/mossfeather/call";
    // Kept alive and without Nagle's delay, as a browser's connection is.
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    client.set_read_timeout(kPatience);
    const httplib::Headers headers = {{"Origin", "http://127.0.0.1:" + std::to_string(port)}};

    // One call: the time its frame arrived, once it was answered with success.
    std::vector<double> answers;
    auto call = [&](int red, Clock::time_point start) -> std::optional<Clock::time_point> {
        const nlohmann::json body = {{"module", "MossfeatherJs"},
                                     {"method", "setLed"},
                                     {"args", {id, 4, 2, red, 0, 0, 1, 0}}};
        const auto answer = client.Post(path, headers, body.dump(), "application/json");
        if (!answer || answer->status != 200 ||
            !nlohmann::json::parse(answer->body, nullptr, false).value("ok", false)) {
            return std::nullopt;
        }
        answers.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        return bench::WaitForRed(frames, red);
    };

    // The bridge connects to the host a while after the host starts.
    int red = 0;
    bool ready = false;
    for (const auto deadline = Clock::now() + kPatience; !ready && Clock::now() < deadline;) {
        red = red % 250 + 1;
        ready = call(red, Clock::now()).has_value();
        if (!ready) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (!ready) {
        state.SkipWithError("setLed never reached the keyboard");
        return;
    }

    answers.clear();
    bench::TimeRoundTrips(state, "a call failed", [&](Clock::time_point start) {
        red = red % 250 + 1;
        return call(red, start);
    });
    if (!answers.empty()) {
        std::sort(answers.begin(), answers.end());
        state.counters["answered_median_us"] = answers[answers.size() / 2] * 1e6;
    }
    daemon.reset();
    rig.Quit();
}
MOSSFEATHER_ROUND_TRIP_BENCHMARK(BM_UiSetLedToFrame);

// A POST with a small JSON body answered by a handler with a small JSON body, on a kept-alive
// loopback connection without Nagle's delay on either side, as the page channel's calls
// travel.
void BM_HttpLoopbackRoundTrip(benchmark::State& state) {
    httplib::Server server;
    server.Post("/call", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.body.empty() ? "{}" : R"({"ok":true,"value":null})",
                             "application/json");
    });
    server.set_tcp_nodelay(true);
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread loop([&] { server.listen_after_bind(); });
    while (!server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    const std::string body =
        R"({"module":"MossfeatherJs","method":"setLed","args":["kb1",4,2,1,0,0,1,0]})";

    bench::TimeRoundTrips(state, "no answer", [&](Clock::time_point) {
        const auto answer = client.Post("/call", body, "application/json");
        return answer && answer->status == 200 ? std::optional(Clock::now()) : std::nullopt;
    });
    server.stop();
    loop.join();
}
MOSSFEATHER_ROUND_TRIP_BENCHMARK(BM_HttpLoopbackRoundTrip);

// A request of setLed's shape answered with a status, over the AppService socket between a
// listener and a client of the platform's connection.
void BM_AppServiceRoundTrip(benchmark::State& state) {
    testing::TestAppServiceListener listener;
    platform::AppServiceConnection client;
    client.AppServiceName(listener.ServiceName());
    client.PackageFamilyName(listener.FamilyName());
    client.SocketPath(listener.SocketPath());
    if (client.OpenAsync() != platform::AppServiceConnectionStatus::Success) {
        state.SkipWithError("cannot open the AppService");
        return;
    }
    auto server = listener.NextAccepted();
    if (!server) {
        state.SkipWithError("no accepted connection");
        return;
    }
    server->RequestReceived([](platform::AppServiceRequestReceivedEventArgs& args) {
        platform::ValueSet answer;
        answer.Insert(u"status", platform::PropertyValue::CreateUInt8(0));
        args.Request().SendResponseAsync(answer);
    });
    platform::ValueSet request;
    request.Insert(u"method", platform::PropertyValue::CreateString(u"setLed"));
    request.Insert(u"keyboardId", platform::PropertyValue::CreateString(u"kb1"));
    for (const char16_t* key : {u"x", u"y", u"r", u"g", u"b", u"animationType"}) {
        request.Insert(key, platform::PropertyValue::CreateInt32(1));
    }

    bench::TimeRoundTrips(state, "no response", [&](Clock::time_point) {
        auto response = client.SendMessageAsync(request);
        if (response.wait_for(kPatience) != std::future_status::ready) {
            return std::optional<Clock::time_point>();
        }
        response.get();
        return std::optional(Clock::now());
    });
    client.Close();
    server->Close();
}
MOSSFEATHER_ROUND_TRIP_BENCHMARK(BM_AppServiceRoundTrip);

using bench::BM_SdbusMethodRoundTrip;
MOSSFEATHER_ROUND_TRIP_BENCHMARK(BM_SdbusMethodRoundTrip);

using bench::BM_PseudoTerminalEcho;
MOSSFEATHER_ROUND_TRIP_BENCHMARK(BM_PseudoTerminalEcho);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench::KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto& f = reporter.figures;
    const char* bare[] = {"BM_HttpLoopbackRoundTrip", "BM_AppServiceRoundTrip",
                          "BM_SdbusMethodRoundTrip", "BM_PseudoTerminalEcho"};
    for (const char* which : {"median_us", "p99_us"}) {
        double sum = 0;
        bool complete = f.count("BM_UiSetLedToFrame") && f["BM_UiSetLedToFrame"].count(which);
        for (const char* name : bare) {
            complete = complete && f.count(name) && f[name].count(which);
            sum += f.count(name) ? f[name][which] : 0;
        }
        if (!complete) {
            continue;
        }
        const double ui = f["BM_UiSetLedToFrame"][which];
        std::printf(
            "%-9s UI setLed %.1f us; sum of bare round trips %.1f us "
            "(HTTP %.1f + AppService %.1f + D-Bus %.1f + pty %.1f); ratio %.2f\n",
            which, ui, sum, f[bare[0]][which], f[bare[1]][which], f[bare[2]][which],
            f[bare[3]][which], ui / sum);
    }
    bench::PrintRow(reporter, "UI setLed: page -> bridge -> daemon -> frame", "BM_UiSetLedToFrame",
                    {bare[0], bare[1], bare[2], bare[3]}, "HTTP + AppService + D-Bus + pty",
                    "<= 1.5x (p99 <= 2x)");
    return 0;
}
