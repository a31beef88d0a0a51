// The daemon's adaptor and the clients' proxy, face to face on a private bus, with the
// in-process side played by fakes: what a client sees must be what the daemon's objects
// hold and do.
#include <gtest/gtest.h>

#include "tests/api/DaemonBusFixture.h"

using namespace daemon_bus_test;

// The exact class id yields a factory. Each refused id differs in case, has a trailing space, is
// empty, names a different class or has an embedded NUL, and each must fail with the class error
// and make no Daemon.
TEST_F(DaemonBus, ActivationTakesTheExactClassIdAndNamesTheRequestedOneInItsError) {
    StartServer();
    auto client = Client();
    EXPECT_NE(client->GetActivationFactory(kDaemonClassId), nullptr);

    std::u16string withNul = u"Mossfeather";
    withNul.push_back(u'\0');
    const std::u16string refused[] = {u"mossfeatherdaemon.daemon", u"MossfeatherDaemon.Daemon ",
                                      u"", u"MossfeatherDaemon.Keyboard", withNul};
    for (const auto& id : refused) {
        std::string message;
        EXPECT_EQ(CodeOf([&] { client->GetActivationFactory(id); }, &message),
                  CLASS_E_CLASSNOTAVAILABLE_)
            << Units16(id);
        // D-Bus error texts end at U+0000; everything before it arrives.
        const std::string expected = Utf16ToUtf8(id);
        // For "Mossfeather" followed by U+0000, find returns 11 and only "Mossfeather" is
        // expected. With no NUL, find returns npos and substr keeps the whole string.
        EXPECT_EQ(message, expected.substr(0, expected.find('\0'))) << Units16(id);
    }
    EXPECT_TRUE(runtime.Daemons().empty());

    // The error as the bus carries it.
    auto raw = sdbus::createSessionBusConnectionWithAddress(bus.Address());
    auto activation = sdbus::createProxy(*raw, kBusName, kActivationPath);
    try {
        activation->callMethod("ActivateInstance")
            .onInterface(kActivationInterface)
            .withArguments(ToUnits(u"Other.Class"));
        FAIL() << "activated Other.Class";
    } catch (const sdbus::Error& e) {
        // Checks the raw bus error name and message directly, without the proxy's translation back
        // to a result code.
        EXPECT_EQ(e.getName(), "MossfeatherDaemon.Error.ClassNotAvailable");
        EXPECT_EQ(e.getMessage(), "Other.Class");
    }
}

// Two activations make two separate fakes, each subscribed once to every event. Releasing one
// proxy retires only its object, the other still answers a poll, and no fake is destroyed on the
// loop thread.
TEST_F(DaemonBus, EachActivationIsItsOwnDaemonObjectReleasedWithTheProxy) {
    StartServer();
    auto client = Client();
    auto factory = client->GetActivationFactory(kDaemonClassId);
    auto first = factory->ActivateInstance();
    auto second = client->GetActivationFactory(kDaemonClassId)->ActivateInstance();
    ASSERT_EQ(runtime.Daemons().size(), 2u);
    EXPECT_EQ(server->DaemonCount(), 2u);
    for (auto* daemon : runtime.Daemons()) {
        EXPECT_EQ(daemon->Subscriptions(), 8u);
    }

    first.reset();
    ASSERT_TRUE(WaitUntil([&] { return runtime.Daemons().size() == 1; }));
    EXPECT_EQ(server->DaemonCount(), 1u);
    EXPECT_EQ(second->FlashingState(), FlashingState{0});
    second.reset();
    ASSERT_TRUE(WaitUntil([&] { return runtime.Daemons().empty(); }));
    EXPECT_EQ(runtime.destroyedOnLoopThread.load(), 0);
}

