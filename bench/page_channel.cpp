// The page channel's module call round trip (an HTTP POST on a kept-alive connection, as the
// browser sends it, to an echo method answered at once), first unloaded, then under load:
// 200 connections without the token that sit idle, 200 that trickle one byte of a head now
// and then (opened again when the server's head deadline closes them), and 200 open event
// streams carrying an event every 10 ms. Prints p50 and p99 of each, and their ratio.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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

struct Figures {
    double p50 = 0;
    double p99 = 0;
};

Figures Measure(httplib::Client& client, const std::string& path) {
    const std::string body = R"({"module":"M","method":"echo","args":[1,"two",{"three":3}]})";
    std::vector<double> micros;
    micros.reserve(kCalls);
    for (int i = 0; i < kCalls + 100; ++i) {
        const auto start = Clock::now();
        auto result = client.Post(path, body, "application/json");
        const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (!result || result->status != 200) {
            std::fprintf(stderr, "page_channel: a call failed\n");
            std::exit(1);
        }
        if (i >= 100) {  // the first ones warm up
            micros.push_back(took);
        }
    }
    std::sort(micros.begin(), micros.end());
    return {micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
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
    if (!server.Start()) {
        std::fprintf(stderr, "page_channel: no port\n");
        return 1;
    }
    const int port = server.Port();
    const std::string self = "127.0.0.1:" + std::to_string(port);
    const std::string callPath = "/" + server.Token() + "/mossfeather/call";
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);  // as browsers do

    const Figures unloaded = Measure(client, callPath);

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
    const Figures loaded = Measure(client, callPath);
    loading = false;
    load.join();

    std::printf("page channel call round trip, %d calls each (microseconds)\n", kCalls);
    std::printf("  unloaded:                                   p50 %8.1f  p99 %8.1f\n",
                unloaded.p50, unloaded.p99);
    std::printf("  %d idle, %d trickling, %d event streams:  p50 %8.1f  p99 %8.1f\n", kLoad, kLoad,
                kLoad, loaded.p50, loaded.p99);
    std::printf("  loaded / unloaded:                          p50 %8.2f  p99 %8.2f\n",
                loaded.p50 / unloaded.p50, loaded.p99 / unloaded.p99);
    return 0;
}
