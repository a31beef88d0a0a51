// The daemon's adaptor and the clients' proxy, face to face on a private bus, with the
// in-process side played by fakes: what a client sees must be what the daemon's objects
// hold and do.
#include <gtest/gtest.h>

#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/DaemonBusProxy.h"
#include "api/DaemonBusServer.h"
#include "api/DbusWire.h"
#include "api/Snapshot.h"
#include "api/Utf.h"
#include "tests/support/BusDriver.h"
#include "tests/support/Gate.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/WaitUntil.h"

using namespace std::chrono_literals;
using namespace MossfeatherDaemon;
using namespace MossfeatherDaemon::dbus;
using mossfeather::testing::BusDriver;
using mossfeather::testing::PrivateBus;
using mossfeather::testing::SessionBusScope;
using mossfeather::testing::WaitUntil;

namespace {

using mossfeather::testing::Gate;

std::string Units16(const std::u16string& text) {
    std::ostringstream out;
    for (char16_t unit : text) {
        if (unit >= 0x20 && unit < 0x7F) {
            out << static_cast<char>(unit);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "<%04X>", static_cast<unsigned>(unit));
            out << hex;
        }
    }
    return out.str();
}

std::string Describe(const Color& c) {
    return std::to_string(c.A) + "," + std::to_string(c.R) + "," + std::to_string(c.G) + "," +
           std::to_string(c.B);
}

// Every field of a snapshot, so two snapshots compare as text.
std::string Describe(IKeyboard& keyboard) {
    std::ostringstream out;
    out << "id=" << Units16(keyboard.Id()) << " name=" << Units16(keyboard.Name())
        << " model=" << keyboard.Model() << " fw=" << keyboard.FirmwareVersion() << "\n";
    for (const auto& layer : keyboard.Layers()) {
        out << "layer " << layer->Type() << "\n";
        for (const auto& row : layer->Keys()) {
            out << " row";
            for (const auto& key : row) {
                if (!key) {
                    out << " [null]";
                    continue;
                }
                out << " [" << key->Size().Width << "x" << key->Size().Height
                    << " o=" << key->Orientation() << " in=" << Describe(key->InactiveColor())
                    << " act=" << Describe(key->ActiveColor());
                if (const auto icon = key->Icon()) {
                    out << " icon=" << icon->Type() << ":" << icon->Id();
                }
                if (const auto action = key->Action()) {
                    out << " action=" << action->Type() << ":";
                    for (auto code : action->Macros()) {
                        out << code << ";";
                    }
                }
                out << "]";
            }
            out << "\n";
        }
    }
    for (const auto& path : keyboard.AppPaths()) {
        out << "path(" << path.size() << ")=" << Units16(path) << "\n";
    }
    return out.str();
}

// Records the live keyboard methods; animation types outside 0..6 are refused.
class RecordingControl final : public KeyboardControl {
public:
    void SendDebugCommand(const std::string& deviceId) override {
        Record("SendDebugCommand " + deviceId);
    }
    void SetLedActiveColor(const std::string& deviceId, std::int32_t layerType, std::int32_t x,
                           std::int32_t y, std::int32_t r, std::int32_t g,
                           std::int32_t b) override {
        Record("SetLedActiveColor " + deviceId + Args({layerType, x, y, r, g, b}));
    }
    void SetLed(const std::string& deviceId, std::int32_t x, std::int32_t y, std::int32_t r,
                std::int32_t g, std::int32_t b, std::int32_t type, std::int32_t data) override {
        if (type < 0 || type > 6) {
            throw hresult_error(E_INVALIDARG_, "animation type");
        }
        Record("SetLed " + deviceId + Args({x, y, r, g, b, type, data}));
    }
    void SimulateKeyPress(const std::string& deviceId, std::int32_t layer, std::int32_t x,
                          std::int32_t y, const std::u16string& path) override {
        Record("SimulateKeyPress " + deviceId + Args({layer, x, y}) + " " + Units16(path));
    }
    void ResetToBootloader(const std::string& deviceId) override {
        Record("ResetToBootloader " + deviceId);
    }