TEST_F(DaemonBus, SnapshotsArriveByValueWithEveryUnitOfTheirTexts) {
    StartServer();
    auto daemon = ActivateDaemon(*Client());
    const auto keyboards = daemon->Keyboards();
    ASSERT_EQ(keyboards.size(), 1u);
    auto& original = *runtime.OnlyDaemon()->keyboards[0];
    // Describe prints every field, including the null slots, the empty row and the 64-bit icon
    // ids, so equal text means the snapshot crossed the bus unchanged.
    EXPECT_EQ(Describe(*keyboards[0]), Describe(original));
    ASSERT_EQ(keyboards[0]->AppPaths().size(), 8u);
    for (const auto& path : keyboards[0]->AppPaths()) {
        EXPECT_EQ(path.size(), 128u);
    }
    // Seven units: the six of "C:\app" plus the first padding NUL, which must survive as a unit of
    // the path.
    EXPECT_EQ(keyboards[0]->AppPaths()[0].substr(0, 7), std::u16string(u"C:\\app\0", 7));
    // A snapshot is the client's own: changing it changes nothing in the daemon.
    keyboards[0]->AppPaths().clear();
    EXPECT_EQ(daemon->Keyboards()[0]->AppPaths().size(), 8u);

    EXPECT_EQ(daemon->SelectFile(), std::u16string(u"/tmp/a\0b", 8));
    EXPECT_EQ(daemon->ResetFirmwareState(), ResetFirmwareState{2});
    EXPECT_EQ(daemon->RecoverDeviceState(), RecoverDeviceState{3});
    EXPECT_FALSE(daemon->IsFlashing());
    EXPECT_TRUE(daemon->BuildLumen());
}

// The live keyboard methods are called after the Daemon has been released and destroyed. The
// five-byte device id, negative values and out-of-byte-range values must reach the control
// unchanged.
TEST_F(DaemonBus, LiveMethodsCarryTheDeviceIdAndWorkAfterTheirDaemonIsGone) {
    StartServer();
    auto client = Client();
    auto daemon = ActivateDaemon(*client);
    auto keyboard = daemon->Keyboards().at(0);
    daemon.reset();
    ASSERT_TRUE(WaitUntil([&] { return runtime.Daemons().empty(); }));

    const std::string id("kb\xFF\x00x", 5);
    keyboard->SetLed(1, 2, 3, 4, 5, 6, 300);
    keyboard->SetLedActiveColor(2, -1, 256, 7, 8, 9);
    keyboard->SendDebugCommand();
    std::u16string path = u"C:\\x";
    path.push_back(u'\0');
    keyboard->SimulateKeyPress(-1, 2, 3, path);
    keyboard->ResetToBootloader();
    // Type 7 is outside 0..6, so RecordingControl refuses it. The expected log has five entries
    // and none for this call.
    EXPECT_EQ(CodeOf([&] { keyboard->SetLed(0, 0, 0, 0, 0, 7, 0); }), E_INVALIDARG_);
    EXPECT_EQ(control->Calls(),
              (std::vector<std::string>{
                  "SetLed " + id + " 1 2 3 4 5 6 300",
                  "SetLedActiveColor " + id + " 2 -1 256 7 8 9", "SendDebugCommand " + id,
                  "SimulateKeyPress " + id + " -1 2 3 C:\\x<0000>", "ResetToBootloader " + id}));
}

