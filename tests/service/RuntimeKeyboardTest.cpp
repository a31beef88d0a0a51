/*
 * Tests the daemon's Keyboard objects: snapshots built from decoded config records or from a
 * hand-built native keyboard through FromNative, and the live methods that forward to an emulated
 * keyboard. DaemonRig plugs a kbemu::Emulator and creates the daemon, and LiveRig bundles that
 * with the keyboard snapshot it waits for. SetLedFramesFrom reads the emulator's command log from
 * an index, so each check sees only the frames its own calls caused. FramesBeforeProbe sends a
 * known frame as a barrier, to prove that earlier calls sent nothing. RecordingRunner replaces the
 * global key-action runner for its lifetime, and the concurrency tests run writers on threads
 * beside snapshot reads.
 */
#include "daemon/service/RuntimeKeyboard.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/Utf.h"
#include "daemon/core/KeyboardAction.h"
#include "platform/testing/ManualScheduler.h"
#include "tests/service/DaemonRig.h"
#include "tests/support/ConfigRecordFixtures.h"
#include "tests/support/FakeConnection.h"
#include "tests/support/LayerBuilder.h"

namespace MossfeatherDaemon {
namespace {

using mossfeather::testing::AllConfigRecordFixtures;
using mossfeather::testing::ConfigRecordFixture;
using mossfeather::testing::ExpectedKey;
using mossfeather::testing::IconKind;
using testing::DaemonRig;
using testing::kPatience;
using Bytes = std::vector<std::uint8_t>;

// Fully opaque colour; Color takes alpha first, so Color{255, 255, 0, 0} below is red.
Color Argb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return Color{255, r, g, b};
}

// Linear search of the fixture's key list; the first match wins, and nullptr means the record
// leaves that cell empty.
const ExpectedKey* ExpectedAt(const ConfigRecordFixture& f, std::size_t layer, std::size_t row,
                              std::size_t column) {
    for (const ExpectedKey& key : f.keys) {
        if (key.layer == layer && key.gridRow == row && key.gridColumn == column) {
            return &key;
        }
    }
    return nullptr;
}

// Runs once per fixture, each with its own emulator, rig and daemon, so no state carries over
// between records.
TEST(KeyboardSnapshot, FieldsFollowTheDecodedRecord) {
    for (const ConfigRecordFixture* fixture : AllConfigRecordFixtures()) {
        const ConfigRecordFixture& f = *fixture;
        SCOPED_TRACE(f.name);
        kbemu::Emulator emulator(f.record);
        DaemonRig rig;
        rig.Plug("usb/kb", emulator, f.model == 0 ? 1 : 2);
        const auto daemon = Daemon::Create(rig.Environment());
        const auto keyboard = rig.WaitForKeyboard(*daemon, "usb/kb");
        ASSERT_NE(keyboard, nullptr);

        EXPECT_EQ(keyboard->Id(), u"usb/kb");
        EXPECT_EQ(keyboard->DeviceId(), "usb/kb");
        EXPECT_EQ(keyboard->Name(), u"Keyboard usb/kb");
        EXPECT_EQ(keyboard->Model(), f.model);
        EXPECT_EQ(keyboard->FirmwareVersion(), 1);

        // Model 0 has 4 grid rows and any other model has 6; every row has 8 columns.
        const std::size_t gridRows = f.model == 0 ? 4 : 6;
        ASSERT_EQ(keyboard->Layers().size(), f.layerTypes.size());
        for (std::size_t l = 0; l < f.layerTypes.size(); ++l) {
            ILayer& layer = *keyboard->Layers()[l];
            EXPECT_EQ(layer.Type(), f.layerTypes[l]);
            ASSERT_EQ(layer.Keys().size(), gridRows) << "layer " << l;
            for (std::size_t row = 0; row < gridRows; ++row) {
                ASSERT_EQ(layer.Keys()[row].size(), 8u);
                for (std::size_t column = 0; column < 8; ++column) {
                    SCOPED_TRACE(::testing::Message()
                                 << "layer " << l << " cell " << row << "," << column);
                    const auto& key = layer.Keys()[row][column];
                    const ExpectedKey* expected = ExpectedAt(f, l, row, column);
                    // A cell the fixture does not list must be null, so a key the decoder invents
                    // also fails.
                    if (!expected) {
                        EXPECT_EQ(key, nullptr);
                        continue;
                    }
                    ASSERT_NE(key, nullptr);
                    EXPECT_EQ(key->Size(), (Size{static_cast<float>(expected->width),
                                                 static_cast<float>(expected->height)}));
                    EXPECT_EQ(key->Orientation(), expected->orientation);
                    // Decoded keys always carry both colours.
                    EXPECT_EQ(key->InactiveColor(), Argb(expected->inactive.r, expected->inactive.g,
                                                         expected->inactive.b));
                    EXPECT_EQ(key->ActiveColor(),
                              Argb(expected->active.r, expected->active.g, expected->active.b));
                    if (expected->iconKind == IconKind::None) {
                        EXPECT_EQ(key->Icon(), nullptr);
                    } else {
                        ASSERT_NE(key->Icon(), nullptr);
                        // Type 0 is a predefined icon and type 1 a custom one.
                        EXPECT_EQ(key->Icon()->Type(),
                                  expected->iconKind == IconKind::Predefined ? 0 : 1);
                        EXPECT_EQ(key->Icon()->Id(), expected->iconId);
                    }
                    ASSERT_NE(key->Action(), nullptr);
                    EXPECT_EQ(key->Action()->Type(), expected->actionType);
                    // Key codes only for a user key combination, whatever the record holds.
                    const std::vector<std::uint32_t> macros = expected->actionType == 0
                                                                  ? expected->keyCodes
                                                                  : std::vector<std::uint32_t>{};
                    EXPECT_EQ(key->Action()->Macros(), macros);
                }
            }
        }

        ASSERT_EQ(keyboard->AppPaths().size(), 8u);
        for (std::size_t i = 0; i < 8; ++i) {
            EXPECT_EQ(keyboard->AppPaths()[i], Utf8ToUtf16(f.appPaths[i])) << "path " << i;
            // Paths are compared after UTF-8 to UTF-16 conversion; each one is 128 code units when
            // the record has a tail and empty otherwise.
            EXPECT_EQ(keyboard->AppPaths()[i].size(), f.hasTail ? 128u : 0u) << "path " << i;
        }
    }
}

// Colours, icons and paths the decoder never gives, on a keyboard built by hand.
TEST(KeyboardSnapshot, UnsetColoursWideIconsAndWholePaths) {
    using mossfeather::testing::Colours;
    using mossfeather::testing::Layer;
    std::vector<std::unique_ptr<mossfeather::LayerConfig>> layers;
    // Layer 0 gets one key at (0, 0) with no colours; layer 1 (type 2) gets keys at (0, 0) and (2,
    // 4), with inactive red and no active colour.
    layers.push_back(Layer(0, {{0, 0, 1}}));
    layers.push_back(Layer(2, {{0, 0, 1}, {2, 4, 1}}, Colours{mossfeather::Rgb{255, 0, 0}, {}}));
    layers[1]->keys[0][0]->icon = mossfeather::PredefinedIcon{0xFFFFFFFDu};
    // A custom id wider than 32 bits, to show it is not narrowed.
    layers[1]->keys[2][4]->icon = mossfeather::CustomIcon{0x123456789ull};
    std::vector<std::string> paths(8);
    // 6 characters plus 122 NULs make 128 bytes; the snapshot must keep the embedded NULs and not
    // stop at the first one.
    paths[0] = std::string("C:\\app") + std::string(122, '\0');
    mossfeather::platform::testing::ManualScheduler scheduler;
    const mossfeather::Keyboard native(
        "Lumen", "dev", std::make_unique<mossfeather::platform::testing::FakeConnection>(), 0, 1,
        std::move(layers), 0, paths, scheduler);

    const auto snapshot = FromNative(native, nullptr);
    const auto& unset = snapshot->Layers()[0]->Keys()[0][0];
    // An unset colour becomes all zero, alpha included, whereas a set one gets alpha 255.
    EXPECT_EQ(unset->InactiveColor(), (Color{0, 0, 0, 0}));
    EXPECT_EQ(unset->ActiveColor(), (Color{0, 0, 0, 0}));
    const auto& red = snapshot->Layers()[1]->Keys()[0][0];
    EXPECT_EQ(red->InactiveColor(), (Color{255, 255, 0, 0}));
    EXPECT_EQ(red->ActiveColor(), (Color{0, 0, 0, 0}));
    // A predefined number is 32-bit and widened with its sign.
    EXPECT_EQ(red->Icon()->Type(), 0);
    // 0xFFFFFFFD read as a signed 32-bit value is -3; sign-extended to 64 bits, that is
    // 0xFFFFFFFFFFFFFFFD.
    EXPECT_EQ(red->Icon()->Id(), 0xFFFFFFFFFFFFFFFDull);
    const auto& custom = snapshot->Layers()[1]->Keys()[2][4];
    EXPECT_EQ(custom->Icon()->Type(), 1);
    EXPECT_EQ(custom->Icon()->Id(), 0x123456789ull);
    // A row of empty cells is a row of nulls, not a missing row.
    ASSERT_EQ(snapshot->Layers()[0]->Keys().size(), 4u);
    EXPECT_EQ(snapshot->Layers()[0]->Keys()[3], KeyRow(8));

    ASSERT_EQ(snapshot->AppPaths().size(), 8u);
    EXPECT_EQ(snapshot->AppPaths()[0].size(), 128u);
    EXPECT_EQ(snapshot->AppPaths()[0].substr(0, 6), u"C:\\app");
    EXPECT_EQ(snapshot->AppPaths()[0].substr(6), std::u16string(122, u'\0'));
    // Paths left unset in the native keyboard come out empty, not padded.
    EXPECT_EQ(snapshot->AppPaths()[1], u"");
}

// --- live methods ---

// The SetLed frames the emulator received from index `from` on.
std::vector<Bytes> SetLedFramesFrom(const kbemu::Emulator& emulator, std::size_t from) {
    std::vector<Bytes> frames;
    // auto deduces a value, so this is a copy of the log, and commands the daemon adds meanwhile
    // do not disturb the loop.
    const auto commands = emulator.Commands();
    for (std::size_t i = from; i < commands.size(); ++i) {
        if (commands[i].code == kbemu::kSetLed) {
            frames.push_back(commands[i].payload);
        }
    }
    return frames;
}

struct LiveRig {
    // The default layout has a single layer of type 0.
    LiveRig() : LiveRig(testing::LayoutWithLayers({0})) {}
    explicit LiveRig(const nlohmann::json& layout) : emulator(layout) {
        rig.Plug("kb", emulator);
        daemon = Daemon::Create(rig.Environment());
        // Left null if the keyboard never appears; every test asserts it before use.
        keyboard = DaemonRig::WaitForKeyboard(*daemon, "kb");
    }
    // Sends a probe frame and returns the SetLed frames from `from` up to and without it.
    std::vector<Bytes> FramesBeforeProbe(std::size_t from) {
        // Grid (14, 6) maps to matrix (7, 3) with animation 1 and colour 7, giving exactly the
        // probe frame below; type 1 carries no parameter byte.
        keyboard->SetLed(14, 6, 7, 7, 7, 1, 0);
        const Bytes probe = {1, 7, 3, 7, 7, 7};
        // Once the probe is the last frame, any frame that earlier calls produced lies before it;
        // dropping the probe leaves only those frames.
        if (!testing::WaitUntil([&] {
                const auto frames = SetLedFramesFrom(emulator, from);
                return !frames.empty() && frames.back() == probe;
            })) {
            // On timeout the result is a frame no test expects, so the comparison fails instead of
            // passing as an empty list.
            return {{0xEE}};
        }
        auto frames = SetLedFramesFrom(emulator, from);
        frames.pop_back();
        return frames;
    }