    std::vector<std::string> Calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    static std::string Args(std::initializer_list<std::int32_t> values) {
        std::string text;
        for (auto v : values) {
            text += " " + std::to_string(v);
        }
        return text;
    }
    void Record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// A keyboard whose texts D-Bus strings could not carry: U+0000 padding, a lone surrogate,
// a device id that is not UTF-8.
std::shared_ptr<Keyboard> OddKeyboard(std::shared_ptr<KeyboardControl> control) {
    KeyboardFields f;
    f.deviceId = std::string("kb\xFF\x00x", 5);
    f.id = u"kb\xFFFD";
    f.id.push_back(u'\0');
    f.id += u"x";
    f.name = u"Grove \xD800 pad";
    f.name.push_back(u'\0');
    f.model = 1;
    f.firmwareVersion = 7;
    KeyFields a;
    a.size = {2, 1.5f};
    a.icon = std::make_shared<MossfeatherIcon>(0, static_cast<std::uint64_t>(-3));
    a.orientation = 3;
    a.action = std::make_shared<KeyAction>(0, std::vector<std::uint32_t>{224, 4});
    a.inactiveColor = {255, 255, 0, 0};
    KeyFields b;
    b.size = {1, 1};
    b.action = std::make_shared<KeyAction>(41, std::vector<std::uint32_t>{});
    b.activeColor = {255, 1, 2, 3};
    KeyFields c;  // no icon, no action
    c.icon = std::make_shared<MossfeatherIcon>(1, 0xFFFFFFFFFFFFFFFFull);
    f.layers.push_back(std::make_shared<Layer>(
        2, std::vector<KeyRow>{{std::make_shared<Key>(a), nullptr, std::make_shared<Key>(b)},
                               {nullptr, nullptr},
                               {}}));
    f.layers.push_back(std::make_shared<Layer>(9, std::vector<KeyRow>{{std::make_shared<Key>(c)}}));
    for (int i = 0; i < 8; ++i) {
        std::u16string path(128, u'\0');
        if (i == 0) {
            path.replace(0, 6, u"C:\\app");
        }
        f.appPaths.push_back(path);
    }
    return std::make_shared<Keyboard>(std::move(f), std::move(control));
}

class FakeRuntime;

// The in-process daemon as the adaptor sees it.
class FakeDaemon final : public IDaemon {
public:
    FakeDaemon(FakeRuntime& runtime, std::shared_ptr<KeyboardControl> control);
    ~FakeDaemon() override;

    std::vector<std::shared_ptr<IKeyboard>> Keyboards() override {
        std::lock_guard lock(mutex_);
        return keyboards;
    }
    bool IsFlashing() override { return isFlashing.load(); }
    MossfeatherDaemon::ResetFirmwareState ResetFirmwareState() override {
        return MossfeatherDaemon::ResetFirmwareState{2};
    }
    MossfeatherDaemon::RecoverDeviceState RecoverDeviceState() override {
        return MossfeatherDaemon::RecoverDeviceState{3};
    }
    MossfeatherDaemon::FlashingState FlashingState() override {
        ++polls;
        return MossfeatherDaemon::FlashingState{flashingState.load()};
    }

#define FAKE_EVENT(Name, Args, list)                      \
    EventToken Name(TypedEventHandler<Args> h) override { \
        return Add(list, h);                              \
    }                                                     \
    void Name(EventToken token) override {                \
        Remove(list, token);                              \
    }
    FAKE_EVENT(KeyboardConnected, std::shared_ptr<IKeyboard>, connected)
    FAKE_EVENT(KeyboardDisconnected, std::shared_ptr<IKeyboard>, disconnected)
    FAKE_EVENT(KeyboardVersionNewer, std::u16string, versionNewer)
    FAKE_EVENT(IsFlashingChanged, bool, isFlashingChanged)
    FAKE_EVENT(ResetFirmwareStateChanged, MossfeatherDaemon::ResetFirmwareState, resetChanged)
    FAKE_EVENT(RecoverDeviceStateChanged, MossfeatherDaemon::RecoverDeviceState, recoverChanged)
    FAKE_EVENT(FlashingStateChanged, MossfeatherDaemon::FlashingState, flashingChanged)
    FAKE_EVENT(ReservedChanged, bool, reserved)
#undef FAKE_EVENT

