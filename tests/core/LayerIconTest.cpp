#include "daemon/core/LayerIcon.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace mossfeather
