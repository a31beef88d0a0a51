/*
 * Checks each slot of the key-press animation table against an expected list: every slot is a
 * factory that must return an animation, whose type and written parameter bytes are compared with
 * the entry at the same index.
 */
#include "daemon/core/KeyPressAnimationTable.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace mossfeather {
namespace {

TEST(KeyPressAnimationTable, GivesTheFeedbackOfEveryActionType) {
    constexpr auto kMomentary = LedAnimationType::Momentary;
    constexpr auto kBlink = LedAnimationType::Blink;
    constexpr auto kLeave = LedAnimationType::LeaveMeeting;
    struct Entry {
        LedAnimationType type;
        std::vector<uint8_t> parameters;
    };
    const Entry m{kMomentary, {232}};
    const Entry b{kBlink, {50}};
    const Entry l{kLeave, {}};
    const Entry e{LedAnimationType::Error, {50}};
    // One entry per action type, indexed by table slot; the size check below keeps the loop from
    // reading past either list.
    const std::vector<Entry> expected = {
        m, m, m, b, m, l, m, m, b, m,  // 0..9
        l, m, m, b, m, l, m, m, e, m,  // 10..19
        l, m, m, b, m, l, m, m, m, m,  // 20..29
        m, m, m, m, m, m, m,           // 30..36
    };

    const auto& table = KeyPressAnimationTable();
    ASSERT_EQ(table.size(), expected.size());
    for (size_t type = 0; type < table.size(); ++type) {
        SCOPED_TRACE(type);
        const auto animation = table[type]();
        ASSERT_NE(animation, nullptr);
        // Type() is compared as an int, so the enum is cast.
        EXPECT_EQ(animation->Type(), static_cast<int>(expected[type].type));
        std::vector<uint8_t> parameters;
        animation->WriteParameters(parameters);
        EXPECT_EQ(parameters, expected[type].parameters);
    }
}

}  // namespace
}  // namespace mossfeather