    bool BuildLumen() override {
        return true;
    }
    bool UpdateDevice(const std::u16string& keyboardId,
                      const std::u16string& configuration) override {
        {
            std::lock_guard lock(mutex_);
            updateArgs = Units16(keyboardId) + " " + Units16(configuration);
        }
        flashingState = 5;
        flashGate.Wait();
        flashingState = 0;
        return !cancelled.load();
    }
    bool ResetFirmware(const std::u16string&, const std::u16string&) override {
        return false;
    }
    bool RecoverDevice(const std::u16string& model) override {
        if (model == u"fail") {
            throw hresult_error(static_cast<std::int32_t>(0x8007001F), "device not functioning");
        }
        return true;
    }
    std::u16string SelectFile() override {
        return std::u16string(u"/tmp/a\0b", 8);
    }
    void SetCancelUpdate(bool cancel) override;
    // Raises an event as the core's notification would, on the calling thread.
    template <class Args>
    void Raise(std::vector<std::pair<EventToken, TypedEventHandler<Args>>>& list,
               const Args& args) {
        std::vector<std::pair<EventToken, TypedEventHandler<Args>>> copy;
        {
            std::lock_guard lock(mutex_);
            copy = list;
        }
        for (auto& [token, handler] : copy) {
            handler(*this, args);
        }
    }
    std::size_t Subscriptions() {
        std::lock_guard lock(mutex_);
        return connected.size() + disconnected.size() + versionNewer.size() +
               isFlashingChanged.size() + resetChanged.size() + recoverChanged.size() +
               flashingChanged.size() + reserved.size();
    }

    std::mutex mutex_;
    std::vector<std::shared_ptr<IKeyboard>> keyboards;
    std::atomic<bool> isFlashing{false};
    std::atomic<int> flashingState{0};
    std::atomic<int> polls{0};
    std::atomic<bool> cancelled{false};
    std::string updateArgs;
    Gate flashGate;
    std::vector<std::pair<EventToken, TypedEventHandler<std::shared_ptr<IKeyboard>>>> connected,
        disconnected;
    std::vector<std::pair<EventToken, TypedEventHandler<std::u16string>>> versionNewer;
    std::vector<std::pair<EventToken, TypedEventHandler<bool>>> isFlashingChanged, reserved;
    std::vector<std::pair<EventToken, TypedEventHandler<MossfeatherDaemon::ResetFirmwareState>>>
        resetChanged;
    std::vector<std::pair<EventToken, TypedEventHandler<MossfeatherDaemon::RecoverDeviceState>>>
        recoverChanged;
    std::vector<std::pair<EventToken, TypedEventHandler<MossfeatherDaemon::FlashingState>>>
        flashingChanged;

private:
    template <class List, class Handler>
    EventToken Add(List& list, Handler h) {
        std::lock_guard lock(mutex_);
        list.emplace_back(nextToken_, std::move(h));
        return nextToken_++;
    }
    template <class List>
    void Remove(List& list, EventToken token) {
        std::lock_guard lock(mutex_);
        std::erase_if(list, [&](const auto& e) { return e.first == token; });
    }

    FakeRuntime& runtime_;
    EventToken nextToken_ = 1;
};

// The activation server: the daemon's class only, exact id; statics shared by factories.
class FakeRuntime final : public IActivationRuntime {
public:
    explicit FakeRuntime(std::shared_ptr<KeyboardControl> control) : control_(std::move(control)) {}

    std::shared_ptr<IDaemonFactory> GetActivationFactory(const std::u16string& classId) override {
        if (classId != kDaemonClassId) {
            throw hresult_error(CLASS_E_CLASSNOTAVAILABLE_, Utf16ToUtf8(classId));
        }
        return std::make_shared<Factory>(*this);
    }

