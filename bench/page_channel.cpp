// The page channel's module call round trip (an HTTP POST on a kept-alive connection, as the
// browser sends it, to an echo method answered at once), first unloaded, then under load:
// 200 connections without the token that sit idle, 200 that trickle one byte of a head now
// and then (opened again when the server's head deadline closes them), and 200 open event
// streams carrying an event every 10 ms. Prints p50 and p99 of each, and their ratio.
//
// To tell the server's work from the machine's, each call also reads the scheduler's
// figures of the server's I/O thread and of the calling thread (/proc/.../schedstat: time
// on a CPU, time waiting for one): for the slowest 1 % of calls, how much of their time the
// server spent working and how much either thread waited for a CPU.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/PageServer.h"
#include "tests/support/RawClient.h"
#include "tests/support/TemporaryFolder.h"

namespace {

using Clock = std::chrono::steady_clock;
using mossfeather::JSValue;
using mossfeather::testing::RawClient;

constexpr int kCalls = 3000;
constexpr int kLoad = 200;

// A thread's time on a CPU and waiting for one, in microseconds.
struct Sched {
    double run = 0;
    double wait = 0;
};

Sched ReadSched(const std::string& file) {
    std::ifstream in(file);
    double run = 0;
    double wait = 0;
    in >> run >> wait;
    return {run / 1000, wait / 1000};
}

// The threads of this process.
std::vector<std::string> Threads() {
    std::vector<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ids.push_back(entry.path().filename().string());
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

struct Call {
    double took = 0;
    Sched server;  // the I/O thread during the call
    Sched client;  // the calling thread during the call
};

struct Figures {
    double p50 = 0;
    double p99 = 0;
    // Means over the calls at or above p99.
    double slowServerRun = 0;
    double slowServerWait = 0;
    double slowClientWait = 0;
    // The I/O thread's time on a CPU over the whole phase, per call.
    double serverRunPerCall = 0;
};

Figures Measure(httplib::Client& client, const std::string& path, const std::string& server) {
    const std::string body = R"({"module":"M","method":"echo","args":[1,"two",{"three":3}]})";
    const std::string self = "/proc/thread-self/schedstat";
    std::vector<Call> calls;
    calls.reserve(kCalls);
    Sched phaseStart{};
    for (int i = 0; i < kCalls + 100; ++i) {
        if (i == 100) {
            phaseStart = ReadSched(server);
        }
        const Sched serverBefore = ReadSched(server);
        const Sched clientBefore = ReadSched(self);
        const auto start = Clock::now();
        auto result = client.Post(path, body, "application/json");
        const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        const Sched clientAfter = ReadSched(self);
        const Sched serverAfter = ReadSched(server);
        if (!result || result->status != 200) {
            std::fprintf(stderr, "page_channel: a call failed\n");
            std::exit(1);
        }
        if (i >= 100) {  // the first ones warm up
            calls.push_back(
                {took,
                 {serverAfter.run - serverBefore.run, serverAfter.wait - serverBefore.wait},
                 {clientAfter.run - clientBefore.run, clientAfter.wait - clientBefore.wait}});
        }
    }
    const Sched phaseEnd = ReadSched(server);
    std::sort(calls.begin(), calls.end(),
              [](const Call& a, const Call& b) { return a.took < b.took; });
    Figures figures;
    figures.p50 = calls[calls.size() / 2].took;
    const std::size_t slow = calls.size() * 99 / 100;
    figures.p99 = calls[slow].took;
    for (std::size_t i = slow; i < calls.size(); ++i) {
        figures.slowServerRun += calls[i].server.run;
        figures.slowServerWait += calls[i].server.wait;
        figures.slowClientWait += calls[i].client.wait;
    }
    const double n = static_cast<double>(calls.size() - slow);
    figures.slowServerRun /= n;
    figures.slowServerWait /= n;
    figures.slowClientWait /= n;
    figures.serverRunPerCall = (phaseEnd.run - phaseStart.run) / static_cast<double>(calls.size());
    return figures;
}

void Print(const char* what, const Figures& f) {
    std::printf("  %-42s p50 %8.1f  p99 %8.1f\n", what, f.p50, f.p99);
    std::printf("  %-42s server on CPU %.1f, waiting for a CPU: server %.1f, caller %.1f\n",
                "    slowest 1 %, mean per call:", f.slowServerRun, f.slowServerWait,
                f.slowClientWait);
    std::printf("  %-42s %.1f\n", "    server on CPU per call, whole phase:", f.serverRunPerCall);
}

}  // namespace

int main() {
    mossfeather::testing::TemporaryFolder bundle;
    bundle.Write("index.html", "<html>page</html>");
    mossfeather::PageServer::Handlers handlers;
    handlers.call = [](const std::string&, const std::string&, mossfeather::JSValueArray args,
                       mossfeather::ReactPromise promise) { promise.Resolve(JSValue(args)); };
    handlers.keyDown = [](std::int64_t) {};
    handlers.modules = [] { return std::vector<mossfeather::ReactHost::ModuleInfo>{}; };
    mossfeather::PageServer server(bundle.Path(), std::move(handlers));
    const auto before = Threads();
    if (!server.Start()) {
        std::fprintf(stderr, "page_channel: no port\n");
        return 1;
    }
    // The server's I/O thread: the one thread Start made.
    std::vector<std::string> started;
    const auto after = Threads();
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(started));
    if (started.size() != 1) {
        std::fprintf(stderr, "page_channel: %zu threads started, one expected\n", started.size());
        return 1;
    }
    const std::string ioThread = "/proc/self/task/" + started[0] + "/schedstat";
    const int port = server.Port();
    const std::string self = "127.0.0.1:" + std::to_string(port);
    const std::string callPath = "/" + server.Token() + "/mossfeather/call";
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);  // as browsers do

    const Figures unloaded = Measure(client, callPath, ioThread);

    // The load, kept up by a thread of its own while the calls are measured.
    std::vector<std::unique_ptr<RawClient>> idle;
    std::vector<std::unique_ptr<RawClient>> streams;
    for (int i = 0; i < kLoad; ++i) {
        idle.push_back(std::make_unique<RawClient>(port));
        streams.push_back(std::make_unique<RawClient>(port));
        streams.back()->Send("GET /" + server.Token() +
                             "/mossfeather/events HTTP/1.1\r\nHost: " + self + "\r\n\r\n");
    }
    std::atomic<bool> loading{true};
    std::thread load([&] {
        const std::string head = "GET / HTTP/1.1\r\nHost: " + self + "\r\n\r\n";
        std::vector<std::unique_ptr<RawClient>> trickling;
        std::vector<std::size_t> sent(kLoad, 0);
        for (int i = 0; i < kLoad; ++i) {
            trickling.push_back(std::make_unique<RawClient>(port));
        }
        auto lastByte = Clock::now() - std::chrono::seconds(1);
        while (loading) {
            server.Emit("RCTDeviceEventEmitter", "keyboardsUpdated", {});
            if (Clock::now() - lastByte >= std::chrono::seconds(1)) {
                lastByte = Clock::now();
                for (int i = 0; i < kLoad; ++i) {
                    if (!trickling[i]->Send(head.substr(sent[i] % (head.size() - 4), 1))) {
                        trickling[i] = std::make_unique<RawClient>(port);  // closed by its deadline
                    }
                    ++sent[i];
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    for (auto& stream : streams) {
        stream->ReadUntil("\r\n\r\n");
    }
    const Figures loaded = Measure(client, callPath, ioThread);
    loading = false;
    load.join();

    std::printf("page channel call round trip, %d calls each (microseconds)\n", kCalls);
    Print("unloaded:", unloaded);
    const std::string loadName = std::to_string(kLoad) + " idle, " + std::to_string(kLoad) +
                                 " trickling, " + std::to_string(kLoad) + " event streams:";
    Print(loadName.c_str(), loaded);
    std::printf("  loaded / unloaded:                          p50 %8.2f  p99 %8.2f\n",
                loaded.p50 / unloaded.p50, loaded.p99 / unloaded.p99);
    return 0;
}