// Every event of one fake is raised once. Only the subscribers on its own proxy are called, in
// order, and the handler on the second Daemon stays silent.
TEST_F(DaemonBus, EventsReachTheSubscribersOfTheirOwnDaemonUntilRemoved) {
    StartServer();
    auto client = Client();
    auto daemon = ActivateDaemon(*client);
    auto other = ActivateDaemon(*client);
    ASSERT_EQ(runtime.Daemons().size(), 2u);
    // Daemons are listed in construction order, so index 0 is the fake made by the first
    // activation, which belongs to daemon; the "self" line in the expected output confirms this.
    FakeDaemon& fake = *runtime.Daemons()[0];

    std::mutex mutex;
    std::vector<std::string> seen;
    auto record = [&](std::string line) {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(line));
    };
    auto lines = [&] {
        std::lock_guard lock(mutex);
        return seen;
    };
    const auto connected = daemon->KeyboardConnected(
        [&, d = daemon.get()](IDaemon& sender, const std::shared_ptr<IKeyboard>& keyboard) {
            record(std::string(&sender == d ? "self " : "other ") + "connected " +
                   Units16(keyboard->Name()));
            // A handler may call back into its daemon.
            record("keyboards " + std::to_string(sender.Keyboards().size()));
        });
    daemon->KeyboardDisconnected([&](IDaemon&, const std::shared_ptr<IKeyboard>& keyboard) {
        record("disconnected " + std::to_string(keyboard->AppPaths().size()));
    });
    daemon->KeyboardVersionNewer(
        [&](IDaemon&, const std::u16string& text) { record("newer " + Units16(text)); });
    daemon->IsFlashingChanged(
        [&](IDaemon&, const bool& value) { record("flashing " + std::to_string(value)); });
    daemon->ResetFirmwareStateChanged([&](IDaemon&, const ResetFirmwareState& s) {
        record("reset " + std::to_string(static_cast<int>(s)));
    });
    daemon->RecoverDeviceStateChanged([&](IDaemon&, const RecoverDeviceState& s) {
        record("recover " + std::to_string(static_cast<int>(s)));
    });
    daemon->FlashingStateChanged([&](IDaemon&, const FlashingState& s) {
        record("state " + std::to_string(static_cast<int>(s)));
    });
    other->IsFlashingChanged([&](IDaemon&, const bool&) { record("other daemon's event"); });

    const auto keyboard = fake.keyboards[0];
    std::u16string version = u"2.0";
    version.push_back(u'\0');
    fake.Raise(fake.connected, keyboard);
    fake.Raise(fake.disconnected, keyboard);
    fake.Raise(fake.versionNewer, version);
    fake.Raise(fake.isFlashingChanged, true);
    fake.Raise(fake.resetChanged, ResetFirmwareState{4});
    fake.Raise(fake.recoverChanged, RecoverDeviceState{5});
    fake.Raise(fake.flashingChanged, FlashingState{6});
    const std::vector<std::string> expected = {"self connected Grove <D800> pad<0000>",
                                               "keyboards 1",
                                               "disconnected 8",
                                               "newer 2.0<0000>",
                                               "flashing 1",
                                               "reset 4",
                                               "recover 5",
                                               "state 6"};
    ASSERT_TRUE(WaitUntil([&] { return lines().size() >= expected.size(); })) << lines().size();
    EXPECT_EQ(lines(), expected);

    // Removed: not called again (the next event of the same signal is delivered to the rest).
    daemon->KeyboardConnected(connected);
    fake.Raise(fake.connected, keyboard);
    fake.Raise(fake.resetChanged, ResetFirmwareState{7});
    ASSERT_TRUE(WaitUntil([&] { return lines().size() == expected.size() + 1; }));
    EXPECT_EQ(lines().back(), "reset 7");
}

// Two ways a client can leave without releasing. In the first it holds two finished activations;
// in the second it leaves while an activation is held at the gate. Either way the count returns to
// the one Daemon of the staying client.
TEST_F(DaemonBus, AClientThatLeavesTheBusLeavesNoDaemonBehind) {
    StartServer();
    auto keep = ActivateDaemon(*Client());
    BusDriver driver(bus.Address());
    for (const bool duringActivation : {false, true}) {
        SCOPED_TRACE(duringActivation ? "leaves while an activation runs" : "leaves after two");
        Gate activated;
        {
            // A client that activates and goes without releasing.
            auto gone = sdbus::createSessionBusConnectionWithAddress(bus.Address());
            const std::string name = gone->getUniqueName();
            if (duringActivation) {
                runtime.activationGate = &activated;
                auto activation = sdbus::createProxy(*gone, kBusName, kActivationPath);
                activation->callMethodAsync("ActivateInstance")
                    .onInterface(kActivationInterface)
                    .withArguments(ToUnits(kDaemonClassId))
                    .uponReplyInvoke([](const sdbus::Error*, sdbus::ObjectPath) {});
                // Returns once the activation is waiting at the gate. By then its Daemon exists,
                // which makes two with keep's.
                ASSERT_TRUE(activated.WaitForWaiter());
                ASSERT_EQ(runtime.Daemons().size(), 2u);
                activation.reset();
                gone.reset();
                // The bus has told the server of the departure before it passes on a later
                // call, which the server answers after handling that news.
                ASSERT_TRUE(WaitUntil([&] { return !driver.HasOwner(name); }));
                EXPECT_EQ(keep->FlashingState(), FlashingState{0});
                // Opened only after the server has seen the departure, so the server must drop the
                // Daemon it finishes making for a client that is already gone.
                activated.Open();
            } else {
                ActivateOver(*gone);
                ActivateOver(*gone);
                ASSERT_EQ(runtime.Daemons().size(), 3u);
            }
        }
        ASSERT_TRUE(WaitUntil([&] { return runtime.Daemons().size() == 1; }));
        EXPECT_EQ(server->DaemonCount(), 1u);
        runtime.activationGate = nullptr;
    }
    EXPECT_EQ(runtime.destroyedOnLoopThread.load(), 0);
    EXPECT_EQ(keep->FlashingState(), FlashingState{0});
}

