/*
 * Builds MeetingStatus values from a kind and an optional value, and the per-application tables
 * that map each status to an LED animation factory. Each Row gives a kind, a value (empty for
 * unset) and one of three LED modes, and Build turns it into a table entry. Teams, Skype and
 * Google Meet use the shared call rows, Zoom adds Record and Chat rows, and the null table maps
 * every listed status to Off.
 */
#include "daemon/meeting/MeetingStatus.h"

#include <array>
#include <initializer_list>
#include <stdexcept>
#include <utility>

namespace mossfeather {

namespace {

// The fold compares index with each alternative index I; the match emplaces value there, and ||
// stops at the first true. For example, index 2 with value 1 gives a variant whose index() is 2
// and that holds 1. If nothing matches, the default (alternative 0, empty) is returned.
template <std::size_t... I>
MeetingStatus MakeAt(std::size_t index, std::optional<int32_t> value, std::index_sequence<I...>) {
    MeetingStatus status;
    ((index == I ? (status.emplace<I>(value), true) : false) || ...);
    return status;
}

enum class Led { Off, Steady, Blink };

LedAnimationFactory FactoryOf(Led led) {
    switch (led) {
        case Led::Off:
            return [] { return std::make_unique<LedAnimationOff>(); };
        case Led::Steady:
            return [] { return std::make_unique<LedAnimationSteady>(); };
        case Led::Blink:
            return [] { return std::make_unique<LedAnimationBlink>(50); };
    }
    // Reached only for a Led value outside its three enumerators.
    throw std::logic_error("unknown LED");
}

using K = MeetingStatusKind;
constexpr auto O = Led::Off;
constexpr auto S = Led::Steady;
constexpr auto B = Led::Blink;

struct Row {
    K kind;
    std::optional<int32_t> value;
    Led led;
};

MeetingStatusLedTable Build(std::initializer_list<Row> rows) {
    MeetingStatusLedTable table;
    for (const auto& row : rows) {
        // emplace keeps the first entry, so a repeated status keeps the animation of its earlier
        // row.
        table.emplace(MakeMeetingStatus(row.kind, row.value), FactoryOf(row.led));
    }
    return table;
}

// The rows the four application tables share.
std::initializer_list<Row> kCallRows = {
    {K::Audio, {}, O}, {K::Audio, 0, S}, {K::Audio, 1, S},  {K::Audio, 2, O},  {K::Video, {}, O},
    {K::Video, 0, S},  {K::Video, 1, S}, {K::Video, 2, O},  {K::Share, {}, O}, {K::Share, 0, S},
    {K::Share, 1, O},  {K::Share, 2, B}, {K::Share, 3, O},  {K::Hand, {}, O},  {K::Hand, 0, S},
    {K::Hand, 1, S},   {K::Hand, 2, O},  {K::Leave, {}, O}, {K::Leave, 0, O},  {K::Leave, 1, S},
};

MeetingStatusLedTable BuildCallTable() {
    // Read through the status enums, Share 0 (Sharing) is steady, 2 (PickerOpen) blinks, 1 and 3
    // are dark, and Leave 1 (LeaveWindowOpen) is steady. Every unset status is Off.
    return Build(kCallRows);
}

MeetingStatusLedTable BuildZoomTable() {
    MeetingStatusLedTable table = BuildCallTable();
    for (const auto& row :
         {Row{K::Record, {}, O}, Row{K::Record, 0, S}, Row{K::Record, 1, O}, Row{K::Record, 2, B},
          Row{K::Chat, {}, O}, Row{K::Chat, 0, S}, Row{K::Chat, 1, S}}) {
        // The call rows have no Record or Chat kinds, so these rows add entries and replace none.
        table.emplace(MakeMeetingStatus(row.kind, row.value), FactoryOf(row.led));
    }
    return table;
}

// Every status a key can show is dark without an application; Undetermined is absent.
MeetingStatusLedTable BuildNullTable() {
    // Because Audio 2, Video 2, Share 3 and Hand 2 have no entry, ApplyStatus finds nothing for
    // them and leaves those keys as they were.
    return Build({
        {K::Audio, {}, O},  {K::Audio, 0, O},  {K::Audio, 1, O},  {K::Video, {}, O},
        {K::Video, 0, O},   {K::Video, 1, O},  {K::Share, {}, O}, {K::Share, 0, O},
        {K::Share, 1, O},   {K::Share, 2, O},  {K::Hand, {}, O},  {K::Hand, 0, O},
        {K::Hand, 1, O},    {K::Leave, {}, O}, {K::Leave, 0, O},  {K::Leave, 1, O},
        {K::Record, {}, O}, {K::Record, 0, O}, {K::Record, 1, O}, {K::Record, 2, O},
        {K::Chat, {}, O},   {K::Chat, 0, O},   {K::Chat, 1, O},
    });
}

}  // namespace

MeetingStatus MakeMeetingStatus(MeetingStatusKind kind, std::optional<int32_t> value) {
    const auto index = static_cast<std::size_t>(kind);
    // Without this check, MakeAt would match no index and return an unset Audio status.
    if (index >= std::variant_size_v<MeetingStatus>) {
        throw std::out_of_range("meeting status kind");
    }
    return MakeAt(index, value, std::make_index_sequence<std::variant_size_v<MeetingStatus>>{});
}

const MeetingStatusLedTable ZoomLedTable = BuildZoomTable();
// Teams, Skype and Google Meet each get their own table, built from the same kCallRows.
const MeetingStatusLedTable TeamsLedTable = BuildCallTable();
const MeetingStatusLedTable SkypeLedTable = BuildCallTable();
const MeetingStatusLedTable GoogleMeetLedTable = BuildCallTable();
const MeetingStatusLedTable NullLedTable = BuildNullTable();

}  // namespace mossfeather
