// The daemon program on a private session bus: started by D-Bus activation from the build
// tree's .service file (or by hand), with the emulator program's keyboard in a device
// directory and the compile service stand-in on loopback, driven through the clients'
// proxy.
#include <gtest/gtest.h>

#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/DaemonBusProxy.h"
#include "api/DbusWire.h"
#include "tests/support/BusDriver.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/KeyboardDesk.h"
#include "tests/support/PipedChild.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/WaitUntil.h"

using namespace std::chrono_literals;
using namespace MossfeatherDaemon;
using mossfeather::testing::PipedChild;
using mossfeather::testing::PrivateBus;
using mossfeather::testing::SessionBusScope;
using mossfeather::testing::TempDir;
using mossfeather::testing::WaitUntil;

namespace {

// Safety net for waits on the other processes; they answer at once.
constexpr auto kPatience = 20000ms;

// The daemon checks for updates as it starts: a refused loopback port answers at once.
constexpr const char* kNoUpdateSite = "http://127.0.0.1:1/appVersion.json";

// The calling test program run again as a client of the bus in MOSSFEATHER_TEST_BUS: it
// activates a daemon, prints its path and leaves without releasing it once its input ends.
constexpr const char* kClientFilter = "--gtest_filter=DaemonProcess.ClientThatLeavesAbruptly";

class Lines {
public:
    void Add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> Get() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool Has(const std::string& line) {
        const auto lines = Get();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

std::string Narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

// The bus driver, also asked about the daemon's objects.
class BusDriver : public mossfeather::testing::BusDriver {
public:
    using mossfeather::testing::BusDriver::BusDriver;

    // Whether an object of the daemon's at path is still registered. A released object is
    // first retired (calls to it fail as disconnected) and then removed from the bus.
    bool DaemonObjectAnswers(const std::string& path) {
        auto daemon = sdbus::createProxy(Connection(), dbus::kBusName, path);
        try {
            daemon->callMethod("FlashingState").onInterface(dbus::kDaemonInterface);
            return true;
        } catch (const sdbus::Error& e) {
            if (e.getName() == dbus::ErrorNameOf(MossfeatherDaemon::RPC_E_DISCONNECTED_)) {
                return true;
            }
            EXPECT_EQ(e.getName(), "org.freedesktop.DBus.Error.UnknownObject") << e.getMessage();
            return false;
        }
    }
};

}  // namespace

// Run only as the client program of the test below.
TEST(DaemonProcess, ClientThatLeavesAbruptly) {
    const char* address = std::getenv("MOSSFEATHER_TEST_BUS");
    if (!address) {
        GTEST_SKIP() << "run as a client by DaemonProcess.ActivatedFromTheBuildTree...";
    }
    auto connection = sdbus::createSessionBusConnectionWithAddress(address);
    auto activation = sdbus::createProxy(*connection, dbus::kBusName, dbus::kActivationPath);
    sdbus::ObjectPath path;
    activation->callMethod("ActivateInstance")
        .onInterface(dbus::kActivationInterface)
        .withArguments(dbus::ToUnits(kDaemonClassId))
        .storeResultsTo(path);
    std::cout << "path " << path << std::endl;
    std::string line;
    std::getline(std::cin, line);
    std::_Exit(3);  // no release, no clean-up: as a crash looks to the bus
}

TEST(DaemonProcess, ActivatedFromTheBuildTreeServesKeyboardsEventsFlashesAndQuits) {
    mossfeather::testing::KeyboardDesk desk(KBEMU_PATH, MOSSFEATHER_BUILD_SERVICE_DIR,
                                            {{"MOSSFEATHER_UPDATE_URL", kNoUpdateSite}});
    ASSERT_TRUE(desk.Start(kPatience));
    PipedChild& kbemu = desk.Kbemu();
    PrivateBus& bus = desk.Bus();
    BusDriver driver(bus.Address());
    ASSERT_FALSE(driver.HasOwner(dbus::kBusName));

    // The first call starts the daemon.
    auto client = dbus::ConnectBus(bus.Address());
    auto factory = client->GetActivationFactory(kDaemonClassId);
    ASSERT_TRUE(driver.HasOwner(dbus::kBusName));
    auto daemon = factory->ActivateInstance();

    Lines events;
    daemon->KeyboardConnected([&](IDaemon&, const std::shared_ptr<IKeyboard>& keyboard) {
        events.Add("connected " + Narrow(keyboard->Name()));
    });
    daemon->KeyboardDisconnected([&](IDaemon&, const std::shared_ptr<IKeyboard>& keyboard) {
        events.Add("disconnected " + Narrow(keyboard->Name()));
    });
    Lines states;
    daemon->FlashingStateChanged([&](IDaemon&, const FlashingState& state) {
        states.Add(std::to_string(static_cast<int>(state)));
    });

    // The keyboard, as a snapshot.
    ASSERT_TRUE(WaitUntil([&] { return daemon->Keyboards().size() == 1; }, kPatience));
    auto keyboard = daemon->Keyboards()[0];
    EXPECT_EQ(keyboard->Id(), u"kb1");
    EXPECT_EQ(keyboard->Name(), u"Process Keyboard");
    ASSERT_EQ(keyboard->Layers().size(), 2u);
    EXPECT_EQ(keyboard->Layers()[0]->Type(), 0);
    EXPECT_EQ(keyboard->Layers()[1]->Type(), 2);
    ASSERT_EQ(keyboard->AppPaths().size(), 8u);
    for (const auto& path : keyboard->AppPaths()) {
        EXPECT_EQ(path.size(), 128u);
    }
    std::u16string zoom(128, u'\0');
    zoom.replace(0, 13, u"/usr/bin/zoom");
    EXPECT_EQ(keyboard->AppPaths()[0], zoom);

    // A live method reaches the keyboard as its frame: steady red at cell (4, 2), which is
    // matrix position (2, 1).
    keyboard->SetLed(4, 2, 255, 0, 0, 1, 0);
    EXPECT_TRUE(kbemu.ReadUntil("recv SetLed 04 06 00 01 02 01 FF 00 00", kPatience));
    EXPECT_EQ(keyboard->FirmwareVersion(), daemon->Keyboards()[0]->FirmwareVersion());

    // Unplug and plug: both as signals. (The first connection may have been announced
    // before the subscription took effect, or after.)
    ASSERT_TRUE(kbemu.WriteLine("unplug"));
    ASSERT_TRUE(WaitUntil([&] { return events.Has("disconnected Process Keyboard"); }, kPatience));
    ASSERT_TRUE(kbemu.WriteLine("plug"));
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto lines = events.Get();
            const auto gone =
                std::find(lines.begin(), lines.end(), "disconnected Process Keyboard");
            return std::find(gone, lines.end(), "connected Process Keyboard") != lines.end();
        },
        kPatience));
    auto lines = events.Get();
    if (lines.size() == 3) {
        EXPECT_EQ(lines[0], "connected Process Keyboard");
        lines.erase(lines.begin());
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"disconnected Process Keyboard",
                                               "connected Process Keyboard"}));
    ASSERT_EQ(daemon->Keyboards().size(), 1u);

    // A flash held at its download: the state polls keep answering meanwhile.
    auto flash = std::async(std::launch::async, [&] {
        return daemon->UpdateDevice(u"kb1", u"{\"keyboard_name\":\"Never\"}");
    });
    ASSERT_TRUE(desk.DownloadAsked(kPatience));
    for (int i = 0; i < 5; ++i) {
        EXPECT_NE(daemon->FlashingState(), FlashingState{0});
    }
    EXPECT_EQ(flash.wait_for(0ms), std::future_status::timeout);
    desk.AnswerDownload();
    EXPECT_FALSE(flash.get());  // the error page is no image
    ASSERT_TRUE(WaitUntil([&] { return states.Get().size() >= 4; }, kPatience));
    EXPECT_EQ(states.Get(), (std::vector<std::string>{"1", "2", "3", "0"}));

    // A client that dies leaves no Daemon behind.
    {
        SessionBusScope scope(bus.Address());
        ::setenv("MOSSFEATHER_TEST_BUS", bus.Address().c_str(), 1);
        PipedChild other({"/proc/self/exe", kClientFilter});
        ::unsetenv("MOSSFEATHER_TEST_BUS");
        std::string path;
        while (auto line = other.ReadLine(kPatience)) {
            if (line->rfind("path ", 0) == 0) {
                path = line->substr(5);
                break;
            }
        }
        ASSERT_FALSE(path.empty());
        EXPECT_TRUE(driver.DaemonObjectAnswers(path));
        EXPECT_EQ(other.Wait(kPatience), 3);  // its input closed: it left
        EXPECT_TRUE(WaitUntil([&] { return !driver.DaemonObjectAnswers(path); }, kPatience));
    }

    // Quit: Exited, then the process ends.
    const pid_t pid = driver.PidOf(dbus::kBusName);
    std::promise<void> exited;
    factory->Exited([&] { exited.set_value(); });
    factory->Quit();
    EXPECT_EQ(exited.get_future().wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(WaitUntil([&] { return !driver.HasOwner(dbus::kBusName); }, kPatience));
    EXPECT_TRUE(WaitUntil([&] { return ::kill(pid, 0) != 0; }, kPatience));

    // Calls on the old objects now fail as calls to a server that is gone.
    try {
        daemon->FlashingState();
        ADD_FAILURE() << "the daemon answered after quitting";
    } catch (const hresult_error& e) {
        EXPECT_EQ(e.code(), RPC_S_SERVER_UNAVAILABLE_) << e.message();
    }
    ASSERT_TRUE(kbemu.WriteLine("quit"));
    EXPECT_EQ(kbemu.Wait(kPatience), 0);
}

