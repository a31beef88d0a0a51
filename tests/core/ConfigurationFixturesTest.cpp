// The decoder against the shared hand-written records that the emulator's builder is
// checked against too: both sides of the wire agree on every field.
#include <gtest/gtest.h>

#include <variant>

#include "daemon/core/ConfigurationDecoder.h"
#include "tests/support/ConfigRecordFixtures.h"

using namespace mossfeather;
using mossfeather::testing::ConfigRecordFixture;
using mossfeather::testing::IconKind;

namespace {

// Each parameter is a pointer to a shared fixture, so fixtures are not copied per test.
class DecoderOnSharedFixtures : public ::testing::TestWithParam<const ConfigRecordFixture*> {};

// An ASSERT in a helper returns only from the helper, so a wrong icon kind skips the id check
// while the test goes on to the other fields.
void ExpectIcon(const KeyConfig& key, const mossfeather::testing::ExpectedKey& want) {
    switch (want.iconKind) {
        case IconKind::None:
            EXPECT_FALSE(key.icon.has_value());
            break;
        case IconKind::Predefined:
            ASSERT_TRUE(key.icon && std::holds_alternative<PredefinedIcon>(*key.icon));
            EXPECT_EQ(std::get<PredefinedIcon>(*key.icon).id, want.iconId);
            break;
        case IconKind::Custom:
            ASSERT_TRUE(key.icon && std::holds_alternative<CustomIcon>(*key.icon));
            EXPECT_EQ(std::get<CustomIcon>(*key.icon).id, want.iconId);
            break;
    }
}

TEST_P(DecoderOnSharedFixtures, DecodesEveryFieldOfTheRecord) {
    const ConfigRecordFixture& fixture = *GetParam();
    auto event = DecodeConfiguration(fixture.record.data(),
                                     static_cast<uint32_t>(fixture.record.size()), fixture.model);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->currentLayer, fixture.currentLayer);
    EXPECT_EQ(event->locale, fixture.locale);
    EXPECT_EQ(event->appPaths, fixture.appPaths);
    ASSERT_EQ(event->layers.size(), fixture.layerTypes.size());

    // Counting every filled cell catches keys the decoder places where the fixture expects none,
    // which the per-key checks below cannot see.
    std::size_t placed = 0;
    for (std::size_t l = 0; l < event->layers.size(); ++l) {
        EXPECT_EQ(event->layers[l]->type, fixture.layerTypes[l]);
        for (const auto& row : event->layers[l]->keys) {
            for (const auto& cell : row) {
                placed += cell.has_value();
            }
        }
    }
    EXPECT_EQ(placed, fixture.keys.size()) << "keys in cells the fixture leaves empty";

    for (const auto& want : fixture.keys) {
        SCOPED_TRACE(::testing::Message() << "layer " << want.layer << " cell (" << want.gridRow
                                          << ", " << want.gridColumn << ")");
        const auto& cell = event->layers.at(want.layer)->keys.at(want.gridRow).at(want.gridColumn);
        ASSERT_TRUE(cell.has_value());
        EXPECT_EQ(cell->width, want.width);
        EXPECT_EQ(cell->height, want.height);
        EXPECT_EQ(cell->orientation, want.orientation);
        ExpectIcon(*cell, want);
        EXPECT_EQ(cell->inactiveColor, (Rgb{want.inactive.r, want.inactive.g, want.inactive.b}));
        EXPECT_EQ(cell->activeColor, (Rgb{want.active.r, want.active.g, want.active.b}));
        // A pointer cast yields null for another action type, which is caught here instead of
        // throwing.
        auto* action = dynamic_cast<KeyboardActionMacrosWindows*>(cell->action.get());
        ASSERT_NE(action, nullptr);
        EXPECT_EQ(action->ActionType(), want.actionType);
        EXPECT_EQ(action->KeyCodes(), want.keyCodes);
        // Each action must report the type of the layer its key belongs to.
        EXPECT_EQ(action->LayerType(), fixture.layerTypes[want.layer]);
    }
}

TEST_P(DecoderOnSharedFixtures, RecordWithoutItsTailKeepsLayersAndDefaultsTheRest) {
    const ConfigRecordFixture& fixture = *GetParam();
    // A record of no layers decodes only with its tail, so cutting that tail would leave nothing
    // to check.
    if (!fixture.hasTail || fixture.layerTypes.empty()) {
        GTEST_SKIP() << "no tail to cut, or nothing left once it is cut";
    }
    // 1025 bytes is the locale byte plus eight 128-byte paths, so the shortened record ends right
    // after the last layer.
    const auto size = static_cast<uint32_t>(fixture.record.size() - 1025);
    auto event = DecodeConfiguration(fixture.record.data(), size, fixture.model);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->locale, "0");
    EXPECT_EQ(event->appPaths, std::vector<std::string>(8));
    EXPECT_EQ(event->layers.size(), fixture.layerTypes.size());
}

// Tests are named after each fixture's name, which must therefore be a valid and unique gtest
// name.
INSTANTIATE_TEST_SUITE_P(All, DecoderOnSharedFixtures,
                         ::testing::ValuesIn(mossfeather::testing::AllConfigRecordFixtures()),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
