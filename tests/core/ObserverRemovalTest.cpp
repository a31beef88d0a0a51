#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/MossfeatherWindows.h"
#include "platform/testing/InMemoryDevices.h"
#include "platform/testing/ManualScheduler.h"
#include "tests/support/DeviceChangedRecorder.h"

using namespace std::chrono_literals;

namespace mossfeather {
namespace {

using testing::DeviceChangedLog;

// Runs a hook on OnMeetingStarted and logs "<tag> <app>" after it.
class HookObserver final : public testing::DeviceChangedRecorder {
public:
    HookObserver(DeviceChangedLog& log, std::string tag)
        : DeviceChangedRecorder(log, tag), log_(log), tag_(std::move(tag)) {}
    void OnMeetingStarted(int app) override {
        if (hook) {
            hook(app);
        }
        log_.Add(tag_ + " " + std::to_string(app));
    }
    std::function<void(int)> hook;

private:
    DeviceChangedLog& log_;
    std::string tag_;
};

struct CoreRig {
    CoreRig() {
        MossfeatherWindows::Services services;
        services.devices = std::make_shared<platform::DevicePlatform>(
            std::make_shared<platform::testing::InMemoryDevices>());
        services.scheduler = &scheduler;
        services.vendorId = 0x1209;
        core = std::make_unique<MossfeatherWindows>(std::move(services));
    }
    void Meeting(int app) {
        core->NotifyObservers([&](DeviceChanged& o) { o.OnMeetingStarted(app); });
    }
    platform::testing::ManualScheduler scheduler;
    std::unique_ptr<MossfeatherWindows> core;
};

TEST(ObserverRemoval, FromInsideANotificationTakesEffectAtOnce) {
    CoreRig rig;
    DeviceChangedLog log;
    HookObserver a(log, "a"), b(log, "b"), c(log, "c");
    rig.core->AddDeviceObserver(&a);
    rig.core->AddDeviceObserver(&b);
    rig.core->AddDeviceObserver(&c);
    // a removes c and itself inside the first notification: neither is called again, even
    // later in the same notification; b still is.
    a.hook = [&](int app) {
        if (app == 1) {
            rig.core->RemoveDeviceObserver(&c);
            rig.core->RemoveDeviceObserver(&a);
        }
    };
    rig.Meeting(1);
    rig.Meeting(2);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"a 1", "b 1", "b 2"}));

    // Added again (as a new object at the same address would be), it is called again.
    rig.core->AddDeviceObserver(&c);
    rig.Meeting(3);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"a 1", "b 1", "b 2", "b 3", "c 3"}));
}

TEST(ObserverRemovalConcurrency, InsideANotificationWaitsForADeliveryOnAnotherThread) {
    CoreRig rig;
    DeviceChangedLog log;
    HookObserver remover(log, "remover"), slow(log, "slow");
    rig.core->AddDeviceObserver(&remover);
    rig.core->AddDeviceObserver(&slow);

    std::promise<void> slowEntered;
    std::promise<void> releaseSlow;
    std::shared_future<void> released = releaseSlow.get_future().share();
    slow.hook = [&](int app) {
        if (app == 1) {
            slowEntered.set_value();
            released.wait();
        }
    };
    std::promise<void> removing;
    remover.hook = [&](int app) {
        if (app == 2) {
            removing.set_value();
            rig.core->RemoveDeviceObserver(&slow);
            log.Add("removed");
        }
    };

    std::thread first([&] { rig.Meeting(1); });  // slow blocks inside its delivery
    slowEntered.get_future().wait();
    std::thread second([&] { rig.Meeting(2); });  // remover removes slow meanwhile
    removing.get_future().wait();
    std::this_thread::sleep_for(50ms);  // let the removal reach its wait
    log.Add("released");
    releaseSlow.set_value();
    first.join();
    second.join();

    // The removal returned only after slow's delivery ended, and slow heard nothing after.
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"remover 1", "released", "slow 1", "removed",
                                                     "remover 2"}));
}

}  // namespace
}  // namespace mossfeather
