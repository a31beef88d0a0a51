#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Automation.h"

namespace mossfeather::platform {

struct AtspiOptions {
    // One call into an application (the bound a hung application costs).
    std::chrono::milliseconds callTimeout{2000};
    // A whole search.
    std::chrono::milliseconds searchTimeout{10000};
    // Elements a search may visit before it fails.
    std::size_t maxSearchNodes = 50000;
    // The clock an application's rest is measured on (empty: the steady clock).
    std::function<std::chrono::steady_clock::time_point()> now;
    // Told on the accessibility thread each time desktop-wide work (listing the windows,
    // a search of the whole desktop, the window watch) or a probe of a resting application
    // had an answer from it, and each time a call timed out: its process id and whether it
    // answered in time.
    std::function<void(std::int64_t process, bool answered)> asked;
};

// The desktop's accessibility tree over AT-SPI2 (libatspi). The root's children are the
// top-level windows of every application. libatspi is process-wide: one thread of ours
// owns it on a private main context, and every Automation made here shares it. The
// options of the first factory to connect hold until the connection is replaced.
class AtspiAutomationFactory final : public AutomationFactory {
public:
    explicit AtspiAutomationFactory(AtspiOptions options = {});

    // Connects to the accessibility bus (or reuses the connection); throws
    // AutomationError with the reason when there is none. A connection whose bus has
    // gone is replaced, so a call after the bus comes back works again.
    std::shared_ptr<Automation> CreateAutomation() override;

private:
    AtspiOptions options_;
};

}  // namespace mossfeather::platform
