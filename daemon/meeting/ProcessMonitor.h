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
    // The same five browsers by their executable names here.
    static std::vector<std::string> BrowserExecutables();

    // Delivers one batch of process events: a trace per process on standard output,
    // then the callback once.
    class EventSink {
    public:
        explicit EventSink(std::function<void()> callback) : callback_(std::move(callback)) {}
        void Indicate(std::size_t objectCount);

    private:
        std::function<void()> callback_;
    };

    // Starts polling at once, on the context's scheduler and process table.
    explicit ProcessMonitor(DetectorContext& context,
                            std::vector<std::string> executables = BrowserExecutables());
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
