/*
 * Shared fixture for the bridge Server tests: a FakeDaemon with three keyboards, a
 * TestAppServiceListener standing in for the UI host, a four-thread pool and an ExitEvent feed a
 * Server held in an optional. Construct builds the Server and clears the fake's call log, and
 * Connect then starts it, accepts the host's end and waits until the Server reports Connected, so
 * Construct must come first; StartServer does both. The host's handler writes each notification
 * into a CallLog that tests read back. Restarted makes further daemons and keeps them, so the
 * destructor can drop their handlers after the Server is gone.
 */
#pragma once

// The bridge's server between a fake daemon and a UI host on a test listener, the host
// writing down the notifications it gets: what the server's tests share.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/Utf.h"
#include "appservice/BridgeMessages.h"
#include "bridge/Server.h"
#include "platform/ThreadPool.h"
#include "tests/bridge/FakeDaemon.h"
#include "tests/support/AppServicePeers.h"

namespace mossfeather::bridge::server_test {

using namespace std::chrono_literals;
namespace md = MossfeatherDaemon;
using platform::AppServiceResponse;
using platform::AppServiceResponseStatus;
using testing::CallGate;
using testing::CallLog;
using testing::FakeDaemon;
using Calls = std::vector<std::string>;

// Upper bound for every polling wait in these tests; the waits normally end far sooner.
constexpr auto kBound = 10s;

// Builds a keyboard record named Grove, model 1, with the given id, device id and firmware
// version; firmware 7 for kb1 is what the firmwareVersion rows expect back.
inline md::KeyboardFields Fields(std::u16string id, std::string deviceId, std::int32_t firmware) {
    md::KeyboardFields f;
    f.id = std::move(id);
    f.name = u"Grove";
    f.model = 1;
    f.firmwareVersion = firmware;
    f.deviceId = std::move(deviceId);
    // Eight app paths, each a fixed 128 UTF-16 units of NUL, matching the fixed-width paths the
    // bridge lists.
    f.appPaths = std::vector<std::u16string>(8, std::u16string(128, u'\0'));
    md::KeyFields key;
    key.size = {1, 1};
    key.action = std::make_shared<md::KeyAction>(1, std::vector<std::uint32_t>{});
    // One layer of type 2 whose single row holds one key and one null slot.
    f.layers = {std::make_shared<md::Layer>(
        2, std::vector<md::KeyRow>{{std::make_shared<md::Key>(key), nullptr}})};
    return f;
}

// What the bridge subscribes to on a daemon, in order, and what it revokes.
inline const Calls kSubscribed = {"+KeyboardConnected",         "+KeyboardVersionNewer",
                                  "+KeyboardDisconnected",      "+IsFlashingChanged",
                                  "+ResetFirmwareStateChanged", "+RecoverDeviceStateChanged",
                                  "+FlashingStateChanged",      "+Exited"};
// The same eight events as kSubscribed, in the same order, with "-" for the revocation.
inline const Calls kRevoked = {"-KeyboardConnected",         "-KeyboardVersionNewer",
                               "-KeyboardDisconnected",      "-IsFlashingChanged",
                               "-ResetFirmwareStateChanged", "-RecoverDeviceStateChanged",
                               "-FlashingStateChanged",      "-Exited"};

// Returns the last count entries of the daemon's subscription log; min clamps the start, so asking
// for 8 from a log of 5 returns all 5 rather than reading before begin().
inline Calls LastSubscriptions(FakeDaemon& daemon, std::size_t count) {
    const auto subs = daemon.Subscriptions();
    return Calls(subs.end() - static_cast<std::ptrdiff_t>(std::min(count, subs.size())),
                 subs.end());
}

// The UI host's side: answers every notification with an empty reply and writes its
// type down.
class BridgeServerConcurrency : public ::testing::Test {
protected:
    // Two keyboards share the id "dup" with different device ids, so a lookup by id shows which
    // one is used ("dup-first" in the tests).
    BridgeServerConcurrency() : fake(std::make_shared<FakeDaemon>()), listener("svc", "fam") {
        fake->keyboards = {Fields(u"kb1", "kb1", 7), Fields(u"dup", "dup-first", 1),
                           Fields(u"dup", "dup-second", 2)};
    }

