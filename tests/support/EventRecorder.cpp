/*
 * Turns daemon events into short text lines and collects them under a mutex, so a test can compare
 * the sequence it received as plain strings; OnEvent appends and Events hands back a copy.
 */
#include "tests/support/EventRecorder.h"

namespace mossfeather::platform::testing {

// Casts are tried in this order and the first match wins; any other event falls back to its
// numeric Type, so an unlisted event still leaves a line.
std::string Describe(Event& event) {
    if (auto* e = dynamic_cast<EventGetVersionResponse*>(&event)) {
        return "Version " + std::to_string(e->version);
    }
    if (auto* e = dynamic_cast<EventGetConfigResponse*>(&event)) {
        return "Config layers=" + std::to_string(e->layers.size()) +
               " current=" + std::to_string(e->currentLayer) + " locale=" + e->locale +
               " paths=" + std::to_string(e->appPaths.size());
    }
    if (auto* e = dynamic_cast<EventKeyDown*>(&event)) {
        return "KeyDown " + std::to_string(e->layer) + " " + std::to_string(e->column) + " " +
               std::to_string(e->row);
    }
    if (auto* e = dynamic_cast<EventLayerSwitched*>(&event)) {
        return "LayerSwitched " + std::to_string(e->layer);
    }
    if (dynamic_cast<EventSwitchLayerComboDown*>(&event)) {
        return "Combo";
    }
    return "Unknown type " + std::to_string(event.Type());
}

void EventRecorder::OnEvent(std::unique_ptr<Event> event) {
    std::lock_guard lock(mutex_);
    events_.push_back(Describe(*event));
}

std::vector<std::string> EventRecorder::Events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

}  // namespace mossfeather::platform::testing