// The client leaves while its UpdateDevice is held. The server drops the object right away, but
// the fake lives until the call returns and is then destroyed. A fresh activation afterwards shows
// the server still serves.
TEST_F(DaemonBus, AClientThatLeavesDuringALongCallHasItsDaemonGoWhenTheCallEnds) {
    StartServer();
    FakeDaemon* fake = nullptr;
    {
        auto gone = sdbus::createSessionBusConnectionWithAddress(bus.Address());
        auto daemon = sdbus::createProxy(*gone, kBusName, ActivateOver(*gone));
        fake = runtime.OnlyDaemon();
        daemon->callMethodAsync("UpdateDevice")
            .onInterface(kDaemonInterface)
            .withArguments(ToUnits(u"kb1"), ToUnits(u"{}"))
            .uponReplyInvoke([](const sdbus::Error*, bool) {});
        ASSERT_TRUE(fake->flashGate.WaitForWaiter());
    }  // the client leaves the bus while its flash runs
    ASSERT_TRUE(WaitUntil([&] { return server->DaemonCount() == 0; }));
    // The server no longer counts the object, but the running UpdateDevice still holds the fake.
    EXPECT_EQ(runtime.Daemons().size(), 1u);  // held by its call
    fake->flashGate.Open();                   // answered to nobody
    EXPECT_TRUE(WaitUntil([&] { return runtime.Daemons().empty(); }));
    EXPECT_EQ(ActivateDaemon(*Client())->FlashingState(), FlashingState{0});
}

// While the flash is held, five polls are answered with the 5 that UpdateDevice set. The flash
// then outlasts the 2 s call timeout and still returns its result once the gate opens.
TEST_F(DaemonBus, ALongCallLetsPollsAnswerAndWaitsPastTheCallTimeout) {
    StartServer();
    // Ordinary calls give up after 2 s here (time enough for a poll on a busy machine); the
    // flash must not.
    auto client = Client({.callTimeout = 2s});
    auto daemon = ActivateDaemon(*client);
    FakeDaemon& fake = *runtime.OnlyDaemon();

    std::u16string configuration = u"{\"keyboard_name\":\"x\"}";
    configuration.push_back(u'\0');
    auto flash =
        std::async(std::launch::async, [&] { return daemon->UpdateDevice(u"kb1", configuration); });
    ASSERT_TRUE(fake.flashGate.WaitForWaiter());
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(daemon->FlashingState(), FlashingState{5});
    }
    // Exactly five polls: none came from the activation or the flash call itself.
    EXPECT_EQ(fake.polls.load(), 5);
    std::this_thread::sleep_for(2100ms);  // past the call timeout
    EXPECT_EQ(flash.wait_for(0ms), std::future_status::timeout);
    fake.flashGate.Open();
    EXPECT_TRUE(flash.get());
    // The trailing U+0000 of the configuration arrives as a unit of the argument.
    EXPECT_EQ(fake.updateArgs, "kb1 {\"keyboard_name\":\"x\"}<0000>");
    EXPECT_EQ(daemon->FlashingState(), FlashingState{0});
}

// A thrown result code other than the mapped ones comes back as the same code with the same
// message.
TEST_F(DaemonBus, OtherResultCodesComeBackAsThemselves) {
    StartServer();
    auto daemon = ActivateDaemon(*Client());
    std::string message;
    EXPECT_EQ(CodeOf([&] { daemon->RecoverDevice(u"fail"); }, &message),
              static_cast<std::int32_t>(0x8007001F));
    EXPECT_EQ(message, "device not functioning");
    EXPECT_TRUE(daemon->RecoverDevice(u"lumen"));
}