    // Members are destroyed in reverse order (keyboard, daemon, rig, then emulator), so the
    // emulator outlives everything that talks to it.
    kbemu::Emulator emulator;
    DaemonRig rig;
    std::shared_ptr<Daemon> daemon;
    std::shared_ptr<Keyboard> keyboard;
};

TEST(KeyboardLiveMethods, SetLedAnimationsAsFrames) {
    LiveRig live;
    ASSERT_NE(live.keyboard, nullptr);
    struct Case {
        std::int32_t type;
        std::int32_t data;
        Bytes frame;  // animation, matrix x, matrix y, r, g, b, parameter
    };
    // Grid cell (3, 2) is matrix position (1, 1); colours keep their low 8 bits.
    const std::vector<Case> cases = {
        {0, 99, {0, 1, 1, 10, 20, 44}},          {1, 99, {1, 1, 1, 10, 20, 44}},
        {2, 0x1FF, {2, 1, 1, 10, 20, 44, 0xFF}}, {3, 99, {3, 1, 1, 10, 20, 44}},
        {4, 99, {4, 1, 1, 10, 20, 44}},          {5, 5, {5, 1, 1, 10, 20, 44, 50}},
        {5, 26, {5, 1, 1, 10, 20, 44, 4}},  // 260 wraps to a byte
        {6, 0x103, {6, 1, 1, 10, 20, 44, 3}},
    };
    for (const Case& c : cases) {
        // Each case records the log length first and expects exactly one new frame after it.
        const std::size_t from = live.emulator.Commands().size();
        live.keyboard->SetLed(3, 2, 10, 20, 300, c.type, c.data);
        ASSERT_TRUE(live.emulator.WaitForCommand(kbemu::kSetLed, kPatience, from));
        EXPECT_EQ(SetLedFramesFrom(live.emulator, from), std::vector<Bytes>{c.frame})
            << "type " << c.type << " data " << c.data;
    }
}

TEST(KeyboardLiveMethods, BadAnimationIsRefusedAndBadCellsAreIgnored) {
    LiveRig live;
    ASSERT_NE(live.keyboard, nullptr);
    // A snapshot that matches no plugged keyboard; it still gets E_INVALIDARG, so the animation
    // type is checked before the device is looked up.
    Keyboard absent(KeyboardFields{.id = u"gone", .deviceId = "gone"}, live.rig.control);
    const std::size_t from = live.emulator.Commands().size();
    for (Keyboard* keyboard : {live.keyboard.get(), &absent}) {
        // Valid animation types are 0 to 6; 7, -1 and 255 must throw.
        for (const std::int32_t type : {7, -1, 255}) {
            try {
                keyboard->SetLed(0, 0, 1, 2, 3, type, 0);
                ADD_FAILURE() << "type " << type << " accepted";
            } catch (const hresult_error& e) {
                EXPECT_EQ(e.code(), E_INVALIDARG_) << "type " << type;
            }
        }
    }
    // Cells outside 0..255 are not cut to 8 bits (256 would be cell 0).
    live.keyboard->SetLed(256, 0, 1, 2, 3, 1, 0);
    live.keyboard->SetLed(0, -1, 1, 2, 3, 1, 0);
    live.keyboard->SetLed(-256, 0, 1, 2, 3, 1, 0);
    // Neither the refused calls nor the out-of-range cells may produce any frame before the probe.
    EXPECT_EQ(live.FramesBeforeProbe(from), std::vector<Bytes>{});
}

TEST(KeyboardLiveMethods, ActiveColourChangesTheFirstLayerOfTheTypeOnly) {
    // Layers: Zoom, Zoom, Teams without keys, Teams; every key at grid cell (0, 0).
    nlohmann::json layout = testing::LayoutWithLayers({2, 2, 4, 4});
    // Empties the first Teams layer, so its cell (0, 0) has no key.
    layout["layers"][2]["keys"] = nlohmann::json::array();
    LiveRig live(layout);
    ASSERT_NE(live.keyboard, nullptr);
    // Takes a fresh daemon snapshot on each call; a layer with no key at (0, 0) reads as a default
    // Color.
    const auto activeColours = [&] {
        std::vector<Color> colours;
        const auto keyboards = live.daemon->Keyboards();
        for (const auto& layer : keyboards.at(0)->Layers()) {
            const auto& key = layer->Keys()[0][0];
            colours.push_back(key ? key->ActiveColor() : Color{});
        }
        return colours;
    };
    const Color before = Argb(4, 5, 6);
    // The layout fixture gives every key the active colour (4, 5, 6).
    ASSERT_EQ(activeColours(), (std::vector<Color>{before, before, Color{}, before}));

    // Red 0x1AA keeps its low byte, 0xAA; only the first type-2 layer changes.
    live.keyboard->SetLedActiveColor(2, 0, 0, 0x1AA, 1, 2);
    // The change does not fall through to the second Teams layer, which keeps its colour.
    live.keyboard->SetLedActiveColor(4, 0, 0, 9, 9, 9);     // first Teams layer: no key there
    live.keyboard->SetLedActiveColor(6, 0, 0, 9, 9, 9);     // no Skype layer
    live.keyboard->SetLedActiveColor(2, 256, 0, 9, 9, 9);   // not cell 0
    live.keyboard->SetLedActiveColor(2, 0, -256, 9, 9, 9);  // not cell 0
    EXPECT_EQ(activeColours(), (std::vector<Color>{Argb(0xAA, 1, 2), before, Color{}, before}));
    // An earlier snapshot keeps its colours.
    EXPECT_EQ(live.keyboard->Layers()[0]->Keys()[0][0]->ActiveColor(), before);
}

// Records the key actions run, with the path they were given.
class RecordingRunner final : public mossfeather::KeyActionRunner {
public:
    // Installs itself as the global runner and restores the previous one on destruction, so tests
    // must not nest or overlap runners out of order.
    RecordingRunner() : previous_(mossfeather::SetKeyActionRunner(this)) {}
    ~RecordingRunner() { mossfeather::SetKeyActionRunner(previous_); }
    // Called from daemon threads, hence the lock; the path argument is ignored because the tests
    // read the stored path from the native layer.
    void Run(const mossfeather::KeyboardActionMacrosWindows& action, std::string) override {
        std::lock_guard lock(mutex_);
        runs_.push_back(action.LayerType());
    }
    std::vector<std::int32_t> Runs() {
        std::lock_guard lock(mutex_);
        return runs_;
    }

private:
    mossfeather::KeyActionRunner* previous_;
    std::mutex mutex_;
    std::vector<std::int32_t> runs_;  // the layer type of each action run
};

TEST(KeyboardLiveMethods, SimulatedPressStoresThePathAndRunsTheKey) {
    RecordingRunner runner;
    LiveRig live(testing::LayoutWithLayers({0, 2}));
    ASSERT_NE(live.keyboard, nullptr);
    const auto path = [&](std::size_t layer) {
        // Reads the native layer under the shared observerLock, as the core's readers do.
        std::shared_lock lock(live.rig.core->observerLock);
        return live.rig.Native("kb")->Layers()[layer]->executablePath;
    };
    const auto stored = path(1);

    // The three misses (bad layer type, absent layer, cell out of range) must neither run anything
    // nor touch the stored path.
    live.keyboard->SimulateKeyPress(-1, 0, 0, u"/bin/none");   // not layer 255
    live.keyboard->SimulateKeyPress(2, 0, 0, u"/bin/none");    // no layer 2
    live.keyboard->SimulateKeyPress(1, 256, 0, u"/bin/none");  // not cell 0
    EXPECT_EQ(runner.Runs(), std::vector<std::int32_t>{});
    EXPECT_EQ(path(1), stored);

    live.keyboard->SimulateKeyPress(1, 0, 0, u"/usr/bin/tool \u00e9");
    // Layer 1 has type 2, which is the value recorded for the run.
    EXPECT_EQ(runner.Runs(), std::vector<std::int32_t>{2});
    // The UTF-16 é is stored as its UTF-8 bytes C3 A9.
    EXPECT_EQ(path(1), std::optional<std::string>("/usr/bin/tool \xC3\xA9"));
    // A cell without a key stores the path and runs nothing.
    live.keyboard->SimulateKeyPress(0, 4, 2, u"/usr/bin/other");
    EXPECT_EQ(runner.Runs(), std::vector<std::int32_t>{2});
    EXPECT_EQ(path(0), std::optional<std::string>("/usr/bin/other"));
}

// The live calls of a snapshot whose keyboard was unplugged fail with why (never a silent
// success) and send nothing, until a keyboard is back under its device id.
TEST(KeyboardLiveMethods, SnapshotOfAnUnpluggedKeyboardFailsUntilItIsBack) {
    LiveRig live;
    ASSERT_NE(live.keyboard, nullptr);
    // The handshake ends once its last command is written; the emulator may read it later.
    ASSERT_TRUE(live.emulator.WaitForCommand(kbemu::kConnect, kPatience));
    live.rig.Unplug("kb");
    // Waits until the daemon has dropped the keyboard, so every call below hits a missing device.
    ASSERT_TRUE(testing::WaitUntil([&] { return live.daemon->Keyboards().empty(); }));

    const std::size_t from = live.emulator.Commands().size();
    // SendDebugCommand is not among the calls that must throw; the heartbeat check at the end
    // still requires that it sent nothing.
    live.keyboard->SendDebugCommand();
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"SetLed", [&] { live.keyboard->SetLed(0, 0, 1, 2, 3, 1, 0); }},
        {"SetLedActiveColor", [&] { live.keyboard->SetLedActiveColor(0, 0, 0, 1, 2, 3); }},
        {"SimulateKeyPress", [&] { live.keyboard->SimulateKeyPress(0, 0, 0, u"/bin/x"); }},
        {"ResetToBootloader", [&] { live.keyboard->ResetToBootloader(); }},
    };
    for (const auto& [name, call] : calls) {
        try {
            call();
            ADD_FAILURE() << name << " answered as done";
        } catch (const hresult_error& e) {
            EXPECT_EQ(e.code(), ERROR_DEVICE_NOT_CONNECTED_) << name;
            EXPECT_EQ(std::string(e.what()), "No keyboard has the id \"kb\".") << name;
        }
    }
    // Model and firmware still answer from the snapshot after the unplug.
    EXPECT_EQ(live.keyboard->Model(), 0);
    EXPECT_EQ(live.keyboard->FirmwareVersion(), 1);

    // Back under the same device id (on another port), the old snapshot reaches it.
    kbemu::Emulator again(testing::LayoutWithLayers({0}));
    live.rig.Plug("kb", again);
    ASSERT_NE(DaemonRig::WaitForKeyboard(*live.daemon, "kb"), nullptr);
    const std::size_t againFrom = again.Commands().size();
    live.keyboard->ResetToBootloader();
    // The old snapshot finds the new emulator by device id alone.
    EXPECT_TRUE(again.WaitForCommand(kbemu::kReset, kPatience, againFrom));
    const auto commands = live.emulator.Commands();
    // After `from`, the old emulator may only have received heartbeats.
    for (std::size_t i = from; i < commands.size(); ++i) {
        EXPECT_EQ(commands[i].code, kbemu::kHeartBeat) << "the unplugged keyboard got " << i;
    }
}

}  // namespace
}  // namespace MossfeatherDaemon