TEST(DaemonProcess, StartedByHandItEndsWithExitCodeZeroOnQuitOrSigtermAndASecondOneLeaves) {
    TempDir devices;
    TempDir files;
    PrivateBus bus;
    SessionBusScope scope(bus.Address());
    ::setenv("MOSSFEATHER_DEVICE_DIR", devices.Path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (files.Path() + "/data").c_str(), 1);
    ::setenv("MOSSFEATHER_UPDATE_URL", kNoUpdateSite, 1);
    PipedChild first({MOSSFEATHER_DAEMON_PATH});
    BusDriver driver(bus.Address());
    ASSERT_TRUE(WaitUntil([&] { return driver.HasOwner(dbus::kBusName); }, kPatience));

    // The name is taken: a second daemon says so and ends.
    PipedChild second({MOSSFEATHER_DAEMON_PATH});
    EXPECT_EQ(second.Wait(kPatience), 1);

    auto client = dbus::ConnectBus(bus.Address());
    auto daemon = ActivateDaemon(*client);
    EXPECT_TRUE(daemon->Keyboards().empty());
    client->GetActivationFactory(kDaemonClassId)->Quit();
    EXPECT_EQ(first.Wait(kPatience), 0);

    // SIGTERM ends it the same orderly way.
    PipedChild third({MOSSFEATHER_DAEMON_PATH});
    ASSERT_TRUE(WaitUntil([&] { return driver.HasOwner(dbus::kBusName); }, kPatience));
    auto held = ActivateDaemon(*client);
    ::kill(third.Pid(), SIGTERM);
    EXPECT_EQ(third.Wait(kPatience), 0);
    EXPECT_FALSE(driver.HasOwner(dbus::kBusName));
    ::unsetenv("MOSSFEATHER_DEVICE_DIR");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("MOSSFEATHER_UPDATE_URL");
}

