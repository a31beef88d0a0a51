#include "app/PageServer.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "tests/support/RawClient.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/WaitUntil.h"

using mossfeather::JSValue;
using mossfeather::JSValueArray;
using mossfeather::JSValueObject;
using mossfeather::PageServer;
using mossfeather::ReactPromise;
using mossfeather::testing::RawClient;
using mossfeather::testing::TemporaryFolder;
using mossfeather::testing::WaitUntil;

namespace {

using namespace std::chrono_literals;

struct Rig {
    // The bundle folder is "bundle" in here, beside a file the page must not reach.
    TemporaryFolder folder;
    std::atomic<int> calls{0};
    std::atomic<std::int64_t> lastKey{-1};
    // The promise of the "hold" method, kept unsettled until the test settles it.
    std::mutex heldMutex;
    std::optional<ReactPromise> held;
    std::unique_ptr<PageServer> server;

    explicit Rig(PageServer::Limits limits = {}) {
        folder.Write("bundle/index.html", "<html>page</html>");
        folder.Write("bundle/index.windows.js", "// bundle");
        folder.Write("secret.txt", "the user's file");
        PageServer::Handlers handlers;
        handlers.call = [this](const std::string& module, const std::string& method,
                               JSValueArray args, ReactPromise promise) {
            ++calls;
            if (method == "fail") {
                promise.Reject("it failed");
            } else if (method == "drop") {
                // released unsettled
            } else if (method == "hold") {
                std::lock_guard lock(heldMutex);
                held.emplace(std::move(promise));
            } else if (method == "bytes") {
                promise.Resolve(JSValue(std::string("a\xff")));  // not UTF-8
            } else {
                promise.Resolve(JSValue(JSValueObject{{"module", JSValue(module)},
                                                      {"args", JSValue(std::move(args))}}));
            }
        };
        handlers.keyDown = [this](std::int64_t key) { lastKey = key; };
        handlers.modules = [] {
            return std::vector<mossfeather::ReactHost::ModuleInfo>{
                {"SettingsJs", "RCTDeviceEventEmitter", {"appVersion"}, {}}};
        };
        server =
            std::make_unique<PageServer>(folder.Path() / "bundle", std::move(handlers), limits);
        EXPECT_TRUE(server->Start());
    }

    httplib::Client Client() const { return httplib::Client("127.0.0.1", server->Port()); }
    std::string Path(const std::string& rest) const { return "/" + server->Token() + rest; }
    std::string Self() const { return "127.0.0.1:" + std::to_string(server->Port()); }

    // A call that must answer 200 (the echo method).
    ::testing::AssertionResult CallAnswers() const {
        auto client = Client();
        client.set_read_timeout(20, 0);
        auto result = client.Post(Path("/mossfeather/call"), R"({"module":"M","method":"echo"})",
                                  "application/json");
        if (!result || result->status != 200) {
            return ::testing::AssertionFailure()
                   << "the call got " << (result ? std::to_string(result->status) : "nothing");
        }
        return ::testing::AssertionSuccess();
    }

    // A request head for path (below the token) with this server's Host.
    std::string Head(const std::string& method, const std::string& path,
                     const std::string& extra = "") const {
        return method + " " + path + " HTTP/1.1\r\nHost: " + Self() + "\r\n" + extra + "\r\n";
    }

    // The echo call n over an open connection, which stays open: whether its answer came.
    bool CallOver(RawClient& client, int n) const {
        const std::string body =
            R"({"module":"M","method":"echo","args":[)" + std::to_string(n) + "]}";
        const std::string answer = R"("args":[)" + std::to_string(n) + "]";
        return client.Send(Head("POST", Path("/mossfeather/call"),
                                "Content-Length: " + std::to_string(body.size()) + "\r\n") +
                           body) &&
               client.ReadUntil(answer).find(answer) != std::string::npos;
    }
};

RawClient::Options From(const char* source) {
    RawClient::Options options;
    options.source = source;
    return options;
}

TEST(PageServer, ServesTheBundleAndOurScriptUnderTheToken) {
    Rig rig;
    auto client = rig.Client();
    auto index = client.Get(rig.Path("/"));
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200);
    EXPECT_EQ(index->body, "<html>page</html>");
    EXPECT_EQ(index->get_header_value("Referrer-Policy"), "no-referrer");
    auto bundle = client.Get(rig.Path("/index.windows.js"));
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->body, "// bundle");
    auto script = client.Get(rig.Path("/mossfeather/native.js"));
    ASSERT_TRUE(script);
    EXPECT_NE(script->body.find(R"({"eventEmitter":"RCTDeviceEventEmitter","events":[],)"
                                R"("methods":["appVersion"],"name":"SettingsJs"})"),
              std::string::npos);
    EXPECT_EQ(rig.server->PageAddress(), "http://" + rig.Self() + "/" + rig.server->Token() + "/");
}

