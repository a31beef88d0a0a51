/*
 * Tests NotificationIcon: its layer image and tray record, the menu it builds from a MenuState,
 * the icon thread on an in-memory tray host, and layer changes made from several threads.
 * RecordingTrayHost wraps InMemoryTrayHost and logs each Notify request. TrayRig wires the icon's
 * Services (core, detectors, resource strings, quit, exception reports, launcher) to recorders, so
 * menu commands and failures can be observed. The icon thread is started with StartIconThread and
 * is known to be up once the host's message loop runs. Shutdown stops it, and TrayRig's destructor
 * calls Shutdown. Clicks and menu choices are simulated through the host.
 */
#include "daemon/service/NotificationIcon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "daemon/meeting/DetectorContext.h"
#include "platform/StatusNotifierHost.h"
#include "platform/testing/CapturingDebugSink.h"
#include "platform/testing/RecordingLauncher.h"
#include "tests/service/TrayFixtures.h"
#include "tests/support/WaitUntil.h"

namespace mossfeather {
namespace {

using platform::InMemoryTrayHost;
using platform::TrayIconRecord;
using platform::TrayMenu;
using platform::TrayMenuItem;
using platform::TrayRequest;
using testing::WaitUntil;
using Kind = TrayMenuItem::Kind;
using Strings = std::vector<std::string>;

// The in-memory host, remembering every request it was sent.
class RecordingTrayHost final : public platform::TrayHost {
public:
    // Every call is forwarded to the in-memory host, so images and windows behave as they do
    // there.
    platform::IconImage LoadIconImage(int resourceId) override {
        return images.LoadIconImage(resourceId);
    }
    void DestroyIconImage(platform::IconImage image) override { images.DestroyIconImage(image); }
    // The request is logged before it is forwarded, so a refused request still shows in the log.
    bool Notify(TrayRequest request, const TrayIconRecord& record) override {
        requests.emplace_back(request, record);
        return images.Notify(request, record);
    }
    platform::TrayWindow CreateTrayWindow(platform::TrayWindowProcedure& p) override {
        return images.CreateTrayWindow(p);
    }
    void DestroyTrayWindow(platform::TrayWindow window) override {
        images.DestroyTrayWindow(window);
    }
    void RunMessageLoop(platform::TrayWindow window) override { images.RunMessageLoop(window); }
    void PostQuit(platform::TrayWindow window) override { images.PostQuit(window); }