TEST_F(DaemonBus, CallersOfAnotherUserAreRefused) {
    // The server's uid is set one above the caller's effective uid, so this caller fails the
    // same-user check both through the proxy and over a raw call, and no Daemon is made.
    StartServer({.daemonUid = ::geteuid() + 1});
    auto client = Client();
    std::string message;
    EXPECT_EQ(CodeOf([&] { client->GetActivationFactory(kDaemonClassId); }, &message),
              E_ACCESSDENIED_);
    EXPECT_EQ(message, "The daemon serves only its own user");
    auto raw = sdbus::createSessionBusConnectionWithAddress(bus.Address());
    auto activation = sdbus::createProxy(*raw, kBusName, kActivationPath);
    EXPECT_THROW(activation->callMethod("ActivateInstance")
                     .onInterface(kActivationInterface)
                     .withArguments(ToUnits(kDaemonClassId)),
                 sdbus::Error);
    EXPECT_TRUE(runtime.Daemons().empty());
}

// Once the server stops taking calls, its connection still receives them until it closes:
// each is refused, and none reaches a Daemon or a keyboard.
TEST_F(DaemonBus, CallsAfterTheServerStoppedTakingThemAreRefusedAsShuttingDown) {
    StartServer();
    auto client = Client();
    auto daemon = ActivateDaemon(*client);
    auto keyboard = daemon->Keyboards().at(0);
    FakeDaemon& fake = *runtime.OnlyDaemon();
    // The three calls cover a poll, a long call and a live keyboard method. Each gets the shutdown
    // refusal, and the counters afterwards show that none reached a fake.
    server->StopTakingCalls();
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"poll", [&] { daemon->FlashingState(); }},
        {"long call", [&] { daemon->UpdateDevice(u"kb1", u"{}"); }},
        {"live keyboard method", [&] { keyboard->SetLed(1, 2, 3, 4, 5, 6, 300); }},
    };
    for (const auto& [name, call] : calls) {
        std::string message;
        EXPECT_EQ(CodeOf(call, &message), RPC_S_SERVER_UNAVAILABLE_) << name;
        EXPECT_EQ(message, "The daemon is shutting down") << name;
    }
    EXPECT_EQ(fake.polls.load(), 0);
    EXPECT_EQ(fake.updateArgs, "");
    EXPECT_TRUE(control->Calls().empty());
}

// The second Exited handler is removed before Quit. The count therefore stays at 1 and does not
// reach 101, and joining the loop shows that Quit's onExit ended it.
TEST_F(DaemonBus, QuitAnswersRaisesExitedAndEndsTheLoop) {
    StartServer();
    auto client = Client();
    auto factory = client->GetActivationFactory(kDaemonClassId);
    auto daemon = factory->ActivateInstance();
    std::atomic<int> exited{0};
    factory->Exited([&] { ++exited; });
    const auto removed = factory->Exited([&] { exited += 100; });
    factory->Exited(removed);

    factory->Quit();
    ASSERT_TRUE(WaitUntil([&] { return exited.load() > 0; }));
    loop.join();  // the loop has ended
    EXPECT_EQ(exited.load(), 1);
    server->Shutdown();
    EXPECT_TRUE(runtime.Daemons().empty());
    // After Shutdown, no Daemon and no Exited handler remain in the runtime.
    EXPECT_EQ(runtime.ExitedHandlers(), 0u);
}

// Shutdown runs after the loop has ended while a flash is held. It cancels the flash exactly once,
// which opens the gate, and the caller receives false instead of hanging.
TEST_F(DaemonBus, ShutdownCancelsARunningFlashAndAnswersItsCaller) {
    StartServer();
    auto daemon = ActivateDaemon(*Client());
    FakeDaemon& fake = *runtime.OnlyDaemon();
    auto flash =
        std::async(std::launch::async, [&] { return daemon->UpdateDevice(u"kb1", u"{}"); });
    ASSERT_TRUE(fake.flashGate.WaitForWaiter());

    connection->leaveEventLoop();
    loop.join();
    server->Shutdown();
    EXPECT_EQ(runtime.cancels.load(), 1);
    EXPECT_FALSE(flash.get());  // answered: cancelled
    EXPECT_TRUE(runtime.Daemons().empty());
}