TEST(PageServer, CallsSettleAsJsonAnswers) {
    Rig rig;
    auto client = rig.Client();
    struct Case {
        const char* body;
        int status;
        const char* answer;
    };
    const Case cases[] = {
        {R"({"module":"M","method":"echo","args":[1,"a",null]})", 200,
         R"({"ok":true,"value":{"args":[1,"a",null],"module":"M"}})"},
        {R"({"module":"M","method":"fail","args":[]})", 200, R"({"error":"it failed","ok":false})"},
        {R"({"module":"M","method":"drop"})", 200, R"({"error":"Promise destroyed.","ok":false})"},
        {R"({"module":"M","method":"bytes"})", 200, "{\"ok\":true,\"value\":\"a\xEF\xBF\xBD\"}"},
        {R"({"module":"M"})", 400, nullptr},
        {R"({"module":"M","method":"echo","args":{}})", 400, nullptr},
        {"not json", 400, nullptr},
    };
    for (const auto& c : cases) {
        auto result = client.Post(rig.Path("/mossfeather/call"), c.body, "application/json");
        ASSERT_TRUE(result) << c.body;
        EXPECT_EQ(result->status, c.status) << c.body;
        if (c.answer) {
            EXPECT_EQ(result->body, c.answer);
        }
    }
    // A body over the bound is refused before any module sees it.
    const std::string huge = R"({"module":"M","method":"echo","args":[")" +
                             std::string(PageServer::kMaxRequestBytes, 'x') + R"("]})";
    auto refused = client.Post(rig.Path("/mossfeather/call"), huge, "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);
    EXPECT_EQ(rig.calls.load(), 4);
}

TEST(PageServer, RefusesRequestsWithoutTheTokenOrFromElsewhere) {
    Rig rig;
    const std::string token = rig.server->Token();
    std::string wrongToken = token;
    wrongToken[0] = wrongToken[0] == 'a' ? 'b' : 'a';
    struct Case {
        std::string path;
        httplib::Headers headers;
    };
    const std::string call = "/mossfeather/call";
    const Case cases[] = {
        {call, {}},                          // no token
        {"/" + wrongToken + call, {}},       // wrong token
        {"/" + token.substr(1) + call, {}},  // shorter
        {"/" + token + "x" + call, {}},      // longer
        {"/" + token + call, {{"Origin", "http://evil.example"}}},
        {"/" + token + call,
         {{"Origin", "http://localhost:" + std::to_string(rig.server->Port())}}},
        {"/" + token + call, {{"Host", "evil.example:" + std::to_string(rig.server->Port())}}},
        {"/" + token + call, {{"Host", "127.0.0.1"}}},
    };
    auto client = rig.Client();
    for (const auto& c : cases) {
        auto result =
            client.Post(c.path, c.headers, R"({"module":"M","method":"echo"})", "application/json");
        ASSERT_TRUE(result) << c.path;
        EXPECT_EQ(result->status, 403) << c.path;
        auto key =
            client.Post(c.path.substr(0, c.path.size() - call.size()) + "/mossfeather/keydown",
                        c.headers, R"({"keyCode":65})", "application/json");
        ASSERT_TRUE(key);
        EXPECT_EQ(key->status, 403);
        auto page = client.Get(c.path.substr(0, c.path.size() - call.size()) + "/", c.headers);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 403);
    }
    EXPECT_EQ(rig.calls.load(), 0) << "a refused request touched a module";
    EXPECT_EQ(rig.lastKey.load(), -1);

    // The page's own origin is admitted.
    auto own = client.Post(rig.Path(call), {{"Origin", "http://" + rig.Self()}},
                           R"({"module":"M","method":"echo"})", "application/json");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->status, 200);
}