    std::vector<FakeDaemon*> Daemons() {
        std::lock_guard lock(mutex_);
        return daemons_;
    }
    FakeDaemon* OnlyDaemon() {
        const auto all = Daemons();
        return all.size() == 1 ? all[0] : nullptr;
    }
    std::size_t ExitedHandlers() {
        std::lock_guard lock(mutex_);
        return exited_.size();
    }

    std::function<void()> onExit;
    // When set, each activation waits here once its Daemon is made.
    std::atomic<Gate*> activationGate{nullptr};
    std::atomic<int> cancels{0};
    std::atomic<int> destroyedOnLoopThread{0};
    std::thread::id loopThread;

private:
    friend class FakeDaemon;

    class Factory final : public IDaemonFactory {
    public:
        explicit Factory(FakeRuntime& runtime) : runtime_(runtime) {}
        std::shared_ptr<IDaemon> ActivateInstance() override {
            auto daemon = std::make_shared<FakeDaemon>(runtime_, runtime_.control_);
            if (Gate* gate = runtime_.activationGate) {
                gate->Wait();
            }
            return daemon;
        }
        EventToken Exited(ExitedHandler handler) override {
            std::lock_guard lock(runtime_.mutex_);
            runtime_.exited_.emplace(runtime_.nextExited_, std::move(handler));
            return runtime_.nextExited_++;
        }
        void Exited(EventToken token) override {
            std::lock_guard lock(runtime_.mutex_);
            runtime_.exited_.erase(token);
        }
        void Quit() override {
            std::map<EventToken, ExitedHandler> copy;
            {
                std::lock_guard lock(runtime_.mutex_);
                copy = runtime_.exited_;
            }
            for (auto& [token, handler] : copy) {
                handler();
            }
            if (runtime_.onExit) {
                runtime_.onExit();
            }
        }

    private:
        FakeRuntime& runtime_;
    };

    std::shared_ptr<KeyboardControl> control_;
    std::mutex mutex_;
    std::vector<FakeDaemon*> daemons_;
    std::map<EventToken, ExitedHandler> exited_;
    EventToken nextExited_ = 1;
};

FakeDaemon::FakeDaemon(FakeRuntime& runtime, std::shared_ptr<KeyboardControl> control)
    : runtime_(runtime) {
    keyboards.push_back(OddKeyboard(std::move(control)));
    std::lock_guard lock(runtime_.mutex_);
    runtime_.daemons_.push_back(this);
}

void FakeDaemon::SetCancelUpdate(bool cancel) {
    cancelled = cancel;
    if (cancel) {
        ++runtime_.cancels;
        flashGate.Open();
    }
}

FakeDaemon::~FakeDaemon() {
    if (std::this_thread::get_id() == runtime_.loopThread) {
        ++runtime_.destroyedOnLoopThread;
    }
    std::lock_guard lock(runtime_.mutex_);
    std::erase(runtime_.daemons_, this);
}

// A daemon side (fakes behind the adaptor, its loop on a thread) on a private bus.
class DaemonBus : public ::testing::Test {
protected:
    void StartServer(DaemonBusServer::Options options = {}) {
        connection = sdbus::createSessionBusConnectionWithAddress(bus.Address());
        server.emplace(*connection, runtime, control, options);
        server->Start();
        runtime.onExit = [this] { connection->leaveEventLoop(); };
        loop = std::thread([this] { connection->enterEventLoop(); });
        runtime.loopThread = loop.get_id();
    }

    void TearDown() override {
        if (loop.joinable()) {
            connection->leaveEventLoop();
            loop.join();
        }
        if (server) {
            server->Shutdown();
        }
    }

    std::shared_ptr<IActivationRuntime> Client(ProxyOptions options = {}) {
        return ConnectBus(bus.Address(), options);
    }

