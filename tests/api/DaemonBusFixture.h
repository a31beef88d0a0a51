/*
 * Stands up the daemon's bus adaptor and the clients' proxy against each other on a private bus,
 * with a fake runtime, fake Daemon objects and a recording keyboard control in place of the
 * in-process side. A test calls StartServer, which connects, builds and starts the server and runs
 * its event loop on a thread. Clients then reach the fakes through ConnectBus or bare sdbus
 * connections. FakeRuntime keeps a list of every live FakeDaemon, adding each one when it is
 * constructed and removing it when it is destroyed, so tests can count objects and catch
 * destruction on the loop thread. Gates let a test hold an activation or a flash at a known point.
 */
#pragma once

// The daemon's adaptor and the clients' proxy face to face on a private bus, the in-process
// side played by fakes: what the bus tests share.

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

namespace daemon_bus_test {

using namespace std::chrono_literals;
using namespace MossfeatherDaemon;
using namespace MossfeatherDaemon::dbus;
using mossfeather::testing::BusDriver;
using mossfeather::testing::PrivateBus;
using mossfeather::testing::SessionBusScope;
using mossfeather::testing::WaitUntil;

using mossfeather::testing::Gate;

// Prints printable ASCII (0x20..0x7E) as itself and every other UTF-16 unit as a four-digit hex
// tag, so U+0000 becomes "<0000>" and a lone U+D800 becomes "<D800>". Any unit fits in the 8-byte
// buffer: "<", four digits, ">" and the terminator.
inline std::string Units16(const std::u16string& text) {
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

// Channels are printed in A,R,G,B order as decimal numbers, so {255,1,2,3} prints as "255,1,2,3".
inline std::string Describe(const Color& c) {
    return std::to_string(c.A) + "," + std::to_string(c.R) + "," + std::to_string(c.G) + "," +
           std::to_string(c.B);
}

// Every field of a snapshot, so two snapshots compare as text.
inline std::string Describe(IKeyboard& keyboard) {
    std::ostringstream out;
    out << "id=" << Units16(keyboard.Id()) << " name=" << Units16(keyboard.Name())
        << " model=" << keyboard.Model() << " fw=" << keyboard.FirmwareVersion() << "\n";
    for (const auto& layer : keyboard.Layers()) {
        out << "layer " << layer->Type() << "\n";
        for (const auto& row : layer->Keys()) {
            out << " row";
            for (const auto& key : row) {
                // An empty slot in a row prints as a marker, so a row holding nulls still compares
                // slot by slot.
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
    // Each method writes one line: the call name, the device id bytes as they arrived and then the
    // integer arguments, so the tests can compare the whole call history as strings.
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
        // The check runs before Record, so a refused call leaves no entry and surfaces to the
        // caller as E_INVALIDARG_.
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

    // Returns a copy taken under the lock, so the caller can read it while the adaptor keeps
    // recording.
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
inline std::shared_ptr<Keyboard> OddKeyboard(std::shared_ptr<KeyboardControl> control) {
    KeyboardFields f;
    // The explicit length of 5 keeps the embedded NUL byte and the trailing 'x' in the id. A plain
    // C-string constructor would stop at the NUL.
    f.deviceId = std::string("kb\xFF\x00x", 5);
    f.id = u"kb\xFFFD";
    // push_back adds the U+0000 unit to the text; appending a string literal containing it would
    // stop at the NUL.
    f.id.push_back(u'\0');
    f.id += u"x";
    f.name = u"Grove \xD800 pad";
    f.name.push_back(u'\0');
    f.model = 1;
    f.firmwareVersion = 7;
    KeyFields a;
    a.size = {2, 1.5f};
    // -3 converted to uint64 wraps to 2^64-3, which puts the icon id at the top of the range.
    a.icon = std::make_shared<MossfeatherIcon>(0, static_cast<std::uint64_t>(-3));
    a.orientation = 3;
    a.action = std::make_shared<KeyAction>(0, std::vector<std::uint32_t>{224, 4});
    a.inactiveColor = {255, 255, 0, 0};
    KeyFields b;
    b.size = {1, 1};
    b.action = std::make_shared<KeyAction>(41, std::vector<std::uint32_t>{});
    b.activeColor = {255, 1, 2, 3};
    KeyFields c;  // no icon, no action
    // An all-ones 64-bit icon id, the largest value the field can hold.
    c.icon = std::make_shared<MossfeatherIcon>(1, 0xFFFFFFFFFFFFFFFFull);
    // Layer type 2 has three rows: a key, an empty slot and a second key; then two empty slots;
    // then a row with no slots at all.
    f.layers.push_back(std::make_shared<Layer>(
        2, std::vector<KeyRow>{{std::make_shared<Key>(a), nullptr, std::make_shared<Key>(b)},
                               {nullptr, nullptr},
                               {}}));
    f.layers.push_back(std::make_shared<Layer>(9, std::vector<KeyRow>{{std::make_shared<Key>(c)}}));
    // Eight paths of 128 units each, all NULs except the first, which starts with six readable
    // units. Every unit, NULs included, must cross the bus.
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
    // Registers itself in the runtime's list from its constructor and removes itself in its
    // destructor, so that list always holds exactly the fakes that are alive.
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
        // Counts every poll, so a test can tell whether a call reached the object or was refused
        // before it.
        ++polls;
        return MossfeatherDaemon::FlashingState{flashingState.load()};
    }

// Expands to the add/remove pair of one event over its own handler list. Tokens come from the
// single counter in Add, so tokens from different lists never collide within one fake.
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
        // Polls see 5 while the call is held at the gate. The gate opens either from the test or
        // from SetCancelUpdate(true), and the return value reports whether the flash was
        // cancelled.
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
            // Throws a result code other than E_INVALIDARG_ or the class error, so a test can
            // check that arbitrary codes and messages cross the bus unchanged.
            throw hresult_error(static_cast<std::int32_t>(0x8007001F), "device not functioning");
        }
        return true;
    }
    std::u16string SelectFile() override {
        // The explicit length of 8 keeps the embedded U+0000 and the 'b' after it in the result.
        return std::u16string(u"/tmp/a\0b", 8);
    }
    void SetCancelUpdate(bool cancel) override;
    // Raises an event as the core's notification would, on the calling thread.
    template <class Args>
    void Raise(std::vector<std::pair<EventToken, TypedEventHandler<Args>>>& list,
               const Args& args) {
        // Handlers are called from a copy, outside the lock. Add and Remove take the same
        // non-recursive mutex, so a handler that subscribes, unsubscribes or calls Keyboards would
        // deadlock if the lock were still held.
        std::vector<std::pair<EventToken, TypedEventHandler<Args>>> copy;
        {
            std::lock_guard lock(mutex_);
            copy = list;
        }
        for (auto& [token, handler] : copy) {
            handler(*this, args);
        }
    }
    // Sums all eight lists; a test expects 8 after activation, that is, one subscription per
    // event.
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
    // Tokens start at 1 and only grow, so each token is issued once per fake.
    template <class List, class Handler>
    EventToken Add(List& list, Handler h) {
        std::lock_guard lock(mutex_);
        list.emplace_back(nextToken_, std::move(h));
        return nextToken_++;
    }
    // An unknown or already removed token matches nothing and leaves the lists unchanged.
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

    // Compares the whole id unit for unit, with no case folding or trimming. On refusal the
    // message is the requested id in UTF-8, and no Daemon is made.
    std::shared_ptr<IDaemonFactory> GetActivationFactory(const std::u16string& classId) override {
        if (classId != kDaemonClassId) {
            throw hresult_error(CLASS_E_CLASSNOTAVAILABLE_, Utf16ToUtf8(classId));
        }
        // A new factory comes back on every call. Each factory holds only a reference to the
        // runtime, so the runtime must outlive every factory.
        return std::make_shared<Factory>(*this);
    }

    // Returns raw pointers. They stay valid only while the adaptor keeps those objects alive, so
    // tests use them right after a wait or an assertion on the count.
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
    // Counts fakes destroyed on the thread whose id is in loopThread. Every test that checks it
    // expects zero.
    std::atomic<int> destroyedOnLoopThread{0};
    // Set by StartServer after the loop thread starts. The destructor compares against it.
    std::thread::id loopThread;

private:
    // FakeDaemon's constructor and destructor edit daemons_ and take mutex_ directly.
    friend class FakeDaemon;

    class Factory final : public IDaemonFactory {
    public:
        explicit Factory(FakeRuntime& runtime) : runtime_(runtime) {}
        std::shared_ptr<IDaemon> ActivateInstance() override {
            // The Daemon is built, and so appears in Daemons(), before the gate is waited on. A
            // test can therefore count an activation that is still under way.
            auto daemon = std::make_shared<FakeDaemon>(runtime_, runtime_.control_);
            if (Gate* gate = runtime_.activationGate) {
                gate->Wait();
            }
            return daemon;
        }
        EventToken Exited(ExitedHandler handler) override {
            std::lock_guard lock(runtime_.mutex_);
            // Handlers live in the runtime, not in the factory, so every factory of this runtime
            // adds to and removes from one shared map.
            runtime_.exited_.emplace(runtime_.nextExited_, std::move(handler));
            return runtime_.nextExited_++;
        }
        void Exited(EventToken token) override {
            std::lock_guard lock(runtime_.mutex_);
            runtime_.exited_.erase(token);
        }
        void Quit() override {
            // Works on a copy so that handlers run outside the lock. onExit runs after every
            // Exited handler; in the fixture it ends the event loop.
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

inline FakeDaemon::FakeDaemon(FakeRuntime& runtime, std::shared_ptr<KeyboardControl> control)
    : runtime_(runtime) {
    keyboards.push_back(OddKeyboard(std::move(control)));
    // The keyboard is built before the lock is taken. The lock then covers only the push onto the
    // shared list.
    std::lock_guard lock(runtime_.mutex_);
    runtime_.daemons_.push_back(this);
}

inline void FakeDaemon::SetCancelUpdate(bool cancel) {
    // Clearing the flag only stores it. Setting it also counts the cancel and opens the gate,
    // which releases a held UpdateDevice so that it returns false.
    cancelled = cancel;
    if (cancel) {
        ++runtime_.cancels;
        flashGate.Open();
    }
}

inline FakeDaemon::~FakeDaemon() {
    // Checks which thread destroys the object, so tests can tell when the last reference was
    // dropped on the loop thread.
    if (std::this_thread::get_id() == runtime_.loopThread) {
        ++runtime_.destroyedOnLoopThread;
    }
    std::lock_guard lock(runtime_.mutex_);
    std::erase(runtime_.daemons_, this);
}

// A daemon side (fakes behind the adaptor, its loop on a thread) on a private bus.
class DaemonBus : public ::testing::Test {
protected:
    // The order matters. The server is built on the connection and started before the loop runs.
    // onExit is wired so that Quit ends the loop. loopThread is set only once the thread exists.
    void StartServer(DaemonBusServer::Options options = {}) {
        connection = sdbus::createSessionBusConnectionWithAddress(bus.Address());
        server.emplace(*connection, runtime, control, options);
        server->Start();
        runtime.onExit = [this] { connection->leaveEventLoop(); };
        loop = std::thread([this] { connection->enterEventLoop(); });
        runtime.loopThread = loop.get_id();
    }

    // Tests that already ended and joined the loop skip that step, and Shutdown runs only when a
    // server exists. A test that calls TearDown itself and then resets the server makes the
    // framework's later call do nothing.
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

    // Members are destroyed in reverse order. The loop thread goes first, then the server before
    // its connection, and the private bus last.
    PrivateBus bus;
    std::shared_ptr<RecordingControl> control = std::make_shared<RecordingControl>();
    // The runtime shares the recording control, so every fake keyboard it makes reports its live
    // calls to the same log.
    FakeRuntime runtime{control};
    std::unique_ptr<sdbus::IConnection> connection;
    std::optional<DaemonBusServer> server;
    std::thread loop;
};

// Cases where several clients' calls and a daemon's events meet on the server's threads.
class DaemonBusConcurrency : public DaemonBus {};

// Activates a Daemon over a bare connection of the caller's, as a client the test can make
// leave the bus; the object's path.
inline sdbus::ObjectPath ActivateOver(sdbus::IConnection& connection) {
    // Uses the caller's connection, so the Daemon belongs to that connection's unique name. A
    // refused activation throws sdbus::Error from callMethod.
    auto activation = sdbus::createProxy(connection, kBusName, kActivationPath);
    sdbus::ObjectPath path;
    activation->callMethod("ActivateInstance")
        .onInterface(kActivationInterface)
        .withArguments(ToUnits(kDaemonClassId))
        .storeResultsTo(path);
    return path;
}

// Returns 0 when the call does not throw. It catches only hresult_error and fills the message only
// on a throw, so other exceptions still reach the test.
inline std::int32_t CodeOf(const std::function<void()>& call, std::string* message = nullptr) {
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

}  // namespace daemon_bus_test