    // Tears down in order: the host's connection, then the Server, and only then does every fake,
    // the first and each restarted one, drop its handlers.
    ~BridgeServerConcurrency() override {
        ui.reset();
        server.reset();
        fake->DropHandlers();
        for (auto& daemon : restarted) {
            daemon->DropHandlers();
        }
    }

    // A daemon process started after the first one, with one keyboard of the given id.
    std::shared_ptr<FakeDaemon> Restarted(const std::u16string& keyboardId) {
        // The restarted daemon's device id is the UTF-8 form of its keyboard id, and its firmware
        // version is 9.
        auto daemon = std::make_shared<FakeDaemon>();
        daemon->keyboards = {Fields(keyboardId, testing::Utf8(keyboardId), 9)};
        restarted.push_back(daemon);
        return daemon;
    }

    // The id of the one keyboard that "keyboards" lists; empty when the request fails.
    std::u16string ListedKeyboard() {
        // Yields the empty string when the request fails or when the list or its entry "0" is
        // absent.
        const auto r = Ask(BridgeRequest::Method(method::kKeyboards));
        const ValueSet* list = r.Message ? ReadValueSet(*r.Message, u"keyboards") : nullptr;
        const ValueSet* first = list ? ReadValueSet(*list, u"0") : nullptr;
        return first ? ReadString(*first, u"id") : u"";
    }

    ServerOptions Options() const {
        return {listener.ServiceName(), listener.FamilyName(), listener.SocketPath()};
    }

    // The log is cleared after construction so tests compare only the calls their own requests
    // cause.
    void Construct() {
        server.emplace(exitEvent, *fake, workers, Options());
        fake->calls.Take();
    }

    // Dereferences server, so Construct must have run.
    void Connect() {
        server->Start();
        ui = listener.NextAccepted();
        ASSERT_TRUE(ui);
        // Logs "type", then ":name" when a name key exists, then ":extra keys" when any other key
        // is present; for example type, name and one more key makes Size() 3, which is above 2.
        ui->RequestReceived(
            [log = notifications](platform::AppServiceRequestReceivedEventArgs& args) {
                const auto& m = args.Request().Message();
                std::string line = testing::Utf8(ReadString(m, u"type"));
                if (m.HasKey(u"name")) {
                    line += ":" + testing::Utf8(ReadString(m, u"name"));
                }
                if (m.Size() > (m.HasKey(u"name") ? 2u : 1u)) {
                    line += ":extra keys";
                }
                log->Add(line);
                args.Request().SendResponseAsync(ValueSet());
            });
        // Polls every millisecond until the Server is Connected or kBound passes; the ASSERT then
        // fails the test on timeout.
        const auto until = std::chrono::steady_clock::now() + kBound;
        while (!server->Connected() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(server->Connected());
    }

    void StartServer() {
        Construct();
        Connect();
    }

    // Needs ui, which Connect sets.
    AppServiceResponse Ask(const ValueSet& request) { return testing::Ask(*ui, request); }

    std::shared_ptr<FakeDaemon> fake;
    testing::TestAppServiceListener listener;
    platform::ThreadPool workers{4};
    std::shared_ptr<ExitEvent> exitEvent = std::make_shared<ExitEvent>();
    // Optional so that tests choose when the Server is built and can reset it to destroy it
    // mid-test.
    std::optional<Server> server;
    std::shared_ptr<platform::AppServiceConnection> ui;
    // Shared so the handler lambda holds its own reference to the log.
    std::shared_ptr<CallLog> notifications = std::make_shared<CallLog>();
    std::vector<std::shared_ptr<FakeDaemon>> restarted;
};

}  // namespace mossfeather::bridge::server_test