    PrivateBus bus;
    std::shared_ptr<RecordingControl> control = std::make_shared<RecordingControl>();
    FakeRuntime runtime{control};
    std::unique_ptr<sdbus::IConnection> connection;
    std::optional<DaemonBusServer> server;
    std::thread loop;
};

// Activates a Daemon over a bare connection of the caller's, as a client the test can make
// leave the bus; the object's path.
sdbus::ObjectPath ActivateOver(sdbus::IConnection& connection) {
    auto activation = sdbus::createProxy(connection, kBusName, kActivationPath);
    sdbus::ObjectPath path;
    activation->callMethod("ActivateInstance")
        .onInterface(kActivationInterface)
        .withArguments(ToUnits(kDaemonClassId))
        .storeResultsTo(path);
    return path;
}

std::int32_t CodeOf(const std::function<void()>& call, std::string* message = nullptr) {
    try {
        call();
    } catch (const hresult_error& e) {
        if (message) {
            *message = e.message();
        }
        return e.code();
    }
    return 0;
}

}  // namespace

TEST(DaemonBusWire, ResultCodesTravelAsErrorNamesAndBack) {
    const std::pair<std::int32_t, const char*> table[] = {
        {CLASS_E_CLASSNOTAVAILABLE_, "MossfeatherDaemon.Error.ClassNotAvailable"},
        {E_INVALIDARG_, "MossfeatherDaemon.Error.InvalidArgument"},
        {E_FAIL_, "MossfeatherDaemon.Error.Failed"},
        {RPC_S_SERVER_UNAVAILABLE_, "MossfeatherDaemon.Error.ServerUnavailable"},
        {static_cast<std::int32_t>(0x8007001F), "MossfeatherDaemon.Error.HResult_8007001F"},
        {0x00000001, "MossfeatherDaemon.Error.HResult_00000001"},
    };
    for (const auto& [code, name] : table) {
        EXPECT_EQ(ErrorNameOf(code), name);
        EXPECT_EQ(CodeOfErrorName(name), code) << name;
        const auto back = FromBusError(sdbus::Error(name, "text"));
        EXPECT_EQ(back.code(), code);
        EXPECT_EQ(back.message(), "text");
    }
    for (const char* other :
         {"MossfeatherDaemon.Error.HResult_8007001", "MossfeatherDaemon.Error.HResult_8007001G",
          "MossfeatherDaemon.Error.Unknown", "org.example.Error.Failed"}) {
        EXPECT_EQ(CodeOfErrorName(other), std::nullopt) << other;
    }
    EXPECT_EQ(FromBusError(sdbus::Error("org.freedesktop.DBus.Error.ServiceUnknown", "x")).code(),
              RPC_S_SERVER_UNAVAILABLE_);
    EXPECT_EQ(
        FromBusError(sdbus::Error("org.freedesktop.DBus.Error.Spawn.ChildExited", "x")).code(),
        RPC_S_SERVER_UNAVAILABLE_);
    EXPECT_EQ(FromBusError(sdbus::Error("org.freedesktop.DBus.Error.UnknownObject", "x")).code(),
              RPC_E_DISCONNECTED_);
    EXPECT_EQ(FromBusError(sdbus::Error("org.freedesktop.DBus.Error.AccessDenied", "x")).code(),
              E_ACCESSDENIED_);
    EXPECT_EQ(FromBusError(sdbus::Error("org.example.Error.Odd", "x")).code(), E_FAIL_);
}

TEST(DaemonBusWire, OnlyCallersOfTheDaemonsOwnUserAreServed) {
    EXPECT_TRUE(IsCallerServed(1000u, 1000u));
    EXPECT_TRUE(IsCallerServed(0u, 0u));
    EXPECT_FALSE(IsCallerServed(0u, 1000u));  // not even root
    EXPECT_FALSE(IsCallerServed(1001u, 1000u));
    EXPECT_FALSE(IsCallerServed(std::nullopt, 1000u));  // the bus could not tell
}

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
        EXPECT_EQ(e.getName(), "MossfeatherDaemon.Error.ClassNotAvailable");
        EXPECT_EQ(e.getMessage(), "Other.Class");
    }
}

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
    EXPECT_EQ(Describe(*keyboards[0]), Describe(original));
    ASSERT_EQ(keyboards[0]->AppPaths().size(), 8u);
    for (const auto& path : keyboards[0]->AppPaths()) {
        EXPECT_EQ(path.size(), 128u);
    }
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
    EXPECT_EQ(CodeOf([&] { keyboard->SetLed(0, 0, 0, 0, 0, 7, 0); }), E_INVALIDARG_);
    EXPECT_EQ(control->Calls(),
              (std::vector<std::string>{
                  "SetLed " + id + " 1 2 3 4 5 6 300",
                  "SetLedActiveColor " + id + " 2 -1 256 7 8 9", "SendDebugCommand " + id,
                  "SimulateKeyPress " + id + " -1 2 3 C:\\x<0000>", "ResetToBootloader " + id}));
}

