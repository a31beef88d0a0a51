/*
 * Runs the daemon's NotificationIcon over platform::StatusNotifierHost on a private dbus-daemon
 * and checks it from the outside, with sdbus-c++ clients acting as a desktop panel. TestWatcher
 * owns the StatusNotifierWatcher name and records or refuses item registrations. Panel reads the
 * item's properties, fetches the dbusmenu layout, clicks entries and counts LayoutUpdated signals,
 * while Describe and Collect flatten a layout into comparable lines and ids. SniRig wires the
 * icon's services to an emulated keyboard core, a recording launcher and a report list. The tests
 * cover registration, icon changes, menu actions, a refusing watcher, a late watcher and a
 * restarted one.
 */
#include "platform/StatusNotifierHost.h"

#include <gtest/gtest.h>

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "daemon/meeting/DetectorContext.h"
#include "daemon/service/NotificationIcon.h"
#include "platform/testing/CapturingDebugSink.h"
#include "platform/testing/RecordingLauncher.h"
#include "tests/service/TrayFixtures.h"
#include "tests/support/PrivateBus.h"

namespace mossfeather {
namespace {

using Strings = std::vector<std::string>;
using Properties = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<int32_t, Properties, std::vector<sdbus::Variant>>;

constexpr const char* kItem = "org.kde.StatusNotifierItem";
constexpr const char* kMenu = "com.canonical.dbusmenu";

// A status-notifier watcher on the private bus, as a panel runs one: it owns the
// watcher's name and records the items registered with it (or refuses them).
class TestWatcher {
public:
    // With refuse set, every registration fails with AccessDenied, which the icon must report.
    explicit TestWatcher(const std::string& address, bool refuse = false) : refuse_(refuse) {
        connection_ = sdbus::createSessionBusConnectionWithAddress(address);
        object_ = sdbus::createObject(*connection_, "/StatusNotifierWatcher");
        const char* interface = "org.kde.StatusNotifierWatcher";
        object_->registerMethod("RegisterStatusNotifierItem")
            .onInterface(interface)
            .implementedAs([this](const std::string& service) {
                if (refuse_) {
                    throw sdbus::Error("org.freedesktop.DBus.Error.AccessDenied", "no items");
                }
                std::lock_guard lock(mutex_);
                items_.push_back(service);
            });
        // Host registration is accepted and ignored.
        object_->registerMethod("RegisterStatusNotifierHost")
            .onInterface(interface)
            .implementedAs([](const std::string&) {});
        object_->registerProperty("RegisteredStatusNotifierItems")
            .onInterface(interface)
            .withGetter([this] { return Items(); });
        object_->registerProperty("IsStatusNotifierHostRegistered")
            .onInterface(interface)
            .withGetter([] { return true; });
        object_->registerProperty("ProtocolVersion").onInterface(interface).withGetter([] {
            return int32_t{0};
        });
        object_->finishRegistration();
        // The name is claimed only after the object is registered, so a client that reacts to the
        // name appearing finds the methods in place.
        connection_->requestName(interface);
        connection_->enterEventLoopAsync();
    }
    ~TestWatcher() {
        // Stops the event loop before the object goes, so no handler runs during teardown.
        connection_->leaveEventLoop();
        object_.reset();
    }

    Strings Items() {
        std::lock_guard lock(mutex_);
        return items_;
    }

private:
    const bool refuse_;
    std::mutex mutex_;
    Strings items_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
};

// One line per menu entry from a dbusmenu layout: "label [radio|checkmark=state]
// [disabled]", children indented; separators as "---".
void Describe(const Layout& node, const std::string& indent, Strings& out) {
    // Layout fields: get<0> is the id, get<1> the properties and get<2> the children, each child a
    // variant holding another Layout.
    const Properties& properties = node.get<1>();
    const auto text = [&](const char* name) {
        const auto found = properties.find(name);
        return found == properties.end() ? std::string() : found->second.get<std::string>();
    };
    if (text("type") == "separator") {
        out.push_back(indent + "---");
    } else {
        std::string line = indent + text("label");
        // Example: label "Zoom", toggle-type "radio" and toggle-state 0 give "Zoom radio=0"; at()
        // throws when a toggle type comes without a state, which fails the test.
        if (!text("toggle-type").empty()) {
            line += " " + text("toggle-type") + "=" +
                    std::to_string(properties.at("toggle-state").get<int32_t>());
        }
        // Entries count as enabled unless "enabled" is explicitly false.
        if (properties.contains("enabled") && !properties.at("enabled").get<bool>()) {
            line += " disabled";
        }
        out.push_back(line);
    }
    for (const sdbus::Variant& child : node.get<2>()) {
        Describe(child.get<Layout>(), indent + "  ", out);
    }
}

// Talks to the item as a panel does.
class Panel {
public:
    Panel(const std::string& address, const std::string& item)
        : connection_(sdbus::createSessionBusConnectionWithAddress(address)),
          item_(sdbus::createProxy(*connection_, item, "/StatusNotifierItem")),
          menu_(sdbus::createProxy(*connection_, item, "/MenuBar")) {
        // The handler runs on the panel's event-loop thread, so the counter is atomic.
        menu_->uponSignal("LayoutUpdated")
            .onInterface(kMenu)
            .call([this](uint32_t, int32_t parent) {
                // Parent 0 is the root, which means the whole menu changed.
                if (parent == 0) {
                    ++layoutUpdates_;
                }
            });
        menu_->finishRegistration();
        connection_->enterEventLoopAsync();
    }
    ~Panel() { connection_->leaveEventLoop(); }

