// The bus adaptor and proxy under calls, events, activations and departures from many threads.
#include <gtest/gtest.h>

#include "tests/api/DaemonBusFixture.h"

using namespace daemon_bus_test;

// Polls from several client threads, events raised from several daemon-side threads, and
// daemons activated, released and left behind by departing clients, all at once.
TEST_F(DaemonBusConcurrency, PollsEventsActivationsAndDeparturesAtOnce) {
    StartServer();
    auto client = Client();
    auto daemon = ActivateDaemon(*client);
    FakeDaemon& fake = *runtime.OnlyDaemon();
    std::atomic<int> seen{0};
    daemon->IsFlashingChanged([&](IDaemon&, const bool&) { ++seen; });

    constexpr int kEvents = 200;
    constexpr int kPolls = 100;
    constexpr int kActivations = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEvents; ++i) {
                fake.Raise(fake.isFlashingChanged, true);
            }
        });
    }
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPolls; ++i) {
                EXPECT_EQ(daemon->FlashingState(), FlashingState{0});
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < kActivations; ++i) {
            auto other = ActivateDaemon(*client);
            EXPECT_EQ(other->Keyboards().size(), 1u);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kActivations; ++i) {
            auto gone = sdbus::createSessionBusConnectionWithAddress(bus.Address());
            auto activation = sdbus::createProxy(*gone, kBusName, kActivationPath);
            activation->callMethod("ActivateInstance")
                .onInterface(kActivationInterface)
                .withArguments(ToUnits(kDaemonClassId));
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_TRUE(WaitUntil([&] { return seen.load() == 2 * kEvents; })) << seen.load();
    EXPECT_TRUE(WaitUntil([&] { return runtime.Daemons().size() == 1; }));
    EXPECT_EQ(server->DaemonCount(), 1u);
    EXPECT_EQ(runtime.destroyedOnLoopThread.load(), 0);
}

// Another connection polls a Daemon whose client leaves: the poll in progress on the loop
// thread may hold the object's last reference when the slot is retired.
TEST_F(DaemonBusConcurrency, PollsOfADepartedClientsDaemonLetItGoOffTheLoopThread) {
    StartServer();
    auto poller = sdbus::createSessionBusConnectionWithAddress(bus.Address());
    constexpr int kDepartures = 30;
    for (int i = 0; i < kDepartures; ++i) {
        auto gone = sdbus::createSessionBusConnectionWithAddress(bus.Address());
        const auto path = ActivateOver(*gone);
        auto daemon = sdbus::createProxy(*poller, kBusName, path);
        std::atomic<bool> started{false};
        std::string ended;
        std::thread polls([&] {
            for (;;) {
                try {
                    daemon->callMethod("FlashingState").onInterface(kDaemonInterface);
                    started = true;
                } catch (const sdbus::Error& e) {
                    ended = e.getName();
                    return;
                }
            }
        });
        ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
        gone.reset();  // leaves the bus while the polls go on
        polls.join();
        // Retired first, then gone from the bus.
        EXPECT_TRUE(ended == ErrorNameOf(RPC_E_DISCONNECTED_) ||
                    ended == "org.freedesktop.DBus.Error.UnknownObject")
            << ended;
    }
    EXPECT_TRUE(WaitUntil([&] { return runtime.Daemons().empty(); }));
    EXPECT_EQ(runtime.destroyedOnLoopThread.load(), 0);
}

// Activations asked for all at once, each held at the gate once made: those under way count
// toward the bounds, so no more objects come of them than a client, or all clients together,
// may hold, and each one past the bound is refused with the bound it met.
TEST_F(DaemonBusConcurrency, ConcurrentActivationsGiveNoMoreObjectsThanTheBounds) {
    struct Case {
        const char* what;
        std::size_t clients;
        std::size_t callsEach;
        DaemonBusServer::Options options;
        std::size_t objects;
        const char* refusal;
    };
    const Case cases[] = {
        {"one client", 1, 24, {.maxCallsInFlight = 32}, 16, "This client holds too many"},
        {"all clients",
         3,
         10,
         {.maxCallsInFlight = 32, .maxDaemons = 20},
         20,
         "at most 20 for all clients"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StartServer(c.options);
        Gate made;
        runtime.activationGate = &made;
        std::mutex mutex;
        std::size_t answered = 0;
        std::vector<std::string> refusals;
        std::vector<std::unique_ptr<sdbus::IConnection>> clients;
        std::vector<std::unique_ptr<sdbus::IProxy>> proxies;
        for (std::size_t i = 0; i < c.clients; ++i) {
            clients.push_back(sdbus::createSessionBusConnectionWithAddress(bus.Address()));
            proxies.push_back(sdbus::createProxy(*clients.back(), kBusName, kActivationPath));
            // Every call is sent before any answer is read.
            for (std::size_t k = 0; k < c.callsEach; ++k) {
                proxies.back()
                    ->callMethodAsync("ActivateInstance")
                    .onInterface(kActivationInterface)
                    .withArguments(ToUnits(kDaemonClassId))
                    .uponReplyInvoke([&](const sdbus::Error* error, sdbus::ObjectPath) {
                        std::lock_guard lock(mutex);
                        ++answered;
                        if (error) {
                            refusals.push_back(error->getMessage());
                        }
                    });
            }
        }
        for (auto& client : clients) {
            client->enterEventLoopAsync();
        }
        const std::size_t asked = c.clients * c.callsEach;
        const auto count = [&](std::size_t& what) {
            std::lock_guard lock(mutex);
            return what;
        };
        // The refusals come while the admitted activations wait at the gate.
        EXPECT_TRUE(WaitUntil([&] { return count(answered) >= asked - c.objects; }));
        made.Open();
        EXPECT_TRUE(WaitUntil([&] { return count(answered) == asked; }));
        for (auto& client : clients) {
            client->leaveEventLoop();
        }
        EXPECT_EQ(server->DaemonCount(), c.objects);
        EXPECT_EQ(runtime.Daemons().size(), c.objects);
        ASSERT_EQ(refusals.size(), asked - c.objects);
        for (const auto& message : refusals) {
            EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
        }
        runtime.activationGate = nullptr;
        proxies.clear();
        clients.clear();
        EXPECT_TRUE(WaitUntil([&] { return runtime.Daemons().empty(); }));
        TearDown();
        server.reset();
    }
}
