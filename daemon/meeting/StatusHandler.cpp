#include <array>
#include <initializer_list>
#include <string>

#include "daemon/meeting/DetectorContext.h"
#include "daemon/meeting/MeetingStatusDetector.h"
#include "platform/Debug.h"

namespace mossfeather {

namespace {

using K = MeetingStatusKind;

// A name that contains any of `anyOf` and none of `noneOf` reports `kind`: the value
// of the first case whose text the name also contains, else `otherwise`.
struct Rule {
    std::initializer_list<std::string_view> anyOf;
    std::initializer_list<std::string_view> noneOf;
    K kind;
    std::initializer_list<std::pair<std::string_view, int32_t>> cases;
    int32_t otherwise;
};

const std::initializer_list<Rule> kZoomRules = {
    {{"Alt+A"}, {}, K::Audio, {{"currently muted", 0}}, 1},
    {{"Alt+V"}, {}, K::Video, {{"stop my video", 1}}, 0},
};

const std::initializer_list<Rule> kTeamsRules = {
    {{"Ctrl+Shift+M", "Mute", "Unmute"}, {}, K::Audio, {{"Mute", 1}}, 0},
    {{"Ctrl+Shift+O", "Turn camera"}, {}, K::Video, {{"off", 1}}, 0},
    {{"Ctrl+Shift+E"}, {"Raise", "Lower"}, K::Share, {{"Hide share", 2}, {"Stop sharing", 0}}, 1},
};

const std::initializer_list<Rule> kSkypeRules = {
    {{"ute"}, {}, K::Audio, {{"Unmute", 0}}, 1},
    {{"Turn video "}, {}, K::Video, {{"Turn video off", 1}}, 0},
    {{"your hand"}, {}, K::Hand, {{"Raise your hand", 0}}, 1},
    {{"har"}, {}, K::Share, {{"Stop sharing", 0}}, 1},
};

const std::initializer_list<Rule> kGoogleMeetRules = {
    {{"ctrl + d"}, {}, K::Audio, {{"Turn off", 1}}, 0},
    {{"ctrl + e"}, {}, K::Video, {{"Turn off", 1}}, 0},
    {{"ctrl + alt + h"}, {}, K::Hand, {{"Raise", 0}}, 1},
};

bool Contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

std::optional<StatusReport> Apply(const std::initializer_list<Rule>& rules, std::string_view text) {
    for (const auto& rule : rules) {
        const bool any = std::any_of(rule.anyOf.begin(), rule.anyOf.end(),
                                     [&](std::string_view t) { return Contains(text, t); });
        const bool excluded = std::any_of(rule.noneOf.begin(), rule.noneOf.end(),
                                          [&](std::string_view t) { return Contains(text, t); });
        if (!any || excluded) {
            continue;
        }
        for (const auto& [also, value] : rule.cases) {
            if (Contains(text, also)) {
                return StatusReport{rule.kind, value};
            }
        }
        return StatusReport{rule.kind, rule.otherwise};
    }
    return std::nullopt;
}

}  // namespace

std::optional<StatusReport> StatusRuleFor(int32_t app, int propertyId, std::string_view text) {
    if (propertyId == platform::kLegacyIAccessibleDescriptionPropertyId) {
        if (app != MeetingAppTeams) {
            return std::nullopt;
        }
        return StatusReport{K::Hand, Contains(text, "Lower") ? 1 : 0};
    }
    if (propertyId != platform::kNamePropertyId) {
        return std::nullopt;
    }
    switch (app) {
        case MeetingAppZoom:
            return Apply(kZoomRules, text);
        case MeetingAppTeams:
            return Apply(kTeamsRules, text);
        case MeetingAppSkype:
            return Apply(kSkypeRules, text);
        case MeetingAppGoogleMeet:
            return Apply(kGoogleMeetRules, text);
        default:
            return std::nullopt;
    }
}

void StatusHandler::StatusEventHandler::HandlePropertyChangedEvent(
    const platform::ElementRef&, int propertyId, const platform::PropertyValue& newValue) {
    if (propertyId != platform::kNamePropertyId &&
        propertyId != platform::kLegacyIAccessibleDescriptionPropertyId) {
        return;
    }
    const auto* text = std::get_if<std::string>(&newValue);
    if (!text) {
        return;
    }
    platform::DebugPrintf("Property %d changed!", propertyId);
    platform::DebugPrintf("(%s) ", text->c_str());

    const auto& registry = context_.statusObservers;
    int app = MeetingAppNone;
    registry.ForEachUntil([&](StatusObserver* observer) {
        if (!observer->IsFound()) {
            return false;
        }
        app = observer->Type();
        return true;
    });
    if (app == MeetingAppNone) {
        return;
    }
    if (propertyId == platform::kNamePropertyId) {
        platform::DebugPrintf("%d", app);
    }
    const auto report = StatusRuleFor(app, propertyId, *text);
    if (!report) {
        return;
    }
    registry.ForEachUntil([&](StatusObserver* observer) {
        if (observer->Type() != app) {
            return false;
        }
        switch (report->kind) {
            case K::Audio:
                observer->OnAudioStatusChanged(report->value);
                break;
            case K::Video:
                observer->OnVideoStatusChanged(report->value);
                break;
            case K::Hand:
                observer->OnRaiseHandStatusChanged(report->value);
                break;
            case K::Share:
                observer->OnShareScreenStatusChanged(report->value);
                break;
            default:
                break;
        }
        return true;
    });
}

}  // namespace mossfeather
