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
#include "tests/support/PrivateBus.h"
#include "tests/support/WaitUntil.h"

namespace mossfeather::platform {
namespace {

using mossfeather::testing::PrivateBus;
using mossfeather::testing::SessionBusScope;
using testing::CapturingDebugSink;

using mossfeather::testing::WaitUntil;

// A notification server on the bus that records what it is asked to show. While `hold`
// is set, each call waits until the test releases it.
class NotificationServer {
public:
    explicit NotificationServer(const std::string& address, bool hold = false)
        : hold_(hold), released_(release_.get_future().share()) {
        connection_ = sdbus::createSessionBusConnectionWithAddress(address);
        object_ = sdbus::createObject(*connection_, "/org/freedesktop/Notifications");
        object_->registerMethod("Notify")
            .onInterface("org.freedesktop.Notifications")
            .implementedAs([this](const std::string& app, std::uint32_t, const std::string& icon,
                                  const std::string& summary, const std::string& body,
                                  const std::vector<std::string>&,
                                  const std::map<std::string, sdbus::Variant>&, std::int32_t) {
                if (hold_) {
                    released_.wait();
                }
                std::lock_guard lock(mutex_);
                shown_.push_back(app + ": " + summary + " / " + body);
                icons_.push_back(icon);
                return static_cast<std::uint32_t>(shown_.size());
            });
        object_->finishRegistration();
        connection_->requestName("org.freedesktop.Notifications");
        connection_->enterEventLoopAsync();
    }
    ~NotificationServer() {
        Release();
        connection_->leaveEventLoop();
    }
    void Release() {
        std::call_once(released_once_, [this] { release_.set_value(); });
    }
    std::vector<std::string> Shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    std::vector<std::string> Icons() {
        std::lock_guard lock(mutex_);
        return icons_;
    }

private:
    const bool hold_;
    std::promise<void> release_;
    std::shared_future<void> released_;
    std::once_flag released_once_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
    std::mutex mutex_;
    std::vector<std::string> shown_;
    std::vector<std::string> icons_;
};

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

    // The default is the tray's own icon, found where the tray finds it.
    const char* const set = std::getenv("MOSSFEATHER_ICON_THEME_PATH");
    const std::string saved = set ? set : "";
    ::setenv("MOSSFEATHER_ICON_THEME_PATH", MOSSFEATHER_SOURCE_ICONS, 1);
    const std::string icon = DBusToaster::ApplicationIcon();
    ::setenv("MOSSFEATHER_ICON_THEME_PATH", "/nonexistent", 1);
    const std::string none = DBusToaster::ApplicationIcon();
    set ? ::setenv("MOSSFEATHER_ICON_THEME_PATH", saved.c_str(), 1)
        : ::unsetenv("MOSSFEATHER_ICON_THEME_PATH");
    EXPECT_EQ(icon, std::string("file://") + MOSSFEATHER_SOURCE_ICONS +
                        "/hicolor/scalable/apps/mossfeather-no-keyboard.svg");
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
