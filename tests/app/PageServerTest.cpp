#include "app/PageServer.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "tests/support/TemporaryFolder.h"

using mossfeather::JSValue;
using mossfeather::JSValueArray;
using mossfeather::JSValueObject;
using mossfeather::PageServer;
using mossfeather::ReactPromise;
using mossfeather::testing::TemporaryFolder;

namespace {

struct Rig {
    TemporaryFolder bundle;
    std::atomic<int> calls{0};
    std::atomic<std::int64_t> lastKey{-1};
    std::unique_ptr<PageServer> server;

    Rig() {
        bundle.Write("index.html", "<html>page</html>");
        bundle.Write("index.windows.js", "// bundle");
        PageServer::Handlers handlers;
        handlers.call = [this](const std::string& module, const std::string& method,
                               JSValueArray args, ReactPromise promise) {
            ++calls;
            if (method == "fail") {
                promise.Reject("it failed");
            } else if (method == "drop") {
                // released unsettled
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
        server = std::make_unique<PageServer>(bundle.Path(), std::move(handlers));
        EXPECT_TRUE(server->Start());
    }

    httplib::Client Client() const { return httplib::Client("127.0.0.1", server->Port()); }
    std::string Path(const std::string& rest) const { return "/" + server->Token() + rest; }
    std::string Self() const { return "127.0.0.1:" + std::to_string(server->Port()); }
};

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
    EXPECT_EQ(rig.calls.load(), 3);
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

TEST(PageServer, KeyPressesReachTheHandlerAndEventsStreamToPages) {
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

}  // namespace