    // LayoutUpdated signals of the whole menu so far.
    int LayoutUpdates() const { return layoutUpdates_; }

    sdbus::Variant Property(const char* name) {
        return item_->getProperty(name).onInterface(kItem);
    }
    std::string IconName() { return Property("IconName").get<std::string>(); }

    // The root layout and its lines, and the id of each labelled command.
    Strings Menu(std::map<std::string, int32_t>* ids = nullptr) {
        uint32_t revision = 0;
        Layout root;
        // Parent 0, depth -1 and no property names ask for the full tree with every property; the
        // root's own node is not described, only its children.
        menu_->callMethod("GetLayout")
            .onInterface(kMenu)
            .withArguments(int32_t{0}, int32_t{-1}, Strings{})
            .storeResultsTo(revision, root);
        Strings lines;
        for (const sdbus::Variant& child : root.get<2>()) {
            Describe(child.get<Layout>(), "", lines);
            if (ids) {
                // Ids accumulate in the caller's map across calls, and later entries with the same
                // path overwrite earlier ones.
                Collect(child.get<Layout>(), "", *ids);
            }
        }
        return lines;
    }
    void Click(int32_t id) {
        // A "clicked" event with int data 0 and timestamp 0.
        menu_->callMethod("Event").onInterface(kMenu).withArguments(
            id, std::string("clicked"), sdbus::Variant(int32_t{0}), uint32_t{0});
    }
    void Activate() {
        item_->callMethod("Activate").onInterface(kItem).withArguments(int32_t{0}, int32_t{0});
    }

private:
    // Ids by "submenu/label" path.
    static void Collect(const Layout& node, const std::string& prefix,
                        std::map<std::string, int32_t>& ids) {
        const auto& properties = node.get<1>();
        const auto label = properties.contains("label") ? properties.at("label").get<std::string>()
                                                        : std::string();
        // Unlabelled entries such as separators are keyed by the bare prefix, so they overwrite
        // each other.
        ids[prefix + label] = node.get<0>();
        for (const sdbus::Variant& child : node.get<2>()) {
            Collect(child.get<Layout>(), prefix + label + "/", ids);
        }
    }

    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> item_;
    std::unique_ptr<sdbus::IProxy> menu_;
    std::atomic<int> layoutUpdates_{0};
};

struct Report {
    std::string type;
    std::string message;
    bool operator==(const Report&) const = default;
};

// The daemon's icon on a status-notifier host on a private bus, over a core with
// emulated keyboards.
struct SniRig {
    // host is built from bus.Address() in the initializer list, which works because bus is
    // declared before host.
    SniRig()
        : host({.busAddress = bus.Address(),
                .iconThemePath = std::string(MOSSFEATHER_SOURCE_ICONS),
                .callTimeout = std::chrono::seconds(5),
                .menuRefresh = std::chrono::milliseconds(20)}) {
        NotificationIcon::Services services;
        services.core = [this]() -> MossfeatherWindows& { return *keyboards.core; };
        services.detectors = &detectors;
        services.resourceString = [](const std::string& key) {
            // Any other key comes back as itself, so menu text shows the raw key.
            return key == "QuitApp" ? "Quit" : key == "AutoSwitch" ? "Switch layers" : key;
        };
        // Reports can arrive from the icon thread, hence the mutex.
        services.reportException = [this](const std::string& type, const std::string& message) {
            std::lock_guard lock(mutex);
            reports.push_back({type, message});
        };
        services.launcher = &launcher;
        services.uiCommand = "mossfeather-ui";
        icon = std::make_unique<NotificationIcon>(host, std::move(services));
    }
    // Some tests call Shutdown themselves first, so it must tolerate a second call.
    ~SniRig() { icon->Shutdown(); }