TEST(PageServerConcurrency, KeyPressesReachTheHandlerAndEventsStreamToPages) {
    Rig rig;
    auto client = rig.Client();
    auto key =
        client.Post(rig.Path("/mossfeather/keydown"), R"({"keyCode":65})", "application/json");
    ASSERT_TRUE(key);
    EXPECT_EQ(rig.lastKey.load(), 65);

    std::mutex mutex;
    std::string received;
    std::thread reader([&] {
        auto streamClient = rig.Client();
        streamClient.Get(rig.Path("/mossfeather/events"), [&](const char* data, size_t size) {
            std::lock_guard lock(mutex);
            received.append(data, size);
            return received.find("second") == std::string::npos;
        });
    });
    // A stream gets the events sent after it opened: send until one has arrived.
    for (;;) {
        rig.server->Emit("RCTDeviceEventEmitter", "keyDown", {JSValue(4)});
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard lock(mutex);
        if (!received.empty()) {
            break;
        }
    }
    rig.server->Emit("RCTDeviceEventEmitter", "second", {});
    reader.join();
    EXPECT_NE(
        received.find(R"(data: {"args":[4],"emitter":"RCTDeviceEventEmitter","name":"keyDown"})"),
        std::string::npos)
        << received;
}

// What a client without the token sends is refused from its head: a body it announces is
// never waited for.
TEST(PageServer, ARequestWithoutTheTokenIsRefusedBeforeItsBody) {
    Rig rig;
    RawClient client(rig.server->Port());
    ASSERT_TRUE(
        client.Send(rig.Head("POST", "/0000/mossfeather/call", "Content-Length: 1000000\r\n")));
    EXPECT_EQ(client.ReadUntil("\r\n").rfind("HTTP/1.1 403", 0), 0u);
    EXPECT_TRUE(client.ClosedByServer());
    EXPECT_EQ(rig.calls.load(), 0);
}

// Connections that never finish a head hold nothing: calls answer among them, and the head
// deadline closes them whether they sit idle or trickle.
TEST(PageServerConcurrency, IdleAndTricklingConnectionsNeitherStallCallsNorStay) {
    PageServer::Limits limits;
    limits.headDeadline = 1500ms;
    Rig rig(limits);
    std::vector<std::unique_ptr<RawClient>> idle;
    std::vector<std::unique_ptr<RawClient>> trickling;
    for (int i = 0; i < 40; ++i) {
        idle.push_back(std::make_unique<RawClient>(rig.server->Port()));
        trickling.push_back(std::make_unique<RawClient>(rig.server->Port()));
        ASSERT_TRUE(trickling.back()->Connected());
        ASSERT_TRUE(trickling.back()->Send("G"));
    }
    const std::string head = rig.Head("GET", rig.Path("/"));
    for (std::size_t i = 1; i < 4; ++i) {
        for (auto& client : trickling) {
            client->Send(head.substr(i, 1));
        }
        EXPECT_TRUE(rig.CallAnswers());
    }
    for (auto* group : {&idle, &trickling}) {
        for (auto& client : *group) {
            EXPECT_TRUE(client->ClosedByServer());
        }
    }
    EXPECT_TRUE(rig.CallAnswers());
}

// At the bound the connection that has waited longest for its head makes room, so a flood
// of connections cannot lock the page out.
TEST(PageServer, AtTheConnectionBoundTheLongestWaitingConnectionMakesRoom) {
    PageServer::Limits limits;
    limits.maxConnections = 8;
    limits.maxConnectionsPerClient = 8;
    Rig rig(limits);
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < 8; ++i) {
        flood.push_back(std::make_unique<RawClient>(rig.server->Port()));
    }
    ASSERT_TRUE(flood.back()->Send(rig.Head("GET", rig.Path("/"))));
    ASSERT_NE(flood.back()->ReadUntil("page").find("page"), std::string::npos);
    EXPECT_TRUE(rig.CallAnswers());
    EXPECT_TRUE(flood.front()->ClosedByServer());
}