// A client's runtime lives across daemon processes: each process that takes the bus name
// over is announced with a factory that reaches that process alone.
TEST_F(DaemonBus, EachNewOwnerOfTheNameIsAnnouncedWithAFactoryBoundToIt) {
    // Takes the server off the bus in the order TearDown uses, then drops the server and its
    // connection, so the next StartServer becomes a new owner of the name.
    const auto stopServer = [&] {
        connection->leaveEventLoop();
        loop.join();
        server->Shutdown();
        server.reset();
        connection.reset();
    };
    StartServer();
    auto client = Client();
    auto first = ActivateDaemon(*client);
    std::mutex mutex;
    std::vector<std::shared_ptr<IDaemonFactory>> started;
    int seen = 0;  // by a second subscriber, which stays
    const auto token = client->DaemonStarted([&](std::shared_ptr<IDaemonFactory> factory) {
        std::lock_guard lock(mutex);
        started.push_back(std::move(factory));
    });
    client->DaemonStarted([&](std::shared_ptr<IDaemonFactory>) {
        std::lock_guard lock(mutex);
        ++seen;
    });
    // Waits on the second subscriber's count, which keeps rising even after the first handler is
    // removed.
    const auto announced = [&](int count) {
        return WaitUntil([&] {
            std::lock_guard lock(mutex);
            return seen == count;
        });
    };

    stopServer();
    // A proxy from the stopped process fails as unavailable; it is not carried over to the next
    // process.
    EXPECT_EQ(CodeOf([&] { first->FlashingState(); }), RPC_S_SERVER_UNAVAILABLE_);
    StartServer();
    ASSERT_TRUE(announced(1));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]->ActivateInstance()->FlashingState(), FlashingState{0});

    // The next process: the earlier factory does not reach it.
    stopServer();
    StartServer();
    ASSERT_TRUE(announced(2));
    ASSERT_EQ(started.size(), 2u);
    // The factory announced for the second process is bound to it, so it fails once the third
    // process owns the name.
    EXPECT_EQ(CodeOf([&] { started[0]->ActivateInstance(); }), RPC_S_SERVER_UNAVAILABLE_);
    EXPECT_EQ(started[1]->ActivateInstance()->FlashingState(), FlashingState{0});

    // A removed handler hears of no further process.
    client->DaemonStarted(token);
    stopServer();
    StartServer();
    ASSERT_TRUE(announced(3));
    // The third start still reached the staying subscriber, whose count is now 3, but not the
    // removed one, so started still holds 2.
    EXPECT_EQ(started.size(), 2u);
}

// Another client of the same user may neither release a client's Daemon nor hear its
// events, and one client cannot pile Daemons up.
void ReleaseOver(sdbus::IConnection& connection, const sdbus::ObjectPath& path) {
    // Calls Release from the given connection. A refusal throws sdbus::Error.
    sdbus::createProxy(connection, kBusName, path)
        ->callMethod("Release")
        .onInterface(kDaemonInterface);
}

// A second connection of the same user is refused with the access-denied error, and the object
// stays. Only its owner's release retires it.
TEST_F(DaemonBusConcurrency, OnlyItsOwnClientReleasesADaemon) {
    StartServer();
    auto owner = sdbus::createSessionBusConnectionWithAddress(bus.Address());
    auto stranger = sdbus::createSessionBusConnectionWithAddress(bus.Address());
    const auto path = ActivateOver(*owner);
    try {
        ReleaseOver(*stranger, path);
        ADD_FAILURE() << "a stranger released the Daemon";
    } catch (const sdbus::Error& e) {
        EXPECT_EQ(e.getName(), kAccessDeniedError);
    }
    EXPECT_EQ(server->DaemonCount(), 1u);
    ReleaseOver(*owner, path);
    ASSERT_TRUE(WaitUntil([&] { return runtime.Daemons().empty(); }));
}

// With a bound of 2 per client, the greedy client's third activation is refused. Then another
// client adds a third object, the greedy client's release brings the count back to 2, and a new
// activation by the greedy client brings it to 3 again.
TEST_F(DaemonBusConcurrency, AClientsDaemonsAreBoundedAndReleasingMakesRoom) {
    StartServer({.maxDaemonsPerClient = 2});
    auto greedy = sdbus::createSessionBusConnectionWithAddress(bus.Address());
    const auto first = ActivateOver(*greedy);
    ActivateOver(*greedy);
    try {
        ActivateOver(*greedy);
        ADD_FAILURE() << "a third Daemon was activated";
    } catch (const sdbus::Error& e) {
        EXPECT_EQ(e.getName(), "MossfeatherDaemon.Error.Failed");
        EXPECT_NE(e.getMessage().find("too many Daemon objects"), std::string::npos)
            << e.getMessage();
    }
    EXPECT_EQ(server->DaemonCount(), 2u);
    // Another client is not held back, and a release makes room again.
    auto other = sdbus::createSessionBusConnectionWithAddress(bus.Address());
    ActivateOver(*other);
    ReleaseOver(*greedy, first);
    ASSERT_TRUE(WaitUntil([&] { return server->DaemonCount() == 2u; }));
    ActivateOver(*greedy);
    EXPECT_EQ(server->DaemonCount(), 3u);
}

