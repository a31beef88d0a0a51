/*
 * Tests the virtual-key to HID usage lookup and how key presses fan out to listeners. The first
 * test checks single lookups, including keys outside the table, and counts the table's non-zero
 * entries. Instance pairs a ReactHost with a KeyBinderJs module on one shared KeyListenerList and
 * records each event it emits. The second test uses two Instances to check that every started
 * module gets every press, and that stopping a host takes its module off the list. The last test
 * adds and removes listeners on three threads while a fourth delivers keys, and checks that no
 * listener is called once it has been removed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/KeyBinderJs.h"
#include "app/KeyDown.h"
#include "app/ReactHost.h"
#include "app/VirtualKeyToHid.h"

using mossfeather::HidUsageForVirtualKey;
using mossfeather::JSValue;
using mossfeather::JSValueArray;
using mossfeather::KeyBinderJs;
using mossfeather::KeyDown;
using mossfeather::KeyListenerList;
using mossfeather::ReactHost;

namespace {

// Each case pairs a virtual key with the usage it must map to. A usage of 0 marks a key with no
// usage, and -1 and 1 << 20 (1048576) probe keys outside the table, which must also give 0.
TEST(VirtualKeyToHid, MapsThePressedKeysToTheirUsages) {
    struct Case {
        std::int64_t key;
        std::int32_t usage;
    };
    const Case
        cases[] =
            {
                {'A', 4},   {'Z', 29},   {'1', 30},   {'9', 38},    {'0', 39},  {0x70, 58},  // F1
                {0x7B, 69}, {0x7C, 104}, {0x87, 115},  // F12, F13, F24
                {0x61, 89}, {0x69, 97},  {0x60, 98},   // numeric pad
                {16, 225},  {17, 224},   {18, 226},    // generic modifiers
                {160, 225}, {161, 229},  {162, 224},  {163, 228},   {164, 226}, {165, 230},
                {3, 41},    {27, 41},    {36, 74},    {172, 74},    {109, 45},  {189, 45},
                {110, 219},  // Decimal as the table has it
                {222, 52},  {12, 156},   {108, 159},  {44, 0},      {95, 0},    {145, 0},
                {166, 0},   {171, 0},    {192, 0},                   // no usage
                {223, 0},   {226, 0},    {-1, 0},     {1 << 20, 0},  // outside
            };
    // The streamed key names the failing case, since EXPECT_EQ alone shows only the two usages.
    for (const auto& c : cases) {
        EXPECT_EQ(HidUsageForVirtualKey(c.key), c.usage) << "virtual key " << c.key;
    }
    int nonZero = 0;
    // Walks the raw table rather than the lookup, so entries that no case above names are counted
    // too.
    for (const auto usage : mossfeather::VirtualKeyToHid) {
        // The comparison adds 0 or 1, so nonZero ends as the number of mapped keys, 124 by the sum
        // below.
        nonZero += usage != 0;
    }
    // Five runs of 9, 26, 9, 12 and 12 keys, and 56 single entries.
    EXPECT_EQ(nonZero, 9 + 26 + 9 + 12 + 12 + 56);
}

// One React instance with its KeyBinderJs, recording the "keyDown" events it emits.
struct Instance {
    // One inner array per emitted event, holding that event's arguments, in emit order.
    std::vector<JSValueArray> events;
    // Declared after events, so it is destroyed first, and a callback that runs during the host's
    // teardown still finds events alive.
    ReactHost host;
    explicit Instance(KeyListenerList& listeners)
        : host([this](const std::string& emitter, const std::string& name,
                      const JSValueArray& args) {
              // Any emit other than keyDown through RCTDeviceEventEmitter fails the test but is
              // still recorded.
              EXPECT_EQ(emitter, "RCTDeviceEventEmitter");
              EXPECT_EQ(name, "keyDown");
              events.push_back(args);
          }) {
        // The provider gets the shared list so the module it makes can register on it. AddModule
        // comes before Start, so the module is part of the host when it starts.
        host.AddModule("KeyBinderJs", KeyBinderJs::Provider(listeners));
        host.Start();
    }
};

// Two instances share one list. Presses reach both, and after the second host is stopped and
// destroyed only the first stays on the list and keeps receiving.
TEST(KeyBinderJs, EveryLiveModuleGetsEveryPressIncludingUsageZero) {
    KeyListenerList listeners;
    Instance first(listeners);
    // Held by unique_ptr so the test can destroy it midway with reset.
    auto second = std::make_unique<Instance>(listeners);
    // The module must declare keyDown as its only event before any press is sent.
    ASSERT_EQ(first.host.Modules()[0].events, std::vector<std::string>{"keyDown"});

    listeners.Deliver(HidUsageForVirtualKey('A'));
    listeners.Deliver(HidUsageForVirtualKey(44));  // Print Screen: 0, still sent
    // 'A' maps to 4, so the first event's single argument is 4 and the second's is 0.
    EXPECT_EQ(first.events, (std::vector<JSValueArray>{{JSValue(4)}, {JSValue(0)}}));
    EXPECT_EQ(second->events.size(), 2u);

    second->host.Stop();  // the module goes and leaves the list
    second.reset();
    // 5 is passed as a raw usage. Only the first instance may record it, which brings it to three
    // events.
    listeners.Deliver(5);
    EXPECT_EQ(first.events.size(), 3u);
    EXPECT_EQ(listeners.Size(), 1u);
}

// Uses atomics because OnKeyDown runs on the delivering thread while the module thread sets and
// reads the flags.
class CountingListener final : public KeyDown {
public:
    void OnKeyDown(int) override {
        // removed is set only after Remove has returned, so a call that sees it counts as a late
        // delivery.
        if (removed.load()) {
            calledAfterRemoval.store(true);
        }
        calls.fetch_add(1);
    }
    std::atomic<bool> removed{false};
    std::atomic<bool> calledAfterRemoval{false};
    std::atomic<int> calls{0};
};

// Three threads churn listeners while one thread delivers without pause, and the test checks that
// removal and delivery never overlap for a removed listener.
TEST(KeyListenersConcurrency, ListenersComeAndGoWhileKeysArrive) {
    KeyListenerList listeners;
    // stays is never removed. Its calls show that delivery kept working through the churn, and it
    // leaves Size at 1.
    CountingListener stays;
    listeners.Add(&stays);
    std::atomic<bool> done{false};
    // Delivers usage 4 in a tight loop until every module thread has finished.
    std::thread presses([&] {
        while (!done.load()) {
            listeners.Deliver(4);
        }
    });
    std::vector<std::thread> modules;
    std::atomic<bool> misdelivered{false};
    // Three threads each add and remove 200 listeners, 600 pairs in all.
    for (int t = 0; t < 3; ++t) {
        modules.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto listener = std::make_unique<CountingListener>();
                listeners.Add(listener.get());
                // The yields give the press thread a chance to deliver while the listener is on
                // the list, and again just after it leaves.
                std::this_thread::yield();
                listeners.Remove(listener.get());
                // Set only once Remove has returned. Any call that then sees it marks the run as
                // misdelivered, so the test expects Remove to leave no call to this listener still
                // to begin.
                listener->removed.store(true);
                std::this_thread::yield();
                if (listener->calledAfterRemoval.load()) {
                    misdelivered.store(true);
                }
                // Destroyed here: a late call would touch freed memory (ASan/TSan see it).
            }
        });
    }
    for (auto& m : modules) {
        m.join();
    }
    // Stopped only after all module threads have joined, so deliveries go on for the whole churn.
    done.store(true);
    presses.join();
    EXPECT_FALSE(misdelivered.load());
    EXPECT_GT(stays.calls.load(), 0);
    // After all 600 add and remove pairs, only stays is left.
    EXPECT_EQ(listeners.Size(), 1u);
}

}  // namespace
