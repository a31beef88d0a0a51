/*
 * Checks how a meeting status, built from a kind and an optional integer value, maps to an LED
 * animation in each of five per-application tables, and how statuses compare. A table entry is a
 * factory that makes an animation; the helper turns what comes back into a short label, and each
 * row of the large test names the label expected from every table. The table sizes are then
 * checked against the row counts, and a second test covers equality and rejecting an unknown kind.
 */
#include <gtest/gtest.h>

#include <string>

#include "daemon/meeting/MeetingStatus.h"

using namespace mossfeather;

namespace {

// What a table gives for a status: nothing, or an animation with its parameter bytes.
std::string LedOf(const MeetingStatusLedTable& table, const MeetingStatus& status) {
    auto it = table.find(status);
    if (it == table.end()) {
        // "-" stands for a status that has no entry in the table, so rows can expect it.
        return "-";
    }
    // Both animations are alive when compared, so different addresses prove that each call of the
    // entry builds a new object rather than handing back a shared one.
    auto animation = it->second();
    auto again = it->second();
    EXPECT_NE(animation.get(), again.get()) << "each call makes a fresh animation";
    std::vector<uint8_t> parameters;
    animation->WriteParameters(parameters);
    // The label carries the type and whether the parameter bytes match. Off and Steady must write
    // none, and Blink exactly the single byte 50. A "?" suffix means the type matched but the
    // bytes did not, so the row's comparison fails.
    switch (static_cast<LedAnimationType>(animation->Type())) {
        case LedAnimationType::Off:
            return parameters.empty() ? "Off" : "Off?";
        case LedAnimationType::Steady:
            return parameters.empty() ? "Steady" : "Steady?";
        case LedAnimationType::Blink:
            return parameters == std::vector<uint8_t>{50} ? "Blink50" : "Blink?";
        default:
            return "other";
    }
}

TEST(MeetingStatusLedTable, EveryEntryOfTheFiveTables) {
    using K = MeetingStatusKind;
    // A status with no value is a separate key from value 0, as the equality test below confirms.
    constexpr std::optional<int32_t> unset;
    struct Row {
        K kind;
        std::optional<int32_t> value;
        const char* zoom;
        const char* teams;
        const char* skype;
        const char* meet;
        const char* none;
    };
    // The 27 rows above "Values no table holds" are counted below. Teams, Skype and Meet lack the
    // 7 Record and Chat rows. The null table lacks the top value of Audio, Video, Share and Hand.
    const Row rows[] = {
        {K::Audio, unset, "Off", "Off", "Off", "Off", "Off"},
        {K::Audio, 0, "Steady", "Steady", "Steady", "Steady", "Off"},
        {K::Audio, 1, "Steady", "Steady", "Steady", "Steady", "Off"},
        {K::Audio, 2, "Off", "Off", "Off", "Off", "-"},
        {K::Video, unset, "Off", "Off", "Off", "Off", "Off"},
        {K::Video, 0, "Steady", "Steady", "Steady", "Steady", "Off"},
        {K::Video, 1, "Steady", "Steady", "Steady", "Steady", "Off"},
        {K::Video, 2, "Off", "Off", "Off", "Off", "-"},
        {K::Share, unset, "Off", "Off", "Off", "Off", "Off"},
        {K::Share, 0, "Steady", "Steady", "Steady", "Steady", "Off"},
        {K::Share, 1, "Off", "Off", "Off", "Off", "Off"},
        {K::Share, 2, "Blink50", "Blink50", "Blink50", "Blink50", "Off"},
        {K::Share, 3, "Off", "Off", "Off", "Off", "-"},
        {K::Hand, unset, "Off", "Off", "Off", "Off", "Off"},
        {K::Hand, 0, "Steady", "Steady", "Steady", "Steady", "Off"},
        {K::Hand, 1, "Steady", "Steady", "Steady", "Steady", "Off"},
        {K::Hand, 2, "Off", "Off", "Off", "Off", "-"},
        {K::Leave, unset, "Off", "Off", "Off", "Off", "Off"},
        {K::Leave, 0, "Off", "Off", "Off", "Off", "Off"},
        {K::Leave, 1, "Steady", "Steady", "Steady", "Steady", "Off"},
        {K::Record, unset, "Off", "-", "-", "-", "Off"},
        {K::Record, 0, "Steady", "-", "-", "-", "Off"},
        {K::Record, 1, "Off", "-", "-", "-", "Off"},
        {K::Record, 2, "Blink50", "-", "-", "-", "Off"},
        {K::Chat, unset, "Off", "-", "-", "-", "Off"},
        {K::Chat, 0, "Steady", "-", "-", "-", "Off"},
        {K::Chat, 1, "Steady", "-", "-", "-", "Off"},
        // Values no table holds.
        {K::Leave, 2, "-", "-", "-", "-", "-"},
        {K::Chat, 2, "-", "-", "-", "-", "-"},
        {K::Audio, -1, "-", "-", "-", "-", "-"},
    };
    for (const auto& row : rows) {
        const auto status = MakeMeetingStatus(row.kind, row.value);
        // The kind is printed as its integer, so a failing expectation names the row it came from.
        SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(row.kind) << " value "
                                        << (row.value ? std::to_string(*row.value) : "unset"));
        EXPECT_EQ(KindOf(status), row.kind);
        EXPECT_EQ(LedOf(ZoomLedTable, status), row.zoom);
        EXPECT_EQ(LedOf(TeamsLedTable, status), row.teams);
        EXPECT_EQ(LedOf(SkypeLedTable, status), row.skype);
        EXPECT_EQ(LedOf(GoogleMeetLedTable, status), row.meet);
        EXPECT_EQ(LedOf(NullLedTable, status), row.none);
    }
    // Every listed entry was found and these sizes equal the row counts: 27, 27−7=20 and 27−4=23.
    // So no table holds any entry beyond the rows listed.
    EXPECT_EQ(ZoomLedTable.size(), 27u);
    EXPECT_EQ(TeamsLedTable.size(), 20u);
    EXPECT_EQ(SkypeLedTable.size(), 20u);
    EXPECT_EQ(GoogleMeetLedTable.size(), 20u);
    EXPECT_EQ(NullLedTable.size(), 23u);
}

TEST(MeetingStatus, EqualOnlyWithSameKindAndSameOptional) {
    EXPECT_EQ(MakeMeetingStatus(MeetingStatusKind::Audio, 1),
              MakeMeetingStatus(MeetingStatusKind::Audio, 1));
    EXPECT_NE(MakeMeetingStatus(MeetingStatusKind::Audio, 1),
              MakeMeetingStatus(MeetingStatusKind::Video, 1));
    // Value 0 and an unset value must differ even for the same kind.
    EXPECT_NE(MakeMeetingStatus(MeetingStatusKind::Audio, 0),
              MakeMeetingStatus(MeetingStatusKind::Audio, std::nullopt));
    EXPECT_NE(MakeMeetingStatus(MeetingStatusKind::Chat, std::nullopt),
              MakeMeetingStatus(MeetingStatusKind::Record, std::nullopt));
    // Casting 7 to a kind must make MakeMeetingStatus throw out_of_range rather than build a
    // status.
    EXPECT_THROW(MakeMeetingStatus(static_cast<MeetingStatusKind>(7), 0), std::out_of_range);
}

}  // namespace