// Event streams hold no thread: more of them than the old server had workers leave calls
// answering; each gets the events, and beyond the bound the oldest is closed.
TEST(PageServerConcurrency, ManyEventStreamsGetEventsAndTheOldestGoesBeyondTheBound) {
    PageServer::Limits limits;
    limits.maxEventStreams = 20;
    Rig rig(limits);
    std::vector<std::unique_ptr<RawClient>> streams;
    for (int i = 0; i < 21; ++i) {
        streams.push_back(std::make_unique<RawClient>(rig.server->Port()));
        ASSERT_TRUE(streams.back()->Send(rig.Head("GET", rig.Path("/mossfeather/events"))));
        ASSERT_NE(streams.back()->ReadUntil("\r\n\r\n").find("text/event-stream"),
                  std::string::npos);
    }
    EXPECT_TRUE(streams.front()->ClosedByServer());
    EXPECT_TRUE(rig.CallAnswers());
    rig.server->Emit("RCTDeviceEventEmitter", "keyDown", {JSValue(4)});
    const std::string event =
        R"(data: {"args":[4],"emitter":"RCTDeviceEventEmitter","name":"keyDown"})";
    for (std::size_t i = 1; i < streams.size(); ++i) {
        EXPECT_NE(streams[i]->ReadUntil(event).find(event), std::string::npos) << i;
    }
}

TEST(PageServer, ArgumentsNestedTooDeeplyAreRefused) {
    Rig rig;
    auto client = rig.Client();
    const auto nested = [](int depth) {
        return R"({"module":"M","method":"echo","args":[)" + std::string(depth, '[') +
               std::string(depth, ']') + "]}";
    };
    auto deep = client.Post(rig.Path("/mossfeather/call"), nested(20000), "application/json");
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->status, 400);
    auto fits = client.Post(rig.Path("/mossfeather/call"), nested(JSValue::kMaxDepth - 2),
                            "application/json");
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->status, 200);
    EXPECT_EQ(rig.calls.load(), 1);
}

}  // namespace

namespace {

// Dot segments, plain or percent-encoded, and an encoded NUL never reach a file outside the
// bundle (or a file named by what stands before the NUL).
TEST(PageServer, PathsThatLeaveTheBundleOrHoldANulAreRefused) {
    Rig rig;
    const char* paths[] = {
        "/../secret.txt",     "/a/../../secret.txt", "/%2e%2e/secret.txt",
        "/%2E%2E/secret.txt", "/.%2e/secret.txt",    "/%2e%2e%2fsecret.txt",
        "/index.html%00",     "/index.html%00.js",   "/%2e%2e/bundle/index.html",
    };
    for (const char* path : paths) {
        RawClient client(rig.server->Port());
        ASSERT_TRUE(client.Send(rig.Head("GET", rig.Path(path))));
        const std::string reply = client.ReadUntil("\r\n\r\n");
        EXPECT_EQ(reply.rfind("HTTP/1.1 4", 0), 0u) << path << ": " << reply;
        const std::string all = client.ReadUntil("the user's file", std::chrono::milliseconds(200));
        EXPECT_EQ(all.find("the user's file"), std::string::npos) << path;
        EXPECT_EQ(all.find("page</html>"), std::string::npos) << path;
    }
    RawClient plain(rig.server->Port());
    ASSERT_TRUE(plain.Send(rig.Head("GET", rig.Path("/./index.html"))));
    EXPECT_NE(plain.ReadUntil("page</html>").find("page</html>"), std::string::npos);
}

// At the bound of all connections, those of other loopback addresses make room for the
// page's, though none of those addresses is at its own bound.
TEST(PageServer, AtTheTotalBoundOtherLoopbackAddressesDoNotLockThePageOut) {
    PageServer::Limits limits;
    limits.maxConnections = 8;
    limits.maxConnectionsPerClient = 6;
    limits.headDeadline = 60s;
    Rig rig(limits);
    std::vector<std::unique_ptr<RawClient>> others;
    for (int i = 0; i < 8; ++i) {
        others.push_back(std::make_unique<RawClient>(rig.server->Port(),
                                                     From(i < 6 ? "127.0.0.2" : "127.0.0.3")));
        ASSERT_TRUE(others.back()->Connected());
    }
    RawClient page(rig.server->Port());
    EXPECT_TRUE(rig.CallOver(page, 1));
    EXPECT_TRUE(others.front()->ClosedByServer());
    EXPECT_TRUE(rig.CallOver(page, 2));
}

// At a bound, a refused connection (answered, its body never read) goes first; then the one
// that has waited longest for its first head; the page's keep-alive, idle since its call
// and so waiting longer than both, stays.
TEST(PageServer, AtTheBoundRefusedConnectionsGoFirstThenTheLongestWaitingNotTheKeepAlive) {
    PageServer::Limits limits;
    limits.maxConnections = 4;
    limits.maxConnectionsPerClient = 4;
    limits.headDeadline = 60s;
    Rig rig(limits);
    const int port = rig.server->Port();
    RawClient keepAlive(port);
    ASSERT_TRUE(rig.CallOver(keepAlive, 1));
    RawClient older(port);
    RawClient refused(port);
    ASSERT_TRUE(refused.Send(rig.Head("GET", "/0000/")));
    ASSERT_EQ(refused.ReadUntil("\r\n").rfind("HTTP/1.1 403", 0), 0u);
    RawClient younger(port);  // accepted before the next: the kernel keeps their order
    RawClient first(port);
    EXPECT_TRUE(refused.ClosedByServer());
    RawClient second(port);
    EXPECT_TRUE(older.ClosedByServer());
    EXPECT_TRUE(rig.CallOver(keepAlive, 3));
    EXPECT_TRUE(rig.CallOver(younger, 4));
}

// Busy connections are never closed to make room: with a call whose answer is held and an
// event stream filling the bound (of all connections, or of the page's address), a flood of
// new connections is turned away, and the call still gets its answer and the stream its
// events.
TEST(PageServerConcurrency, AtTheBoundAFloodClosesNoBusyConnection) {
    struct Case {
        const char* bound;
        std::size_t total;
        std::size_t perClient;
    };
    const Case cases[] = {{"all connections", 2, 8}, {"one address", 8, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bound);
        PageServer::Limits limits;
        limits.maxConnections = c.total;
        limits.maxConnectionsPerClient = c.perClient;
        limits.headDeadline = 60s;
        Rig rig(limits);
        const int port = rig.server->Port();
        RawClient call(port);
        const std::string body = R"({"module":"M","method":"hold"})";
        ASSERT_TRUE(call.Send(rig.Head("POST", rig.Path("/mossfeather/call"),
                                       "Content-Length: " + std::to_string(body.size()) + "\r\n") +
                              body));
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard lock(rig.heldMutex);
            return rig.held.has_value();
        }));
        RawClient stream(port);
        ASSERT_TRUE(stream.Send(rig.Head("GET", rig.Path("/mossfeather/events"))));
        ASSERT_NE(stream.ReadUntil("\r\n\r\n").find("text/event-stream"), std::string::npos);

        for (int i = 0; i < 3; ++i) {
            RawClient flood(port);
            EXPECT_TRUE(flood.ClosedByServer()) << "flood connection " << i << " was kept";
        }

        {
            std::lock_guard lock(rig.heldMutex);
            rig.held->Resolve(JSValue(7));
        }
        const std::string answer = R"({"ok":true,"value":7})";
        EXPECT_NE(call.ReadUntil(answer).find(answer), std::string::npos)
            << "the held call lost its connection";
        rig.server->Emit("E", "after", {});
        EXPECT_NE(stream.ReadUntil(R"("name":"after")").find(R"("name":"after")"),
                  std::string::npos)
            << "the event stream lost its connection";
    }
}