    InMemoryTrayHost images;
    // Each Notify sent, in order, with the record exactly as it was passed.
    std::vector<std::pair<TrayRequest, TrayIconRecord>> requests;
};

// --- the layer icon ---

TEST(NotificationIcon, StartsEmptyWithItsRecord) {
    InMemoryTrayHost host;
    NotificationIcon icon(host);
    // A new icon has no thread (state 0), no image and a zero window in its record. Its record
    // already has id 1, the message, icon and tip flags, the tooltip and version 4.
    EXPECT_EQ(icon.State(), 0);
    EXPECT_FALSE(icon.AutoSwitchEnabled);
    EXPECT_FALSE(icon.UpdateAvailable);
    EXPECT_EQ(icon.LayerIconImage(), 0u);
    const TrayIconRecord record = icon.Record();
    EXPECT_EQ(record.window, 0u);
    EXPECT_EQ(record.id, 1u);
    EXPECT_EQ(record.flags, platform::kTrayMessage | platform::kTrayIcon | platform::kTrayTip);
    EXPECT_EQ(record.callbackMessage, 0x8001u);
    EXPECT_EQ(record.icon, 0u);
    EXPECT_EQ(record.tooltip, "MossFeather");
    EXPECT_EQ(record.version, 4u);
}

TEST(NotificationIcon, ShowsTheIconOfEachLayerType) {
    struct Case {
        int layerType;
        int icon;
        int iconWithUpdate;
    };
    // The middle column is the expected resource per layer type, and the last column is used when
    // UpdateAvailable is set. Types 2 to 9 share an icon in pairs. Types 1000, 10 and -1 give the
    // same icon as type 1.
    const Case cases[] = {
        {0, 106, 114},    {1, 101, 109},  {2, 102, 110},  {3, 102, 110}, {4, 103, 111},
        {5, 103, 111},    {6, 104, 112},  {7, 104, 112},  {8, 105, 113}, {9, 105, 113},
        {1000, 101, 109}, {10, 101, 109}, {-1, 101, 109},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layerType);
        for (bool update : {false, true}) {
            RecordingTrayHost host;
            NotificationIcon icon(host);
            icon.UpdateAvailable = update;
            icon.SetLayerIcon(c.layerType);
            EXPECT_EQ(host.images.ResourceOf(icon.LayerIconImage()),
                      update ? c.iconWithUpdate : c.icon);
            // Even without a running thread, each SetLayerIcon sends exactly one Modify request.
            // That request carries only the icon flag and the new image.
            ASSERT_EQ(host.requests.size(), 1u);
            const auto& [request, record] = host.requests[0];
            EXPECT_EQ(request, TrayRequest::Modify);
            EXPECT_EQ(record.id, 1u);
            EXPECT_EQ(record.flags, platform::kTrayIcon);
            EXPECT_EQ(record.icon, icon.LayerIconImage());
        }
    }
}

TEST(NotificationIcon, KeepsExactlyOneImageAcrossCalls) {
    InMemoryTrayHost host;
    {
        NotificationIcon icon(host);
        icon.SetLayerIcon(3);
        const auto first = icon.LayerIconImage();
        icon.SetLayerIcon(1000);
        // The second call loads a new image and destroys the first one. That makes two loads with
        // one image alive, and ResourceOf reports the destroyed handle as nullopt.
        EXPECT_EQ(host.LoadedImages(), 2);
        EXPECT_EQ(host.LiveImages(), 1);
        EXPECT_EQ(host.ResourceOf(first), std::nullopt);
        EXPECT_EQ(host.ResourceOf(icon.LayerIconImage()), 101);
    }
    EXPECT_EQ(host.LiveImages(), 0);  // the icon's destruction releases its image
}

TEST(NotificationIcon, InstanceIsTheLayerIconOnTheStatusNotifierHost) {
    // The process's host names its images in the icon theme the build ships.
    ::setenv("MOSSFEATHER_ICON_THEME_PATH", MOSSFEATHER_SOURCE_ICONS, 1);
    NotificationIcon& icon = NotificationIcon::Instance();
    EXPECT_EQ(&icon, &NotificationIcon::Instance());
    ASSERT_NE(dynamic_cast<platform::StatusNotifierHost*>(&platform::DefaultTrayHost()), nullptr);
    // The free function sets the layer on the singleton, which gets a nonzero image without a
    // thread.
    ShowLayerIcon(4);
    EXPECT_NE(icon.LayerIconImage(), 0u);
    EXPECT_EQ(icon.State(), 0);  // no icon thread until the entry starts it
}

// --- the menu ---

NotificationIcon::MenuState Texts(NotificationIcon::MenuState state) {
    // Fills in the three texts BuildMenu reads, so the expected lines can use short words.
    state.autoSwitchText = "Auto";
    state.quitText = "Quit";
    state.updateTitleText = "Update";
    return state;
}

// One line per item: "id text [radio] [checked] [disabled]", submenus indented.
void Describe(const std::vector<TrayMenuItem>& items, const std::string& indent, Strings& out) {
    for (const TrayMenuItem& item : items) {
        if (item.kind == Kind::Separator) {
            out.push_back(indent + "---");
            continue;
        }
        std::string line = indent;
        // Only command items show an id; submenu headers show only their text.
        if (item.kind == Kind::Command) {
            line += std::to_string(item.id) + " ";
        }
        line += item.text;
        line += item.radioCheck ? " radio" : "";
        line += item.checked ? " checked" : "";
        line += item.disabled ? " disabled" : "";
        // Layer commands carry their keyboard id and layer type as "@key:value".
        if (item.kind == Kind::Command && !item.dataKey.empty()) {
            line += " @" + item.dataKey + ":" + std::to_string(item.dataValue);
        }
        out.push_back(line);
        // Children are indented two more spaces; items without children add nothing.
        Describe(item.items, indent + "  ", out);
    }
}

Strings Describe(const TrayMenu& menu) {
    Strings lines;
    Describe(menu.items, "", lines);
    return lines;
}

TEST(NotificationIconMenu, BuildsThePartsInOrderFromTheState) {
    using Keyboard = NotificationIcon::MenuKeyboard;
    // The fields are name, device id, layer types in order and current type. Here the current type
    // is 2.
    const Keyboard zoomDesk{"Desk", "hid-1", {0, 2, 3}, 2};
    struct Case {
        const char* name;
        NotificationIcon::MenuState state;
        Strings lines;
    };
    // Quit is 1, Auto is 2 and Update is 3. Layer items number from 5, counting on across
    // keyboards. Order: keyboard submenus, Update when available, Auto, separator, Quit. In these
    // cases types 1, 3 and 9 are listed only when they are the current type, and every item of the
    // current type is checked. An unnamed type shows its number, and a missing current type checks
    // nothing. Auto is disabled during a meeting, and layer items only when auto-switch is also
    // on.
    const Case cases[] = {
        {"no keyboard", {}, {"2 Auto", "---", "1 Quit"}},
        {"no keyboard, an update",
         {.updateAvailable = true},
         {"3 Update!", "2 Auto", "---", "1 Quit"}},
        {"Windows variant current: the macOS one is not listed",
         {.keyboards = {zoomDesk}},
         {"Desk", "  5 Custom (Windows) radio @hid-1:0",
          "  6 Zoom (Windows) radio checked @hid-1:2", "2 Auto", "---", "1 Quit"}},
        {"macOS variant current: both listed, only it checked",
         {.keyboards = {{"Desk", "hid-1", {2, 3}, 3}}},
         {"Desk", "  5 Zoom (Windows) radio @hid-1:2", "  6 Zoom (macOS) radio checked @hid-1:3",
          "2 Auto", "---", "1 Quit"}},
        {"two layers of the current type are both checked; Custom (macOS) not current",
         {.keyboards = {{"Desk", "hid-1", {4, 1, 4, 6}, 4}}},
         {"Desk", "  5 Teams (Windows) radio checked @hid-1:4",
          "  6 Teams (Windows) radio checked @hid-1:4", "  7 Skype (Windows) radio @hid-1:6",
          "2 Auto", "---", "1 Quit"}},
        {"a meeting runs with automatic switching on: every layer item and Auto disabled",
         {.keyboards = {{"Desk", "hid-1", {0, 4}, 4}},
          .autoSwitchEnabled = true,
          .meetingAppRunning = true},
         {"Desk", "  5 Custom (Windows) radio disabled @hid-1:0",
          "  6 Teams (Windows) radio checked disabled @hid-1:4", "2 Auto checked disabled", "---",
          "1 Quit"}},
        {"a meeting runs with automatic switching off: layer items enabled",
         {.keyboards = {{"Desk", "hid-1", {0, 4}, 4}}, .meetingAppRunning = true},
         {"Desk", "  5 Custom (Windows) radio @hid-1:0",
          "  6 Teams (Windows) radio checked @hid-1:4", "2 Auto disabled", "---", "1 Quit"}},
        {"ids run on over keyboards; update between keyboards and Auto; unnamed types by number",
         {.keyboards = {{"A", "hid-a", {8, 9}, 8}, {"B", "hid-b", {0, 12}, std::nullopt}},
          .autoSwitchEnabled = true,
          .updateAvailable = true},
         {"A", "  5 Google Meet (Windows) radio checked @hid-a:8", "B",
          "  6 Custom (Windows) radio @hid-b:0", "  7 12 (Windows) radio @hid-b:12", "3 Update!",
          "2 Auto checked", "---", "1 Quit"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Describe(NotificationIcon::BuildMenu(Texts(c.state))), c.lines);
    }
}

// --- the icon thread on the in-memory host ---

struct Report {
    // The defaulted equality lets whole report lists be compared with EXPECT_EQ.
    std::string type;
    std::string message;
    bool operator==(const Report&) const = default;
};

// An icon over an in-memory host and a core with emulated keyboards; crash reports,
// quits and launches are recorded.
struct TrayRig {
    TrayRig() {
        NotificationIcon::Services services;
        services.core = [this]() -> MossfeatherWindows& { return *keyboards.core; };
        services.detectors = &detectors;
        // Wraps each key in angle brackets, so a menu text shows which resource key it came from.
        services.resourceString = [](const std::string& key) { return "<" + key + ">"; };
        services.quit = [this] { ++quits; };
        // Locked because reports arrive from the icon thread while the test reads them.
        services.reportException = [this](const std::string& type, const std::string& message) {
            std::lock_guard lock(mutex);
            reports.push_back({type, message});
        };
        services.launcher = &launcher;
        // Fixed strings that the left click and the update item must pass to the launcher
        // unchanged.
        services.downloadsPage = "https://example.test/downloads";
        services.uiCommand = "/opt/mossfeather/bin/mossfeather";
        icon = std::make_unique<NotificationIcon>(host, std::move(services));
    }
    // Stops the icon thread before the icon and the host it draws on are destroyed.
    ~TrayRig() { icon->Shutdown(); }

    bool Start() {
        icon->StartIconThread();
        // True once the host's message loop runs within kTrayPatience.
        return host.WaitForLoop(testing::kTrayPatience).has_value();
    }
    std::vector<Report> Reports() {
        std::lock_guard lock(mutex);
        return reports;
    }
    // The command id of the menu item with this text under the keyboard's submenu.
    static uint32_t ItemId(const TrayMenu& menu, const std::string& keyboard,
                           const std::string& text) {
        // Searches only the submenu with this keyboard's title. It returns 0 when there is no
        // match, and command ids in these menus start at 1.
        for (const TrayMenuItem& submenu : menu.items) {
            if (submenu.kind == Kind::Submenu && submenu.text == keyboard) {
                for (const TrayMenuItem& item : submenu.items) {
                    if (item.text == text) {
                        return item.id;
                    }
                }
            }
        }
        return 0;
    }

    platform::testing::CapturingDebugSink quiet;
    testing::KeyboardCore keyboards;
    DetectorContext detectors{DetectorPlatform{}};
    InMemoryTrayHost host;
    platform::testing::RecordingLauncher launcher;
    std::atomic<int> quits{0};
    std::mutex mutex;
    std::vector<Report> reports;
    std::unique_ptr<NotificationIcon> icon;
};

TEST(NotificationIconTray, ShowsIcon101UntilShutdownThenLeavesNothing) {
    TrayRig rig;
    ASSERT_TRUE(rig.Start());
    // State 2 means the loop is running. The icon starts with resource 101 and the product tooltip
    // until a layer is set.
    EXPECT_EQ(rig.icon->State(), 2);
    const auto window = rig.icon->Record().window;
    EXPECT_EQ(rig.host.ShownIcon(window, 1), 101);
    EXPECT_EQ(rig.host.ShownTooltip(window, 1), "MossFeather");
    rig.icon->SetLayerIcon(2);
    EXPECT_EQ(rig.host.ShownIcon(window, 1), 102);

    rig.icon->StartIconThread();  // at most once
    // Shutdown removes the shown icon and returns to state 0, but keeps the layer image alive.
    rig.icon->Shutdown();
    EXPECT_EQ(rig.icon->State(), 0);
    EXPECT_EQ(rig.host.ShownIcon(window, 1), std::nullopt);
    EXPECT_EQ(rig.host.LiveImages(), 1);  // only the layer image, kept for the layer icon
    EXPECT_TRUE(rig.Reports().empty());
}

TEST(NotificationIconTray, FailuresReportTheirTextsAndWhatGoesOn) {
    enum Fault { NoWindow, NoImage, Refused, MenuFailed, MenuClosed };
    struct Case {
        Fault fault;
        std::vector<Report> reports;
        bool loopRuns;
    };
    // A missing window ends the thread silently. A failed image load is reported with its code,
    // and the icon is shown without an image. A refused add is reported and the thread ends. A
    // failed menu is reported and the loop goes on. A closed menu does nothing.
    const Case cases[] = {
        {NoWindow, {}, false},
        {NoImage, {{"IOException", "Failed to load notification icon with -2"}}, true},
        {Refused,
         {{"InvalidOperationException",
           "Showing notification icon with Shell_NotifyIcon failed with 2"}},
         false},
        {MenuFailed,
         {{"InvalidOperationException", "Showing icon context menu failed with 1400"}},
         true},
        {MenuClosed, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        TrayRig rig;
        rig.host.FailWindows(c.fault == NoWindow);
        rig.host.FailLoads(c.fault == NoImage ? -2 : 0);
        rig.host.RefuseAdds(c.fault == Refused ? 2 : 0);
        rig.icon->StartIconThread();
        if (c.loopRuns) {
            ASSERT_TRUE(rig.host.WaitForLoop(testing::kTrayPatience));
            ASSERT_TRUE(rig.host.RightClick());
            // Choosing 0 picks no command. For MenuFailed the second argument makes showing the
            // menu fail with that code.
            ASSERT_TRUE(rig.host.Choose(0, c.fault == MenuFailed ? 1400 : 0));
            EXPECT_EQ(rig.icon->State(), 2);
            if (c.fault == NoImage) {  // shown without an image
                EXPECT_EQ(rig.host.ShownIcon(rig.icon->Record().window, 1), std::nullopt);
                EXPECT_TRUE(rig.host.ShownTooltip(rig.icon->Record().window, 1));
            }
        } else {
            ASSERT_TRUE(testing::WaitUntil([&] { return rig.icon->State() == 0; }));
            // The thread has ended on its own, so Shutdown must still return cleanly.
            rig.icon->Shutdown();  // the thread has ended by itself
            EXPECT_FALSE(rig.host.LoopRunning());
        }
        EXPECT_EQ(rig.Reports(), c.reports);
    }
}

TEST(NotificationIconTray, MenuCommandsQuitToggleOpenAndLeftClickLaunches) {
    TrayRig rig;
    ASSERT_TRUE(rig.Start());
    auto menu = rig.host.RightClick();
    ASSERT_TRUE(menu);
    // With no keyboards the menu holds only Auto, the separator and Quit, its texts taken from
    // resource keys.
    EXPECT_EQ(Describe(*menu), (Strings{"2 <AutoSwitch>", "---", "1 <QuitApp>"}));

    // Each choice of Auto flips AutoSwitchEnabled.
    ASSERT_TRUE(rig.host.Choose(2));
    EXPECT_TRUE(rig.icon->AutoSwitchEnabled);
    ASSERT_TRUE(rig.host.Choose(2));
    EXPECT_FALSE(rig.icon->AutoSwitchEnabled);

    // The update item is there only with an update; a stale id does nothing.
    ASSERT_TRUE(rig.host.Choose(3));
    EXPECT_TRUE(rig.launcher.Paths().empty());
    rig.icon->UpdateAvailable = true;
    menu = rig.host.RightClick();
    ASSERT_TRUE(menu && menu->FindCommand(3));
    // The update item's text is its resource text followed by "!". Choosing it opens the downloads
    // page as a path.
    EXPECT_EQ(menu->FindCommand(3)->text, "<UpdateAvailableTitle>!");
    ASSERT_TRUE(rig.host.Choose(3));
    EXPECT_EQ(rig.launcher.Paths(), Strings{"https://example.test/downloads"});

    // A left click starts the UI command as a program rather than opening it as a path.
    ASSERT_TRUE(rig.host.LeftClick());
    EXPECT_EQ(rig.launcher.Programs(), std::vector<Strings>{{"/opt/mossfeather/bin/mossfeather"}});

    EXPECT_EQ(rig.quits, 0);
    // Quit calls the quit service once and leaves the thread running.
    ASSERT_TRUE(rig.host.Choose(1));
    EXPECT_EQ(rig.quits, 1);
    EXPECT_EQ(rig.icon->State(), 2);  // the entry ends the loop at shutdown
}

TEST(NotificationIconTray, MeetingWithAutoSwitchDisablesTheLayerItems) {
    TrayRig rig;
    // Layer 0 is current, so Custom is checked. A meeting app running with auto-switch on disables
    // both layer items and Auto.
    kbemu::Emulator desk(testing::LayoutOfTypes({0, 4}));
    ASSERT_TRUE(rig.keyboards.Plug("desk", desk));
    ASSERT_TRUE(rig.Start());
    rig.detectors.teamsRunning = true;
    rig.icon->AutoSwitchEnabled = true;
    const auto menu = rig.host.RightClick();
    ASSERT_TRUE(menu);
    EXPECT_EQ(Describe(*menu),
              (Strings{"Keyboard desk", "  5 Custom (Windows) radio checked disabled @desk:0",
                       "  6 Teams (Windows) radio disabled @desk:4",
                       "2 <AutoSwitch> checked disabled", "---", "1 <QuitApp>"}));
}

TEST(NotificationIconTray, LayerItemSwitchesItsOwnKeyboardAfterOthersCameAndWent) {
    TrayRig rig;
    kbemu::Emulator first(testing::LayoutOfTypes({0, 2}));
    kbemu::Emulator second(testing::LayoutOfTypes({4, 0, 2}));
    kbemu::Emulator third(testing::LayoutOfTypes({0, 2}));
    ASSERT_TRUE(rig.keyboards.Plug("first", first));
    ASSERT_TRUE(rig.keyboards.Plug("second", second));
    ASSERT_TRUE(rig.Start());
    const auto menu = rig.host.RightClick();
    ASSERT_TRUE(menu);
    // The ids are read while both keyboards are present; 0 would mean the item is missing.
    const uint32_t secondZoom = TrayRig::ItemId(*menu, "Keyboard second", "Zoom (Windows)");
    const uint32_t firstZoom = TrayRig::ItemId(*menu, "Keyboard first", "Zoom (Windows)");
    ASSERT_NE(secondZoom, 0u);
    ASSERT_NE(firstZoom, 0u);

    // While the menu is open the first keyboard goes and another comes: the second is
    // now first in the list and the newcomer holds its old place.
    ASSERT_TRUE(rig.keyboards.Unplug("first"));
    ASSERT_TRUE(rig.keyboards.Plug("third", third));
    const auto window = rig.icon->Record().window;
    // Setting type 1000 shows 101, so a later 102 proves the switch updated the icon.
    rig.icon->SetLayerIcon(1000);

    // Items find their keyboard by device id, not by list position. Choosing second's item sends
    // second's layer index 2 from {4, 0, 2} and shows the icon of type 2.
    ASSERT_TRUE(rig.host.Choose(secondZoom));
    ASSERT_TRUE(second.WaitForCommand(kbemu::kSwitchLayer, testing::kTrayPatience));
    EXPECT_EQ(testing::SwitchesReceived(second), std::vector<int>{2});
    EXPECT_EQ(rig.host.ShownIcon(window, 1), 102);

    // The first keyboard's item finds its keyboard gone: nothing is switched or shown.
    rig.icon->SetLayerIcon(1000);
    // The first keyboard is gone, so its item changes nothing and the icon stays at 101.
    ASSERT_TRUE(rig.host.Choose(firstZoom));
    EXPECT_EQ(rig.host.ShownIcon(window, 1), 101);
    EXPECT_TRUE(testing::SwitchesReceived(third).empty());
    EXPECT_TRUE(testing::SwitchesReceived(first).empty());
    EXPECT_EQ(testing::SwitchesReceived(second), std::vector<int>{2});
}

TEST(NotificationIconConcurrency, CallsFromManyThreadsKeepOneImage) {
    InMemoryTrayHost host;
    NotificationIcon icon(host);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&icon, t] {
            // Four threads make 100 calls each, 400 in all. Each call loads one image and releases
            // the one it replaces.
            for (int i = 0; i < 100; ++i) {
                icon.SetLayerIcon((t * 2 + i) % 10);
            }
        });
    }
    // Flips UpdateAvailable while the layer calls run, so loads mix both icon variants.
    std::thread flipper([&icon] {
        for (int i = 0; i < 100; ++i) {
            icon.UpdateAvailable = i % 2 == 0;
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    flipper.join();
    EXPECT_EQ(host.LoadedImages(), 400);
    // Whatever order the calls ran in, exactly one image survives, and it is the icon's current
    // one.
    EXPECT_EQ(host.LiveImages(), 1);
    EXPECT_TRUE(host.ResourceOf(icon.LayerIconImage()).has_value());
}

TEST(NotificationIconConcurrency, LayerChangesWhileTheThreadStartsAndStops) {
    InMemoryTrayHost host;
    NotificationIcon icon(host);
    std::atomic<bool> done{false};
    std::atomic<int> changes{0};
    std::thread changer([&] {
        for (int i = 0; !done; ++i) {
            icon.SetLayerIcon(i % 10);
            ++changes;
        }
    });
    // Changes are under way before the start and go on past the stop.
    ASSERT_TRUE(WaitUntil([&] { return changes > 0; }));
    icon.StartIconThread();
    ASSERT_TRUE(host.WaitForLoop(testing::kTrayPatience));
    // A round trip through the running loop, made while layer changes continue.
    ASSERT_TRUE(host.Choose(0));
    // On a busy machine the changer may not have run yet.
    ASSERT_TRUE(testing::WaitUntil([&] { return changes > 0; }));
    icon.Shutdown();
    const int atStop = changes;
    // Changes must keep working after Shutdown, not only before it.
    ASSERT_TRUE(WaitUntil([&] { return changes > atStop; }));
    done = true;
    changer.join();
    EXPECT_EQ(icon.State(), 0);
    // After the stop, only the layer image is alive; the thread's state is back to 0.
    EXPECT_EQ(host.LiveImages(), 1);
}

}  // namespace
}  // namespace mossfeather
