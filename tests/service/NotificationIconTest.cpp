#include "daemon/service/NotificationIcon.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace mossfeather {
namespace {

using platform::InMemoryTrayHost;
using platform::TrayIconRecord;
using platform::TrayRequest;

// The in-memory host, remembering every request it was sent.
class RecordingTrayHost final : public platform::TrayHost {
public:
    platform::IconImage LoadIconImage(int resourceId) override {
        return images.LoadIconImage(resourceId);
    }
    void DestroyIconImage(platform::IconImage image) override { images.DestroyIconImage(image); }
    bool Notify(TrayRequest request, const TrayIconRecord& record) override {
        requests.emplace_back(request, record);
        return images.Notify(request, record);
    }

    InMemoryTrayHost images;
    std::vector<std::pair<TrayRequest, TrayIconRecord>> requests;
};

TEST(NotificationIcon, StartsEmptyWithItsRecord) {
    InMemoryTrayHost host;
    NotificationIcon icon(host);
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
        EXPECT_EQ(host.LoadedImages(), 2);
        EXPECT_EQ(host.LiveImages(), 1);
        EXPECT_EQ(host.ResourceOf(first), std::nullopt);
        EXPECT_EQ(host.ResourceOf(icon.LayerIconImage()), 101);
    }
    EXPECT_EQ(host.LiveImages(), 0);  // the icon's destruction releases its image
}

TEST(NotificationIcon, ConstructionStartsTheUpdateCheck) {
    InMemoryTrayHost host;
    int started = 0;
    NotificationIcon icon(host, [&](NotificationIcon& starting) {
        ++started;
        starting.UpdateAvailable = true;  // as a check that found a newer version would
    });
    EXPECT_EQ(started, 1);
    icon.SetLayerIcon(9);
    EXPECT_EQ(host.ResourceOf(icon.LayerIconImage()), 113);
}

TEST(NotificationIcon, InstanceIsTheLayerIcon) {
    NotificationIcon& icon = NotificationIcon::Instance();
    EXPECT_EQ(&icon, &NotificationIcon::Instance());
    const auto before = icon.LayerIconImage();
    ShowLayerIcon(4);
    EXPECT_NE(icon.LayerIconImage(), before);
    auto& host = static_cast<InMemoryTrayHost&>(platform::DefaultTrayHost());
    EXPECT_EQ(host.ResourceOf(icon.LayerIconImage()), icon.UpdateAvailable ? 111 : 103);
}

TEST(NotificationIconConcurrency, CallsFromManyThreadsKeepOneImage) {
    InMemoryTrayHost host;
    NotificationIcon icon(host);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&icon, t] {
            for (int i = 0; i < 100; ++i) {
                icon.SetLayerIcon((t * 2 + i) % 10);
            }
        });
    }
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
    EXPECT_EQ(host.LiveImages(), 1);
    EXPECT_TRUE(host.ResourceOf(icon.LayerIconImage()).has_value());
}

}  // namespace
}  // namespace mossfeather
