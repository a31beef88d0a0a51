#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/core/Event.h"

namespace mossfeather::platform::testing {

// Short text of an event, for comparing event sequences in tests.
std::string Describe(Event& event);

// Records the events it receives as Describe texts.
class EventRecorder final : public EventReceived {
public:
    void OnEvent(std::unique_ptr<Event> event) override;
    std::vector<std::string> Events() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

}  // namespace mossfeather::platform::testing