    std::vector<Report> Reports() {
        std::lock_guard lock(mutex);
        return reports;
    }
    // The item's bus name once the icon is shown.
    std::string Shown() {
        if (!testing::WaitUntil([&] { return icon->State() == 2; })) {
            // An empty name on timeout; callers assert it is not empty.
            return "";
        }
        return host.ItemBusName(icon->Record().window);
    }

    platform::testing::CapturingDebugSink quiet;
    testing::PrivateBus bus;
    testing::KeyboardCore keyboards;
    DetectorContext detectors{DetectorPlatform{}};
    platform::StatusNotifierHost host;
    platform::testing::RecordingLauncher launcher;
    std::mutex mutex;
    std::vector<Report> reports;
    std::unique_ptr<NotificationIcon> icon;
};

TEST(StatusNotifierHost, ItemRegistersAndAnswersAsAPanelExpects) {
    SniRig rig;
    TestWatcher watcher(rig.bus.Address());
    kbemu::Emulator desk(testing::LayoutOfTypes({0, 2, 6}));
    // Layers of type 0, 2 and 6; the underscore in the id shows up doubled in the menu.
    ASSERT_TRUE(rig.keyboards.Plug("desk_1", desk));
    rig.icon->StartIconThread();
    const std::string item = rig.Shown();
    ASSERT_FALSE(item.empty());
    EXPECT_EQ(watcher.Items(), Strings{item});

    Panel panel(rig.bus.Address(), item);
    // A plugged keyboard alone does not change the icon; it changes only with SetLayerIcon.
    EXPECT_EQ(panel.IconName(), "mossfeather-no-keyboard");
    EXPECT_EQ(panel.Property("Status").get<std::string>(), "Active");
    EXPECT_EQ(panel.Property("Menu").get<sdbus::ObjectPath>(), "/MenuBar");
    EXPECT_EQ(panel.Property("IconThemePath").get<std::string>(), MOSSFEATHER_SOURCE_ICONS);
    const auto tip =
        panel.Property("ToolTip")
            .get<sdbus::Struct<std::string,
                               std::vector<sdbus::Struct<int32_t, int32_t, std::vector<uint8_t>>>,
                               std::string, std::string>>();
    EXPECT_EQ(tip.get<2>(), "MossFeather");

    // The icon follows the layer shown.
    rig.icon->SetLayerIcon(6);
    EXPECT_TRUE(testing::WaitUntil([&] { return panel.IconName() == "mossfeather-skype"; }));
    rig.icon->UpdateAvailable = true;
    // An unknown layer type falls back to the no-keyboard icon, with the update suffix while
    // UpdateAvailable is set.
    rig.icon->SetLayerIcon(1000);
    EXPECT_TRUE(
        testing::WaitUntil([&] { return panel.IconName() == "mossfeather-no-keyboard-update"; }));

    // An underscore in a label reaches the panel doubled: a single one marks an access key.
    std::map<std::string, int32_t> ids;
    EXPECT_EQ(panel.Menu(&ids), (Strings{"Keyboard desk__1", "  Custom (Windows) radio=1",
                                         "  Zoom (Windows) radio=0", "  Skype (Windows) radio=0",
                                         "UpdateAvailableTitle!", "Switch layers", "---", "Quit"}));

    // A click on the Zoom item switches the keyboard to its Zoom layer.
    ASSERT_TRUE(ids.contains("Keyboard desk__1/Zoom (Windows)"));
    panel.Click(ids["Keyboard desk__1/Zoom (Windows)"]);
    ASSERT_TRUE(desk.WaitForCommand(kbemu::kSwitchLayer, testing::kTrayPatience));
    // Zoom is the keyboard's layer index 1.
    EXPECT_EQ(testing::SwitchesReceived(desk), std::vector<int>{1});
    // The update flag is still set, so the Zoom icon carries the suffix.
    EXPECT_TRUE(testing::WaitUntil([&] { return panel.IconName() == "mossfeather-zoom-update"; }));

    // Automatic switching, toggled from the menu, shows checked in the next layout.
    panel.Click(ids["Switch layers"]);
    EXPECT_TRUE(rig.icon->AutoSwitchEnabled);
    EXPECT_EQ(panel.Menu()[5], "Switch layers checkmark=1");

    // A left click starts the UI application.
    panel.Activate();
    EXPECT_EQ(rig.launcher.Programs(), std::vector<Strings>{{"mossfeather-ui"}});

    rig.icon->Shutdown();
    EXPECT_EQ(rig.icon->State(), 0);
    EXPECT_TRUE(rig.Reports().empty());
}

TEST(StatusNotifierHost, ARefusalIsTheShellRefusingTheIcon) {
    SniRig rig;
    TestWatcher refusing(rig.bus.Address(), /*refuse=*/true);
    rig.icon->StartIconThread();
    // Waits first for the report, then for the state to drop to 0.
    ASSERT_TRUE(testing::WaitUntil([&] { return !rig.Reports().empty(); }));
    ASSERT_TRUE(testing::WaitUntil([&] { return rig.icon->State() == 0; }));
    rig.icon->Shutdown();  // joins the ended thread
    // The report carries ECONNREFUSED as a number.
    EXPECT_EQ(rig.Reports(),
              (std::vector<Report>{{"InvalidOperationException",
                                    "Showing notification icon with Shell_NotifyIcon failed with " +
                                        std::to_string(ECONNREFUSED)}}));
    // The daemon goes on without its icon: keyboards still come and switch.
    kbemu::Emulator desk(testing::LayoutOfTypes({0, 2}));
    ASSERT_TRUE(rig.keyboards.Plug("desk", desk));
    rig.keyboards.core->GetKeyboards().at(0)->SwitchLayer(1);
    EXPECT_TRUE(desk.WaitForCommand(kbemu::kSwitchLayer, testing::kTrayPatience));
    // Still accepted with no icon shown.
    rig.icon->SetLayerIcon(2);
}

TEST(StatusNotifierHost, APanelThatStartsAfterTheIconGetsIt) {
    SniRig rig;
    rig.icon->StartIconThread();  // no watcher yet: the item waits for one
    // The item is up on the bus and has a name before any watcher exists.
    const std::string item = rig.Shown();
    ASSERT_FALSE(item.empty());
    rig.icon->SetLayerIcon(2);
    TestWatcher watcher(rig.bus.Address());
    // The item registers by itself once the watcher's name appears.
    EXPECT_TRUE(testing::WaitUntil([&] { return watcher.Items() == Strings{item}; }));
    Panel panel(rig.bus.Address(), item);
    // The panel sees the layer icon that was set before it existed.
    EXPECT_EQ(panel.IconName(), "mossfeather-zoom");
    EXPECT_TRUE(rig.Reports().empty());
}

TEST(StatusNotifierHost, TheMenuAnnouncesItsChangesToAPanelThatKeepsIt) {
    SniRig rig;
    TestWatcher watcher(rig.bus.Address());
    rig.icon->StartIconThread();
    const std::string item = rig.Shown();
    ASSERT_FALSE(item.empty());
    Panel panel(rig.bus.Address(), item);
    std::map<std::string, int32_t> ids;
    // With no keyboard, the menu holds only the fixed entries.
    EXPECT_EQ(panel.Menu(&ids), (Strings{"Switch layers", "---", "Quit"}));

    // A keyboard comes: the panel hears of it without opening the menu.
    kbemu::Emulator desk(testing::LayoutOfTypes({0, 2}));
    ASSERT_TRUE(rig.keyboards.Plug("desk", desk));
    // The signal arrives without the panel asking for the layout.
    ASSERT_TRUE(testing::WaitUntil([&] { return panel.LayoutUpdates() > 0; }));
    EXPECT_EQ(panel.Menu(&ids),
              (Strings{"Keyboard desk", "  Custom (Windows) radio=1", "  Zoom (Windows) radio=0",
                       "Switch layers", "---", "Quit"}));

    // A choice that changes a check, and a layer the keyboard switched to itself.
    int before = panel.LayoutUpdates();
    panel.Click(ids["Switch layers"]);
    ASSERT_TRUE(testing::WaitUntil([&] { return panel.LayoutUpdates() > before; }));
    before = panel.LayoutUpdates();
    // A switch made through the core, not the menu, must also announce a layout change.
    rig.keyboards.core->GetKeyboards().at(0)->SwitchLayer(1);
    ASSERT_TRUE(testing::WaitUntil([&] { return panel.LayoutUpdates() > before; }));
    EXPECT_EQ(panel.Menu(),
              (Strings{"Keyboard desk", "  Custom (Windows) radio=0", "  Zoom (Windows) radio=1",
                       "Switch layers checkmark=1", "---", "Quit"}));
}

TEST(StatusNotifierHost, APanelRestartGetsTheItemRegisteredAgain) {
    SniRig rig;
    std::optional<TestWatcher> watcher;
    // Held in an optional so that the same name can disappear and return.
    watcher.emplace(rig.bus.Address());
    rig.icon->StartIconThread();
    const std::string item = rig.Shown();
    ASSERT_FALSE(item.empty());
    EXPECT_EQ(watcher->Items(), Strings{item});

    // Destroying the watcher closes its connection, so its name leaves the bus.
    watcher.reset();  // the panel goes away
    watcher.emplace(rig.bus.Address());
    EXPECT_TRUE(testing::WaitUntil([&] { return watcher->Items() == Strings{item}; }));
    // The item stays shown the whole time and only registers again.
    EXPECT_EQ(rig.icon->State(), 2);
}

}  // namespace
}  // namespace mossfeather
