#include "daemon/meeting/ProcessMonitor.h"

#include "platform/Debug.h"

namespace mossfeather {

void ProcessMonitor::EventSink::Indicate(std::size_t objectCount) {
    for (std::size_t i = 0; i < objectCount; ++i) {
        platform::DebugStandardOutput("Event occurred\n");
    }
    callback_();
}

ProcessMonitor::ProcessMonitor(DetectorContext& context)
    : context_(context),
      // The detectors' search loops sleep: they run off the process watch's scheduler.
      creation_([&context] {
          context.RunSearch([&observers = context.processObservers] {
              observers.ForEach([](ProcessObserver* observer) { observer->OnProcessStarted(); });
          });
      }),
      deletion_([this] {
          Instance().ForEach([](ProcessObserver* observer) { observer->OnProcessStopped(); });
      }),
      watch_(
          *context.Platform().processes, *context.Platform().scheduler,
          // Asked for when the watch first starts: the desktop may not be chosen yet.
          std::function<std::vector<std::string>()>(
              [&context] { return context.Identities().browsers.names; }),
          [this](const platform::ProcessWatch::Batch& batch) { creation_.Indicate(batch.size()); },
          [this](const platform::ProcessWatch::Batch& batch) {
              deletion_.Indicate(batch.size());
          }) {
    context_.AttachProcessWatch(&watch_);
}

ProcessMonitor::~ProcessMonitor() {
    context_.AttachProcessWatch(nullptr);
    watch_.Stop();
}

}  // namespace mossfeather
