#include "daemon/core/LayerIcon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace mossfeather {
namespace {

class RecordingSink final : public LayerIconSink {
public:
    void SetLayerIcon(int layerType) override { shown.push_back(layerType); }
    std::vector<int> shown;
};

TEST(LayerIcon, ShowsOnTheInstalledSinkUntilItIsCleared) {
    ShowLayerIcon(3);  // no sink: goes nowhere
    RecordingSink sink;
    RecordingSink other;
    ASSERT_EQ(SetLayerIconSink(&sink), nullptr);
    ShowLayerIcon(kNoKeyboardLayerType);

    ClearLayerIconSink(&other);  // not the installed one: stays
    ShowLayerIcon(4);
    ClearLayerIconSink(&sink);
    ShowLayerIcon(5);

    EXPECT_EQ(sink.shown, (std::vector<int>{1000, 4}));
    EXPECT_TRUE(other.shown.empty());
    EXPECT_EQ(SetLayerIconSink(nullptr), nullptr);
}

// Holds the thread that calls it until the test opens it; used as both seams' object.
struct Blocking final : LayerIconSink {
    void SetLayerIcon(int) override {
        entered.set_value();
        release.get_future().wait();
    }
    std::promise<void> entered;
    std::promise<void> release;
};

// Runs clear on a thread of its own while a call is inside the object; true when clear
// was still waiting when the call was let go, and it returned afterwards.
bool ClearWaitsForTheCall(const std::function<void()>& call, const std::function<void()>& clear,
                          std::promise<void>& entered, std::promise<void>& release) {
    std::thread caller(call);
    entered.get_future().wait();
    std::atomic<bool> cleared{false};
    std::thread clearer([&] {
        clear();
        cleared = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets clear reach its wait
    const bool held = !cleared;
    release.set_value();
    caller.join();
    clearer.join();
    return held && cleared;
}

TEST(LayerIconConcurrency, ClearingWaitsForACallInProgress) {
    Blocking sink;
    ASSERT_EQ(SetLayerIconSink(&sink), nullptr);
    EXPECT_TRUE(ClearWaitsForTheCall([] { ShowLayerIcon(2); }, [&] { ClearLayerIconSink(&sink); },
                                     sink.entered, sink.release));
    ShowLayerIcon(3);  // cleared: goes nowhere
    EXPECT_EQ(SetLayerIconSink(nullptr), nullptr);
}

}  // namespace
}  // namespace mossfeather