namespace MossfeatherDaemon {
namespace {

// A client writes active colours while snapshots read them.
TEST(KeyboardLiveMethodsConcurrency, ColourWritesBesideSnapshotReads) {
    // Two Zoom layers; the writes target the first one.
    LiveRig live(testing::LayoutWithLayers({2, 2}));
    ASSERT_NE(live.keyboard, nullptr);
    constexpr int kRounds = 200;
    std::thread colours([&] {
        for (int i = 0; i < kRounds; ++i) {
            // i stays below 200, so each channel fits a byte unchanged.
            live.keyboard->SetLedActiveColor(2, 0, 0, i, i, i);
        }
    });
    // Read outside observerLock (the keyboard stays for the whole test), so only the
    // keyboard's own guard orders these reads against the writes.
    mossfeather::Keyboard* native = nullptr;
    {
        std::shared_lock lock(live.rig.core->observerLock);
        native = live.rig.Native("kb");
    }
    for (int i = 0; i < kRounds / 4; ++i) {
        // Each FromNative reads the native keyboard while the writer thread runs.
        EXPECT_EQ(FromNative(*native, nullptr)->Layers().size(), 2u);
    }
    colours.join();
    // After the join, the last write (i = 199) must be the one seen.
    EXPECT_EQ(FromNative(*native, nullptr)->Layers()[0]->Keys()[0][0]->ActiveColor(),
              Argb(kRounds - 1, kRounds - 1, kRounds - 1));
}

// Two clients simulate presses on one layer at once, each storing its path.
TEST(KeyboardLiveMethodsConcurrency, PathWritesFromTwoClients) {
    RecordingRunner runner;
    LiveRig live(testing::LayoutWithLayers({0, 2}));
    ASSERT_NE(live.keyboard, nullptr);
    constexpr int kRounds = 200;
    const auto press = [&](std::u16string path) {
        for (int i = 0; i < kRounds; ++i) {
            // Suffix length is i % 7; the last round, i = 199, adds 199 % 7 = 3 x's for both
            // clients.
            live.keyboard->SimulateKeyPress(1, 0, 0, path + std::u16string(i % 7, u'x'));
        }
    };
    std::thread first(press, u"/usr/bin/a");
    std::thread second(press, u"/usr/bin/b");
    first.join();
    second.join();
    // Each of the 2 × 200 presses runs the key once.
    EXPECT_EQ(runner.Runs().size(), 2u * kRounds);
    std::shared_lock lock(live.rig.core->observerLock);
    const auto path = live.rig.Native("kb")->Layers()[1]->executablePath;
    const std::string last((kRounds - 1) % 7, 'x');  // each client's last path ends so
    // The stored path is one client's whole last path, never a mix of both.
    EXPECT_TRUE(path == "/usr/bin/a" + last || path == "/usr/bin/b" + last)
        << path.value_or("none");
}

}  // namespace
}  // namespace MossfeatherDaemon