TEST_F(DaemonBus, EventsReachTheSubscribersOfTheirOwnDaemonUntilRemoved) {
    StartServer();
    auto client = Client();
    auto daemon = ActivateDaemon(*client);
    auto other = ActivateDaemon(*client);
    ASSERT_EQ(runtime.Daemons().size(), 2u);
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
                ASSERT_TRUE(activated.WaitForWaiter());
                ASSERT_EQ(runtime.Daemons().size(), 2u);
                activation.reset();
                gone.reset();
                // The bus has told the server of the departure before it passes on a later
                // call, which the server answers after handling that news.
                ASSERT_TRUE(WaitUntil([&] { return !driver.HasOwner(name); }));
                EXPECT_EQ(keep->FlashingState(), FlashingState{0});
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
    EXPECT_EQ(runtime.Daemons().size(), 1u);  // held by its call
    fake->flashGate.Open();                   // answered to nobody
    EXPECT_TRUE(WaitUntil([&] { return runtime.Daemons().empty(); }));
    EXPECT_EQ(ActivateDaemon(*Client())->FlashingState(), FlashingState{0});
}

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
    EXPECT_EQ(fake.polls.load(), 5);
    std::this_thread::sleep_for(2100ms);  // past the call timeout
    EXPECT_EQ(flash.wait_for(0ms), std::future_status::timeout);
    fake.flashGate.Open();
    EXPECT_TRUE(flash.get());
    EXPECT_EQ(fake.updateArgs, "kb1 {\"keyboard_name\":\"x\"}<0000>");
    EXPECT_EQ(daemon->FlashingState(), FlashingState{0});
}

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
    EXPECT_EQ(runtime.ExitedHandlers(), 0u);
}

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
    const auto announced = [&](int count) {
        return WaitUntil([&] {
            std::lock_guard lock(mutex);
            return seen == count;
        });
    };

    stopServer();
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
    EXPECT_EQ(CodeOf([&] { started[0]->ActivateInstance(); }), RPC_S_SERVER_UNAVAILABLE_);
    EXPECT_EQ(started[1]->ActivateInstance()->FlashingState(), FlashingState{0});

    // A removed handler hears of no further process.
    client->DaemonStarted(token);
    stopServer();
    StartServer();
    ASSERT_TRUE(announced(3));
    EXPECT_EQ(started.size(), 2u);
}

// Cases where several clients' calls and a daemon's events meet on the server's threads.
class DaemonBusConcurrency : public DaemonBus {};

// Another client of the same user may neither release a client's Daemon nor hear its
// events, and one client cannot pile Daemons up.
void ReleaseOver(sdbus::IConnection& connection, const sdbus::ObjectPath& path) {
    sdbus::createProxy(connection, kBusName, path)
        ->callMethod("Release")
        .onInterface(kDaemonInterface);
}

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
    auto ownerMatch = owner->addMatch(rule(ownerPath), recorder("owner"));
    // The other client listens on both objects.
    auto spyMatch = listener->addMatch(rule(ownerPath), recorder("listener"));
    auto ownMatch = listener->addMatch(rule(listenerPath), recorder("listener"));
    owner->enterEventLoopAsync();
    listener->enterEventLoopAsync();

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
    owner->leaveEventLoop();
    listener->leaveEventLoop();
    ASSERT_TRUE(both);
    auto got = lines();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"listener " + std::string(listenerPath),
                                             "owner " + std::string(ownerPath)}));
}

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
