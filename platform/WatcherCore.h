#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/DeviceBackend.h"

namespace mossfeather::platform {

// The state of one watcher run, shared by the backends: which devices were reported,
// the filter, and the callbacks. Backends feed it what they see under a key of their
// own (a sysfs path, a file name); it turns that into added, updated and removed
// callbacks, de-duplicated, one at a time, and none once the run has ended.
class WatcherCore {
public:
    explicit WatcherCore(DeviceFilter filter) : filter_(std::move(filter)) {}

    // Starts a run with these handlers; false when one runs already.
    bool Begin(DeviceWatcherHandlers handlers);
    // Ends the run. Waits for a callback in progress unless called from inside one.
    void End();
    bool Running() const;

    // The device under key now looks like this; nullopt when it is gone.
    void Apply(const std::string& key, const std::optional<DeviceInfo>& device);
    // These are all devices present now; reported keys missing from it are gone.
    void Resync(const std::vector<std::pair<std::string, DeviceInfo>>& devices);
    void CompleteEnumeration();

private:
    using Lock = std::unique_lock<std::mutex>;
    void WaitTurn(Lock& lock);
    void ApplyLocked(Lock& lock, const std::string& key, const std::optional<DeviceInfo>& device);
    template <typename Fn>
    void Call(Lock& lock, Fn&& fn);

    const DeviceFilter filter_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    bool running_ = false;
    DeviceWatcherHandlers handlers_;
    std::map<std::string, DeviceInfo> reported_;
    int depth_ = 0;  // callbacks in progress on callbackThread_ (nested ones included)
    std::thread::id callbackThread_;
};

}  // namespace mossfeather::platform
