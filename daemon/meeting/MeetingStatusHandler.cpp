/*
 * Holds the helpers the meeting status handler uses to light keys. CurrentLayerOf finds the layer
 * a keyboard shows, IsStatusKey decides which action types show a status kind, and StatusKeyColour
 * picks a key's colour for a status. That colour comes from the key's configured colours, with
 * red, green, yellow or black as defaults. ApplyStatus walks a layer, keeps the keys whose action
 * passes IsStatusKey, and colours each one with StatusKeyColour.
 */
#include "daemon/meeting/MeetingStatusHandler.h"

#include "daemon/meeting/KeyActions.h"

namespace mossfeather {

namespace {

constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kGreen{0, 255, 0};
constexpr Rgb kYellow{255, 255, 0};
constexpr Rgb kBlack{0, 0, 0};

}  // namespace

const LayerConfig* CurrentLayerOf(const Keyboard& keyboard) {
    const uint8_t current = keyboard.CurrentLayer();
    const auto& layers = keyboard.Layers();
    // A current index at or past the layer count gives null, which callers treat as a layer of no
    // application.
    return current < layers.size() ? layers[current].get() : nullptr;
}

bool IsStatusKey(MeetingStatusKind kind, int32_t actionType) {
    switch (kind) {
        case MeetingStatusKind::Audio:
            return actionType == ZoomMute || actionType == TeamsMute || actionType == SkypeMute ||
                   actionType == GoogleMeetMute;
        case MeetingStatusKind::Video:
            return actionType == ZoomVideo || actionType == TeamsVideo ||
                   actionType == SkypeVideo || actionType == GoogleMeetVideo;
        case MeetingStatusKind::Share:
            return actionType == ZoomShare || actionType == TeamsShare ||
                   actionType == SkypeShare || actionType == GoogleMeetShare;
        case MeetingStatusKind::Hand:
            return actionType == ZoomRaiseHand || actionType == TeamsRaiseHand ||
                   actionType == SkypeRaiseHand || actionType == GoogleMeetRaiseHand;
        case MeetingStatusKind::Leave:
            return actionType == ZoomLeave || actionType == TeamsLeave ||
                   actionType == SkypeLeave || actionType == GoogleMeetLeave;
        case MeetingStatusKind::Record:
            // Record and Chat keys match only Zoom action types, in line with the extra rows in
            // the Zoom table.
            return actionType == ZoomRecord;
        case MeetingStatusKind::Chat:
            return actionType == ZoomChat;
    }
    // Reached only for a kind outside the seven enumerators.
    return false;
}

Rgb StatusKeyColour(const MeetingStatus& status, const KeyConfig& key) {
    const Rgb inactive = key.inactiveColor.value_or(kBlack);
    const auto active = [&](Rgb fallback) { return key.activeColor.value_or(fallback); };
    const auto inactiveOr = [&](Rgb fallback) { return key.inactiveColor.value_or(fallback); };
    // Every alternative holds the same optional type, so visit pulls out the value whatever the
    // kind. An empty value means unset.
    const std::optional<int32_t> value = std::visit([](auto v) { return v; }, status);
    if (!value) {
        return inactive;
    }
    switch (KindOf(status)) {
        case MeetingStatusKind::Audio:
        case MeetingStatusKind::Video:
        case MeetingStatusKind::Hand:
            // For example, Audio 0 (Muted) gives the key's inactive colour or red, and 1 or 2
            // gives its active colour or green.
            return *value == 0 ? inactiveOr(kRed) : active(kGreen);
        case MeetingStatusKind::Share:
            if (*value == 1) {
                return inactive;
            }
            // Share 2 (PickerOpen) gives inactive or yellow, and 0 (Sharing) or 3 gives active or
            // green.
            return *value == 2 ? inactiveOr(kYellow) : active(kGreen);
        case MeetingStatusKind::Leave:
            return *value == 1 ? active(kBlack) : inactive;
        case MeetingStatusKind::Chat:
            return *value == 0 ? inactive : active(kGreen);
        case MeetingStatusKind::Record:
            if (*value == 1) {
                return inactive;
            }
            // Record 2 gives inactive or yellow, and 0 gives active or red.
            return *value == 2 ? inactiveOr(kYellow) : active(kRed);
    }
    return inactive;
}

}  // namespace mossfeather
