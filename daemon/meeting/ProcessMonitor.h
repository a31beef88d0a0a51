#pragma once

#include <functional>
#include <string>
#include <vector>

#include "daemon/meeting/DetectorContext.h"
#include "platform/ProcessWatch.h"

namespace mossfeather {

// Wakes the Google Meet detector when browser processes start or end: one call per
// poll batch, whatever the number of processes in it.
class ProcessMonitor {
public:
    // What the watch stands for, in the query language of the system it was written for.
    static constexpr const char* kCreationQuery =
        "SELECT * FROM __InstanceCreationEvent WITHIN 1 WHERE TargetInstance ISA "
        "'Win32_Process' AND (TargetInstance.Name = 'chrome.exe' OR TargetInstance.Name = "
        "'msedge.exe' OR TargetInstance.Name = 'firefox.exe' OR TargetInstance.Name = "
        "'brave.exe' OR TargetInstance.Name = 'opera.exe')";
    static constexpr const char* kDeletionQuery =
        "SELECT * FROM __InstanceDeletionEvent WITHIN 1 WHERE TargetInstance ISA "
        "'Win32_Process' AND (TargetInstance.Name = 'chrome.exe' OR TargetInstance.Name = "
        "'msedge.exe' OR TargetInstance.Name = 'firefox.exe' OR TargetInstance.Name = "
        "'brave.exe' OR TargetInstance.Name = 'opera.exe')";

    // Delivers one batch of process events: a trace per process on standard output,
    // then the callback once.
    class EventSink {
    public:
        explicit EventSink(std::function<void()> callback) : callback_(std::move(callback)) {}
        void Indicate(std::size_t objectCount);

    private:
        std::function<void()> callback_;
    };

    // Polls the context's process table for its browsers on its scheduler, while a
    // detector demands it (DetectorContext::DemandProcessWatch).
    explicit ProcessMonitor(DetectorContext& context);
    ~ProcessMonitor();
    ProcessMonitor(const ProcessMonitor&) = delete;
    ProcessMonitor& operator=(const ProcessMonitor&) = delete;

    ObserverRegistry<ProcessObserver>& Instance() { return context_.processObservers; }

private:
    DetectorContext& context_;
    EventSink creation_;
    EventSink deletion_;
    platform::ProcessWatch watch_;
};

}  // namespace mossfeather
