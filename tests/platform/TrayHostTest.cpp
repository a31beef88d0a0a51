#include "platform/TrayHost.h"

#include <gtest/gtest.h>

namespace mossfeather::platform {
namespace {

TrayIconRecord Icon(TrayWindow window, IconImage image, uint32_t flags) {
    TrayIconRecord record;
    record.window = window;
    record.id = 1;
    record.flags = flags;
    record.icon = image;
    record.tooltip = "tip";
    return record;
}

TEST(InMemoryTrayHost, ShowsAddedIconsAndKeepsItsOwnCopyOfTheImage) {
    InMemoryTrayHost host;
    const IconImage first = host.LoadIconImage(101);
    const IconImage second = host.LoadIconImage(102);
    ASSERT_NE(first, 0u);
    ASSERT_NE(first, second);

    EXPECT_FALSE(host.Notify(TrayRequest::Modify, Icon(7, first, kTrayIcon)));  // not added
    EXPECT_FALSE(host.Notify(TrayRequest::Add, Icon(0, first, kTrayIcon)));     // no window
    ASSERT_TRUE(host.Notify(TrayRequest::Add, Icon(7, first, kTrayIcon | kTrayTip)));
    EXPECT_FALSE(host.Notify(TrayRequest::Add, Icon(7, first, kTrayIcon)));  // twice
    EXPECT_EQ(host.ShownIcon(7, 1), 101);
    EXPECT_EQ(host.ShownTooltip(7, 1), "tip");

    ASSERT_TRUE(host.Notify(TrayRequest::Modify, Icon(7, second, kTrayIcon)));
    host.DestroyIconImage(second);
    EXPECT_EQ(host.ShownIcon(7, 1), 102);
    EXPECT_EQ(host.ResourceOf(second), std::nullopt);
    EXPECT_FALSE(host.Notify(TrayRequest::Modify, Icon(7, second, kTrayIcon)));  // destroyed
    EXPECT_EQ(host.LiveImages(), 1);
    EXPECT_EQ(host.LoadedImages(), 2);

    ASSERT_TRUE(host.Notify(TrayRequest::Delete, Icon(7, 0, 0)));
    EXPECT_EQ(host.ShownIcon(7, 1), std::nullopt);
    EXPECT_EQ(host.LoadIconImage(0), 0u);
}

}  // namespace
}  // namespace mossfeather::platform