// A refused request's body is never read: a body that is itself a request gets no answer.
TEST(PageServer, ARefusedRequestsBodyIsNeverReadAsARequest) {
    Rig rig;
    const std::string inner = rig.Head("GET", rig.Path("/"));
    RawClient client(rig.server->Port());
    ASSERT_TRUE(client.Send(rig.Head("POST", "/0000/mossfeather/call",
                                     "Content-Length: " + std::to_string(inner.size()) + "\r\n") +
                            inner));
    EXPECT_TRUE(client.ClosedByServer());
    const std::string got = client.ReadUntil("");
    EXPECT_EQ(got.rfind("HTTP/1.1 403", 0), 0u) << got;
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
    EXPECT_EQ(got.find("page</html>"), std::string::npos) << got;
}

// The events of a stream, each chunk checked whole: "data: " events in the order sent, or
// keep-alive comments. Empty when the stream is not well formed.
std::vector<nlohmann::json> EventsOf(const std::string& received, std::string* fault) {
    std::vector<nlohmann::json> events;
    std::size_t at = received.find("\r\n\r\n");
    if (at == std::string::npos) {
        *fault = "no head";
        return {};
    }
    at += 4;
    while (at < received.size()) {
        const std::size_t line = received.find("\r\n", at);
        if (line == std::string::npos) {
            break;  // the rest is still on its way
        }
        std::size_t size = 0;
        try {
            size = std::stoul(received.substr(at, line - at), nullptr, 16);
        } catch (const std::exception&) {
            *fault = "bad chunk size at " + std::to_string(at);
            return {};
        }
        const std::size_t start = line + 2;
        if (start + size + 2 > received.size()) {
            break;
        }
        const std::string payload = received.substr(start, size);
        if (received.compare(start + size, 2, "\r\n") != 0 || payload.size() < 2 ||
            payload.compare(payload.size() - 2, 2, "\n\n") != 0) {
            *fault = "chunk not closed at " + std::to_string(start);
            return {};
        }
        if (payload.rfind("data: ", 0) == 0) {
            auto event = nlohmann::json::parse(payload.substr(6), nullptr, false);
            if (event.is_discarded()) {
                *fault = "not an event: " + payload.substr(0, 80);
                return {};
            }
            events.push_back(std::move(event));
        } else if (payload != ": keep-alive\n\n") {
            *fault = "not an event: " + payload.substr(0, 80);
            return {};
        }
        at = start + size + 2;
    }
    return events;
}

