// The bridge's known keyboards: a connect or disconnect event that arrives while a list is
// being read from the daemon outweighs that (older) list.
#include "bridge/KnownKeyboards.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/bridge/BridgeServerRig.h"

namespace mossfeather::bridge {
namespace {

namespace md = MossfeatherDaemon;
using server_test::Fields;
using testing::FakeDaemon;

// One event during the listing that a lookup answers from, and where the next live call
// must go (the device id the keyboard's snapshot reaches; empty: no keyboard).
struct Case {
    const char* what;
    std::function<void(FakeDaemon&, KnownKeyboards&)> event;
    std::string next;
};

TEST(KnownKeyboards, AnEventDuringAListingIsNotLost) {
    const auto snapshot = [](FakeDaemon& daemon, const char* port) {
        daemon.keyboards = {Fields(u"kb1", port, 7)};
        return daemon.Keyboards().front();
    };
    const std::vector<Case> cases = {
        {"unplugged",
         [](FakeDaemon& daemon, KnownKeyboards& known) {
             daemon.keyboards.clear();
             known.Disconnected(
                 std::make_shared<md::Keyboard>(Fields(u"kb1", "port1", 7), nullptr));
         },
         ""},
        {"plugged in again on another port",
         [&](FakeDaemon& daemon, KnownKeyboards& known) {
             known.Disconnected(
                 std::make_shared<md::Keyboard>(Fields(u"kb1", "port1", 7), nullptr));
             known.Connected(snapshot(daemon, "port2"));
         },
         "port2"},
        {"unplugged, the event without its keyboard",
         [](FakeDaemon& daemon, KnownKeyboards& known) {
             daemon.keyboards.clear();
             known.Disconnected(nullptr);
         },
         ""},
    };
    // The two ways a list is read: a live call's lookup of an id not known yet, and the
    // host's "keyboards" request.
    const std::vector<std::pair<const char*, std::function<void(FakeDaemon&, KnownKeyboards&)>>>
        listings = {
            {"lookup", [](FakeDaemon& d, KnownKeyboards& k) { k.Find(d, u"kb1"); }},
            {"keyboards request",
             [](FakeDaemon& d, KnownKeyboards& k) {
                 const auto seen = k.Changes();
                 auto list = d.Keyboards();
                 k.Listed(std::move(list), seen);
             }},
        };
    for (const auto& [listing, read] : listings) {
        for (const Case& c : cases) {
            auto daemon = std::make_shared<FakeDaemon>();
            daemon->keyboards = {Fields(u"kb1", "port1", 7)};
            KnownKeyboards known;
            daemon->whileListing = [&] { c.event(*daemon, known); };
            read(*daemon, known);  // lists kb1 on port1, read before the event
            daemon->calls.Take();
            const auto found = known.Find(*daemon, u"kb1");
            if (found) {
                found->SetLed(0, 0, 1, 2, 3, 1, 0);
            }
            const auto calls = daemon->calls.Take();
            const std::string reached = calls.empty() || calls.back().rfind("SetLed(", 0) != 0
                                            ? ""
                                            : calls.back().substr(7, calls.back().find(',') - 7);
            EXPECT_EQ(reached, c.next) << listing << ": " << c.what;
        }
    }
}

}  // namespace
}  // namespace mossfeather::bridge