TEST_F(DaemonBusConcurrency, ADaemonsSignalsGoToItsOwnClientOnly) {
    StartServer();
    auto owner = sdbus::createSessionBusConnectionWithAddress(bus.Address());
    auto listener = sdbus::createSessionBusConnectionWithAddress(bus.Address());
    const auto ownerPath = ActivateOver(*owner);
    const auto listenerPath = ActivateOver(*listener);
    ASSERT_EQ(runtime.Daemons().size(), 2u);

    std::mutex mutex;
    std::vector<std::string> seen;
    auto recorder = [&](const std::string& who) {
        return [&, who](sdbus::Message& message) {
            std::lock_guard lock(mutex);
            seen.push_back(who + " " + message.getPath());
        };
    };
    auto lines = [&] {
        std::lock_guard lock(mutex);
        return seen;
    };
    const auto rule = [](const std::string& path) {
        return "type='signal',interface='" + std::string(kDaemonInterface) + "',path='" + path +
               "'";
    };
    // Matches are registered per path. The listener subscribes to the owner's path as well as its
    // own, to check that a signal meant for the owner does not reach it.
    auto ownerMatch = owner->addMatch(rule(ownerPath), recorder("owner"));
    // The other client listens on both objects.
    auto spyMatch = listener->addMatch(rule(ownerPath), recorder("listener"));
    auto ownMatch = listener->addMatch(rule(listenerPath), recorder("listener"));
    owner->enterEventLoopAsync();
    listener->enterEventLoopAsync();

    // Index 0 is the owner's Daemon, activated first; index 1 is the listener's.
    runtime.Daemons()[0]->Raise(runtime.Daemons()[0]->isFlashingChanged, true);
    // Sent after the first from the same daemon: once it has arrived, so would the first.
    runtime.Daemons()[1]->Raise(runtime.Daemons()[1]->isFlashingChanged, true);
    const auto has = [&](const std::string& line) {
        const auto now = lines();
        return std::find(now.begin(), now.end(), line) != now.end();
    };
    const bool both = WaitUntil([&] {
        return has("owner " + std::string(ownerPath)) &&
               has("listener " + std::string(listenerPath));
    });
    // Both loops are left before the assertion, so their threads stop even when the wait failed.
    owner->leaveEventLoop();
    listener->leaveEventLoop();
    ASSERT_TRUE(both);
    auto got = lines();
    // Sorted because the two clients receive in no fixed order. Exactly two lines means the
    // listener never received the owner's signal.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"listener " + std::string(listenerPath),
                                             "owner " + std::string(ownerPath)}));
}

// Covers three failures to reach the daemon: no service file for the name, a service file whose
// executable does not exist, and an unreachable session bus address. Each one surfaces as
// unavailable.
TEST(DaemonBusClient, ADaemonThatCannotBeStartedIsServerUnavailable) {
    PrivateBus bus;  // no .service file for the daemon
    std::string message;
    auto client = ConnectBus(bus.Address());
    EXPECT_EQ(CodeOf([&] { client->GetActivationFactory(kDaemonClassId); }, &message),
              RPC_S_SERVER_UNAVAILABLE_);
    EXPECT_NE(message.find("MossfeatherDaemon.Daemon"), std::string::npos) << message;

    PrivateBus::WriteServiceFile(bus.ServiceFolder(), kBusName, {"/nonexistent/MossfeatherDaemon"});
    EXPECT_EQ(CodeOf([&] { client->GetActivationFactory(kDaemonClassId); }, &message),
              RPC_S_SERVER_UNAVAILABLE_);

    SessionBusScope noBus("unix:path=/nonexistent/bus");
    EXPECT_EQ(CodeOf([] { ConnectSessionBus(); }, &message), RPC_S_SERVER_UNAVAILABLE_);
    EXPECT_NE(message.find("session bus"), std::string::npos) << message;
}