// A tab that stops reading while several backlogs' worth of events are sent: the oldest
// waiting are skipped, never the one being written, so what it reads later is a stream of
// whole events in order, ending with the newest.
TEST(PageServerConcurrency, AStreamThatStopsReadingStaysWellFormedPastItsBacklog) {
    Rig rig;
    RawClient::Options small;
    small.receiveBuffer = 4096;
    RawClient stream(rig.server->Port(), small);
    ASSERT_TRUE(stream.Send(rig.Head("GET", rig.Path("/mossfeather/events"))));
    ASSERT_NE(stream.ReadUntil("\r\n\r\n").find("text/event-stream"), std::string::npos);
    const std::string filler(4000, 'x');
    constexpr int kEvents = static_cast<int>(PageServer::kEventBacklog) * 6;
    for (int i = 0; i < kEvents; ++i) {
        rig.server->Emit("E", "n", {JSValue(i), JSValue(filler)});
    }
    rig.server->Emit("E", "last", {JSValue(kEvents)});
    const std::string received = stream.ReadUntil(R"("name":"last")", 60s);
    std::string fault;
    const auto events = EventsOf(received, &fault);
    ASSERT_TRUE(fault.empty()) << fault;
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["name"], "last");
    EXPECT_LT(events.size(), static_cast<std::size_t>(kEvents)) << "nothing was skipped";
    for (std::size_t i = 1; i < events.size(); ++i) {
        ASSERT_LT(events[i - 1]["args"][0].get<int>(), events[i]["args"][0].get<int>()) << i;
    }
}

// A page is connected while its event stream is open: the count follows streams as they
// open and close (calls do not count), and a title marker reaches every open stream as an
// event of the page script's own.
TEST(PageServerConcurrency, ConnectedPagesAreThoseWithAnOpenEventStream) {
    Rig rig;
    EXPECT_EQ(rig.server->ConnectedPages(), 0u);
    {
        RawClient first(rig.server->Port());
        RawClient second(rig.server->Port());
        for (RawClient* stream : {&first, &second}) {
            ASSERT_TRUE(stream->Send(rig.Head("GET", rig.Path("/mossfeather/events"))));
            ASSERT_NE(stream->ReadUntil("\r\n\r\n").find("text/event-stream"), std::string::npos);
        }
        EXPECT_TRUE(rig.CallAnswers());
        EXPECT_EQ(rig.server->ConnectedPages(), 2u);
        rig.server->MarkPageTitles("mf-1234");
        const std::string mark =
            R"(data: {"args":["mf-1234"],"emitter":"mossfeather:page","name":"markTitle"})";
        for (RawClient* stream : {&first, &second}) {
            EXPECT_NE(stream->ReadUntil(mark).find(mark), std::string::npos);
        }
    }
    EXPECT_TRUE(WaitUntil([&] { return rig.server->ConnectedPages() == 0; }))
        << rig.server->ConnectedPages() << " pages still counted after their streams closed";
}

TEST(PageServer, AQuietStreamGetsItsKeepAliveComment) {
    PageServer::Limits limits;
    limits.keepAlive = 20ms;
    Rig rig(limits);
    RawClient stream(rig.server->Port());
    ASSERT_TRUE(stream.Send(rig.Head("GET", rig.Path("/mossfeather/events"))));
    const std::string comment = "e\r\n: keep-alive\n\n\r\n";
    EXPECT_NE(stream.ReadUntil(comment).find(comment), std::string::npos);
}

}  // namespace
