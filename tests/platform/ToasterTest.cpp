#include "platform/Toaster.h"

#include <gtest/gtest.h>

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/CapturingDebugSink.h"
#include "tests/support/NotificationServer.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/WaitUntil.h"

namespace mossfeather::platform {
namespace {

using mossfeather::testing::NotificationServer;
using mossfeather::testing::PrivateBus;
using mossfeather::testing::SessionBusScope;
using testing::CapturingDebugSink;

using mossfeather::testing::WaitUntil;

TEST(DBusToaster, ShowReturnsWhileTheServerIsBusyAndEveryToastArrives) {
    PrivateBus bus;
    SessionBusScope scope(bus.Address());
    NotificationServer server(bus.Address(), /*hold=*/true);
    DBusToaster toaster;
    toaster.Show("Layer switched", "Zoom layer on Lumen");
    // The first call waits in the server; these return all the same.
    toaster.Show("Layer switched", std::string("Keyboard \xFF\x00 1", 13));
    toaster.Show("%s %n", "%d");
    EXPECT_TRUE(server.Shown().empty());
    server.Release();
    ASSERT_TRUE(WaitUntil([&] { return server.Shown().size() == 3; }));
    EXPECT_EQ(server.Shown(),
              (std::vector<std::string>{"MossFeather: Layer switched / Zoom layer on Lumen",
                                        "MossFeather: Layer switched / Keyboard \xEF\xBF\xBD 1",
                                        "MossFeather: %s %n / %d"}));
}

TEST(DBusToaster, NotificationsCarryTheApplicationsIcon) {
    PrivateBus bus;
    SessionBusScope scope(bus.Address());
    NotificationServer server(bus.Address());
    {
        DBusToaster toaster("file:///opt/mossfeather/icon.svg");
        toaster.Show("a", "b");
        ASSERT_TRUE(WaitUntil([&] { return server.Icons().size() == 1; }));
    }
    EXPECT_EQ(server.Icons(), std::vector<std::string>{"file:///opt/mossfeather/icon.svg"});

    // The default is the application's icon (the menu entry's, not a tray state's), found
    // where the tray finds its icons.
    const char* const set = std::getenv("MOSSFEATHER_ICON_THEME_PATH");
    const std::string saved = set ? set : "";
    ::setenv("MOSSFEATHER_ICON_THEME_PATH", MOSSFEATHER_SOURCE_ICONS, 1);
    const std::string icon = DBusToaster::ApplicationIcon();
    ::setenv("MOSSFEATHER_ICON_THEME_PATH", "/nonexistent", 1);
    const std::string none = DBusToaster::ApplicationIcon();
    set ? ::setenv("MOSSFEATHER_ICON_THEME_PATH", saved.c_str(), 1)
        : ::unsetenv("MOSSFEATHER_ICON_THEME_PATH");
    EXPECT_EQ(icon, std::string("file://") + MOSSFEATHER_SOURCE_ICONS +
                        "/hicolor/scalable/apps/mossfeather.svg");
    EXPECT_EQ(none, "");
}

TEST(DBusToaster, WithoutAServerItTracesAndGoesOn) {
    PrivateBus bus;
    SessionBusScope scope(bus.Address());
    CapturingDebugSink debug;
    DBusToaster toaster;
    toaster.Show("Update available", "A new version");
    ASSERT_TRUE(WaitUntil([&] {
        return debug.Text().find("Toast not shown") != std::string::npos;
    })) << debug.Text();

    NotificationServer server(bus.Address());
    toaster.Show("Update available", "Again");
    ASSERT_TRUE(WaitUntil([&] { return server.Shown().size() == 1; }));
    EXPECT_EQ(server.Shown(), std::vector<std::string>{"MossFeather: Update available / Again"});
}

TEST(DBusToaster, WithoutABusItTracesAndGoesOn) {
    SessionBusScope scope("unix:path=/nonexistent/mossfeather-bus");
    CapturingDebugSink debug;
    {
        DBusToaster toaster;
        toaster.Show("Layer switched", "Zoom");
        ASSERT_TRUE(
            WaitUntil([&] { return debug.Text().find("Toast not shown") != std::string::npos; }));
    }
}

}  // namespace
}  // namespace mossfeather::platform
