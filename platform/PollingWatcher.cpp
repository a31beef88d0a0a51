#include "platform/PollingWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "platform/Debug.h"

namespace mossfeather::platform {

// Everything the watcher thread touches; the thread co-owns it, so a watcher that is
// dropped from inside its own callback leaves the thread nothing dangling.
struct PollingWatcher::Run {
    Run(const DeviceFilter& filter, SourceFactory factory)
        : core(filter), makeSource(std::move(factory)) {}
    ~Run() {
        if (wakeFd >= 0) {
            close(wakeFd);
        }
    }
    WatcherCore core;
    const SourceFactory makeSource;
    std::unique_ptr<EventSource> source;
    int sourceFd = -1;
    int wakeFd = -1;
};

PollingWatcher::~PollingWatcher() {
    Stop();
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) {
        // Only left running when Stop came from the thread's own callback.
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

void PollingWatcher::Start(DeviceWatcherHandlers handlers) {
    std::lock_guard lock(mutex_);
    if (run_ && run_->core.Running()) {
        throw std::logic_error("device watcher already started");
    }
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            throw std::logic_error("device watcher restarted from its own callback");
        }
        thread_.join();
    }
    auto run = std::make_shared<Run>(filter_, makeSource_);
    run->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (run->wakeFd < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    run->source = makeSource_();
    run->sourceFd = run->source->Open();
    run->core.Begin(std::move(handlers));
    thread_ = std::thread([run] {
        Loop(*run);
        // A stopped watcher holds no event source: nothing queues up for it.
        run->source.reset();
    });
    run_ = std::move(run);
}

void PollingWatcher::Stop() {
    std::shared_ptr<Run> run;
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        run = run_;
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
            thread = std::move(thread_);
        }
    }
    if (!run) {
        return;
    }
    run->core.End();
    const std::uint64_t one = 1;
    if (write(run->wakeFd, &one, sizeof one) < 0 && errno != EAGAIN) {
        DebugPrintf("device watcher wake failed: %s\n", std::strerror(errno));
    }
    if (thread.joinable()) {
        thread.join();
    }
}

namespace {

// How long a watcher waits before it tries again to open an event source that failed.
constexpr int kReopenRetryMs = 1000;

}  // namespace

// Replaces a failed event source (a netlink overrun shows as an error) with a new one and
// compares what is present now with what was reported, so changes missed meanwhile are
// reported. False when the watcher was stopped meanwhile.
bool PollingWatcher::Reopen(Run& run) {
    DebugOutput("device watcher lost its event source; opening it again\n");
    run.source.reset();
    run.sourceFd = -1;
    while (run.core.Running()) {
        try {
            auto source = run.makeSource();
            run.sourceFd = source->Open();
            run.source = std::move(source);
            run.core.Resync(run.source->Enumerate());
            return true;
        } catch (const std::exception& e) {
            DebugPrintf("device watcher cannot open its event source: %s\n", e.what());
            run.source.reset();
            run.sourceFd = -1;
        }
        pollfd wake{run.wakeFd, POLLIN, 0};
        if (poll(&wake, 1, kReopenRetryMs) > 0) {
            return false;
        }
    }
    return false;
}

void PollingWatcher::Loop(Run& run) {
    try {
        for (const auto& [key, device] : run.source->Enumerate()) {
            run.core.Apply(key, device);
        }
    } catch (const std::exception& e) {
        NoticePrintf(NoticeLevel::Error, "device enumeration failed: %s", e.what());
    }
    run.core.CompleteEnumeration();
    while (run.core.Running()) {
        pollfd fds[2] = {{run.sourceFd, POLLIN, 0}, {run.wakeFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            NoticePrintf(NoticeLevel::Error, "device watcher poll failed: %s",
                         std::strerror(errno));
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            if (!Reopen(run)) {
                return;
            }
            continue;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            try {
                run.source->Dispatch(run.core);
            } catch (const std::exception& e) {
                DebugPrintf("device event failed: %s\n", e.what());
            }
        }
    }
}

}  // namespace mossfeather::platform
