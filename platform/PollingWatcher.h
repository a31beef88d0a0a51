#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/DeviceBackend.h"
#include "platform/WatcherCore.h"

namespace mossfeather::platform {

// Where a polling watcher gets its devices from.
class EventSource {
public:
    virtual ~EventSource() = default;
    // Starts receiving changes and returns a descriptor that polls readable when some
    // wait. Called before Enumerate so that no change falls between the two.
    virtual int Open() = 0;
    // Every device present now, under the keys the source uses in its changes.
    virtual std::vector<std::pair<std::string, DeviceInfo>> Enumerate() = 0;
    // Reads what waits on the descriptor and passes it on to core.
    virtual void Dispatch(WatcherCore& core) = 0;
};

// A watcher whose events come from a descriptor, read on a thread of its own that is
// joined on Stop. When the descriptor fails, the watcher opens a new source and rescans.
class PollingWatcher final : public DeviceWatcher {
public:
    using SourceFactory = std::function<std::unique_ptr<EventSource>()>;

    PollingWatcher(DeviceFilter filter, SourceFactory makeSource)
        : filter_(std::move(filter)), makeSource_(std::move(makeSource)) {}
    ~PollingWatcher() override;

    void Start(DeviceWatcherHandlers handlers) override;
    void Stop() override;

private:
    struct Run;
    static void Loop(Run& run);
    static bool Reopen(Run& run);

    const DeviceFilter filter_;
    const SourceFactory makeSource_;
    std::mutex mutex_;  // guards run_ and thread_
    std::shared_ptr<Run> run_;
    std::thread thread_;
};

}  // namespace mossfeather::platform