// Many connections of one user asking for all the Daemon objects each may hold: the daemon
// makes no more than its bound for all clients together, refuses the rest with a message
// that names that bound, and makes room again when a client leaves.
TEST(DaemonProcess, TheDaemonObjectsOfAllClientsTogetherAreBounded) {
    constexpr std::size_t kAllClients = 1024;  // the daemon's bound
    constexpr std::size_t kEach = 16;          // what one connection may hold
    constexpr std::size_t kConnections = kAllClients / kEach + 6;
    TempDir devices;
    TempDir files;
    PrivateBus bus;
    SessionBusScope scope(bus.Address());
    ::setenv("MOSSFEATHER_DEVICE_DIR", devices.Path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (files.Path() + "/data").c_str(), 1);
    ::setenv("MOSSFEATHER_UPDATE_URL", kNoUpdateSite, 1);
    PipedChild daemon({MOSSFEATHER_DAEMON_PATH});
    BusDriver driver(bus.Address());
    ASSERT_TRUE(WaitUntil([&] { return driver.HasOwner(dbus::kBusName); }, kPatience));

    const auto activate = [](sdbus::IConnection& connection, std::string* refusal) {
        auto activation = sdbus::createProxy(connection, dbus::kBusName, dbus::kActivationPath);
        try {
            activation->callMethod("ActivateInstance")
                .onInterface(dbus::kActivationInterface)
                .withArguments(dbus::ToUnits(kDaemonClassId));
            return true;
        } catch (const sdbus::Error& e) {
            *refusal = e.getName() + ": " + e.getMessage();
            return false;
        }
    };
    std::vector<std::unique_ptr<sdbus::IConnection>> clients;
    std::size_t made = 0;
    std::vector<std::string> refusals;
    for (std::size_t i = 0; i < kConnections; ++i) {
        clients.push_back(sdbus::createSessionBusConnectionWithAddress(bus.Address()));
        for (std::size_t k = 0; k < kEach; ++k) {
            std::string refusal;
            if (activate(*clients.back(), &refusal)) {
                ++made;
            } else {
                refusals.push_back(refusal);
            }
        }
    }
    EXPECT_EQ(made, kAllClients);
    ASSERT_EQ(refusals.size(), kConnections * kEach - kAllClients);
    for (const auto& refusal : refusals) {
        EXPECT_EQ(refusal,
                  "MossfeatherDaemon.Error.Failed: The daemon holds too many Daemon objects (at "
                  "most 1024 for all clients); release one first");
    }
    // A client that leaves makes room for another.
    clients.front().reset();
    auto late = sdbus::createSessionBusConnectionWithAddress(bus.Address());
    std::string refusal;
    EXPECT_TRUE(WaitUntil([&] { return activate(*late, &refusal); }, kPatience)) << refusal;

    auto client = dbus::ConnectBus(bus.Address());
    client->GetActivationFactory(kDaemonClassId)->Quit();
    EXPECT_EQ(daemon.Wait(kPatience), 0);
    ::unsetenv("MOSSFEATHER_DEVICE_DIR");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("MOSSFEATHER_UPDATE_URL");
}
