#pragma once

// The device manager on in-memory devices and emulated keyboards: what its tests share.

#include "daemon/core/MossfeatherWindows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/SerialPort.h"
#include "platform/ThreadPool.h"
#include "platform/testing/CapturingDebugSink.h"
#include "platform/testing/InMemoryDevices.h"
#include "platform/testing/ManualScheduler.h"
#include "tests/support/DeviceChangedRecorder.h"
#include "tests/support/EmulatorLink.h"
#include "tests/support/Gate.h"
#include "tools/kbemu/Emulator.h"

namespace mossfeather {
namespace windows_test {

using namespace std::chrono_literals;

using platform::DeviceInfo;
using platform::testing::InMemoryDevices;
using Strings = std::vector<std::string>;

constexpr std::uint16_t kVendor = 0x1209;
// Safety net for waits on real threads; a working core answers at once.
constexpr auto kPatience = 10s;

template <class Predicate>
inline bool WaitUntil(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A lumen layout with `layers` layers of type 0.
inline nlohmann::json Layout(int layers) {
    nlohmann::json layout = {
        {"model", "lumen"}, {"currentLayer", 0}, {"layers", nlohmann::json::array()}};
    for (int i = 0; i < layers; ++i) {
        layout["layers"].push_back({{"type", 0}, {"keys", nlohmann::json::array()}});
    }
    return layout;
}

// True when nobody holds the port any more.
inline bool PortFree(const std::string& path) {
    return platform::OpenSerialPort(path) != nullptr;
}

inline size_t CommandsWithCode(const kbemu::Emulator& emulator, uint8_t code) {
    size_t count = 0;
    for (const auto& command : emulator.Commands()) {
        count += command.code == code;
    }
    return count;
}

inline thread_local bool onWorker = false;

// A thread pool whose tasks know they run on one of its workers.
class TaggedPool final : public platform::Scheduler {
public:
    bool Post(std::function<void()> task) override { return pool_.Post(Tag(std::move(task))); }
    platform::TimerId RunAfter(platform::Duration delay, std::function<void()> task) override {
        return pool_.RunAfter(delay, Tag(std::move(task)));
    }
    bool Cancel(platform::TimerId id) override { return pool_.Cancel(id); }
    const platform::Clock& GetClock() const override { return pool_.GetClock(); }

private:
    static std::function<void()> Tag(std::function<void()> task) {
        return [task = std::move(task)] {
            onWorker = true;
            task();
            onWorker = false;
        };
    }
    platform::ThreadPool pool_{4};
};

using Log = testing::DeviceChangedLog;

// Records the notifications, and any connection announced off the core's workers.
class Observer : public testing::DeviceChangedRecorder {
public:
    using DeviceChangedRecorder::DeviceChangedRecorder;
    void OnKeyboardConnected(Keyboard& keyboard) override {
        if (!onWorker) {
            log_.Add(tag_ + " connected off the workers");
        }
        DeviceChangedRecorder::OnKeyboardConnected(keyboard);
    }

protected:
    ~Observer() = default;
};

class PlainObserver final : public Observer {
public:
    using Observer::Observer;
};

// The backend's watchers, counted per product id while they run; starts for the product
// ids in `failing` throw.
class CountingBackend final : public platform::DeviceBackend {
public:
    explicit CountingBackend(std::shared_ptr<InMemoryDevices> devices)
        : devices_(std::move(devices)) {}

    std::vector<DeviceInfo> Enumerate() override {
        ++enumerations;
        if (testing::Gate* gate = holdEnumerations) {
            gate->Wait();
        }
        return devices_->Enumerate();
    }
    std::unique_ptr<platform::DeviceWatcher> CreateWatcher(platform::DeviceFilter filter) override {
        return std::make_unique<Watcher>(*this, filter.ids ? filter.ids->productId : 0,
                                         devices_->CreateWatcher(filter));
    }

    int Running(std::uint16_t productId) {
        std::lock_guard lock(mutex_);
        return running_[productId];
    }
    void Fail(std::set<std::uint16_t> productIds) {
        std::lock_guard lock(mutex_);
        failing_ = std::move(productIds);
    }
    // Each connection looks for its serial port with one enumeration.
    std::atomic<int> enumerations{0};
    // When set, enumerations wait here: a connection is held before it opens its port.
    std::atomic<testing::Gate*> holdEnumerations{nullptr};

private:
    class Watcher final : public platform::DeviceWatcher {
    public:
        Watcher(CountingBackend& owner, std::uint16_t productId,
                std::unique_ptr<platform::DeviceWatcher> inner)
            : owner_(owner), productId_(productId), inner_(std::move(inner)) {}
        ~Watcher() override { Stop(); }
        void Start(platform::DeviceWatcherHandlers handlers) override {
            {
                std::lock_guard lock(owner_.mutex_);
                if (owner_.failing_.contains(productId_)) {
                    throw std::system_error(EIO, std::generic_category(), "watcher start");
                }
            }
            inner_->Start(std::move(handlers));
            std::lock_guard lock(owner_.mutex_);
            ++owner_.running_[productId_];
            started_ = true;
        }
        void Stop() override {
            inner_->Stop();
            std::lock_guard lock(owner_.mutex_);
            if (std::exchange(started_, false)) {
                --owner_.running_[productId_];
            }
        }

    private:
        CountingBackend& owner_;
        const std::uint16_t productId_;
        std::unique_ptr<platform::DeviceWatcher> inner_;
        bool started_ = false;
    };

    std::shared_ptr<InMemoryDevices> devices_;
    std::mutex mutex_;
    std::map<std::uint16_t, int> running_;
    std::set<std::uint16_t> failing_;
};

// A core over an in-memory device table, on a tagged pool and a virtual clock for names.
// Observer "A" is registered first, after the meeting status handler.
struct Rig {
    explicit Rig(MeetingStatusHandlerFactory handler = {}, bool observe = true,
                 MossfeatherWindows::Services services = {}) {
        services.devices = std::make_shared<platform::DevicePlatform>(backend);
        services.scheduler = &pool;
        services.clock = &clock;
        services.vendorId = kVendor;
        services.meetingStatusHandler = std::move(handler);
        core = std::make_unique<MossfeatherWindows>(std::move(services));
        if (observe) {
            core->AddDeviceObserver(&observer);
        }
    }

    // Plugs a keyboard in: its serial port (serialId, on the emulator), then its HID
    // interface, both on the USB device usb.
    void Plug(const std::string& id, const kbemu::Emulator& emulator, std::string usb = "",
              std::string serialId = "", std::uint16_t productId = 1) {
        usb = usb.empty() ? "usb-" + id : usb;
        serialId = serialId.empty() ? id + "-tty" : serialId;
        devices->Add(
            InMemoryDevices::SerialPort(serialId, emulator.SlavePath(), kVendor, productId, usb));
        devices->Add(InMemoryDevices::Keyboard(id, kVendor, productId, usb, "Keyboard " + id));
    }
    std::vector<std::string> KeyboardNames() {
        std::vector<std::string> names;
        for (Keyboard* keyboard : core->GetKeyboards()) {
            names.push_back(keyboard->Name());
        }
        return names;
    }

    TaggedPool pool;
    platform::testing::VirtualClock clock;
    std::shared_ptr<InMemoryDevices> devices = std::make_shared<InMemoryDevices>();
    std::shared_ptr<CountingBackend> backend = std::make_shared<CountingBackend>(devices);
    Log log;
    PlainObserver observer{log, "A"};
    std::unique_ptr<MossfeatherWindows> core;
};

// Sets the handshake's bound for one test, so that only a cancellation ends a silent one.
class HandshakeBound {
public:
    explicit HandshakeBound(const char* milliseconds) { Set(milliseconds); }
    // Once the variable exists, setting it again only swaps its value: safe while the core
    // reads it on other threads.
    void Set(const char* milliseconds) {
        ::setenv("MOSSFEATHER_HANDSHAKE_TIMEOUT_MS", milliseconds, 1);
    }
    ~HandshakeBound() { ::unsetenv("MOSSFEATHER_HANDSHAKE_TIMEOUT_MS"); }
};
constexpr const char* kOneHour = "3600000";

}  // namespace windows_test
}  // namespace mossfeather
