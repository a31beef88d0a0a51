// The Google Meet detector under threads: stopped or destroyed while its monitor and
// search loop run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tests/meeting/GoogleMeetRig.h"

namespace {

using namespace google_meet_test;

// Reports make whole meetings: each start sequence is followed by one end before the
// next start, and the last meeting has ended. Returns the number of meetings.
int ExpectWholeMeetings(const Reports& reports) {
    int meetings = 0;
    std::size_t i = 0;
    while (i < reports.size()) {
        const Reports block(reports.begin() + static_cast<std::ptrdiff_t>(i),
                            reports.begin() + static_cast<std::ptrdiff_t>(
                                                  std::min(i + kStart.size() + 1, reports.size())));
        EXPECT_EQ(block, Concat({kStart, {"ended 8"}})) << "meeting " << meetings;
        if (block != Concat({kStart, {"ended 8"}})) {
            break;
        }
        i += block.size();
        ++meetings;
    }
    return meetings;
}

// Moves virtual time on its own thread, so monitor passes run beside the test's calls.
class TimeDriver {
public:
    explicit TimeDriver(ManualScheduler& scheduler)
        : scheduler_(scheduler), thread_([this] {
              while (!stop_) {
                  scheduler_.AdvanceBy(100ms);
                  std::this_thread::yield();
              }
          }) {}
    ~TimeDriver() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Blocks until virtual time has moved on by at least by.
    void AwaitPassing(Duration by) {
        const TimePoint until = scheduler_.Time().Now() + by;
        while (scheduler_.Time().Now() < until) {
            std::this_thread::yield();
        }
    }

private:
    ManualScheduler& scheduler_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Sleeps by yielding: a search loop that runs through its attempts at full speed.
struct YieldingSleeper final : Sleeper {
    void SleepFor(Duration) override { std::this_thread::yield(); }
};

TEST(GoogleMeetDetectorConcurrency, StopDuringAMeeting) {
    MeetFixture f;
    f.StartInMeeting();
    TimeDriver driver(f.scheduler);
    driver.AwaitPassing(3s);
    f.detector->Stop();
    driver.AwaitPassing(2s);
    driver.Stop();
    EXPECT_EQ(f.seen.Reports(), Concat({kStart, {"ended 8"}}));
    EXPECT_FALSE(f.context.meetRunning);
    EXPECT_EQ(f.scheduler.Queued(), 0u);
}

TEST(GoogleMeetDetectorConcurrency, DestroyedWhileItsMonitorRuns) {
    MeetFixture f;
    f.StartInMeeting();
    TimeDriver driver(f.scheduler);
    driver.AwaitPassing(3s);
    f.detector.reset();
    EXPECT_EQ(f.scheduler.Queued(), 0u) << "no pass of the destroyed detector is left";
    driver.AwaitPassing(2s);
    driver.Stop();
    EXPECT_EQ(f.seen.Reports(), kStart);
}

TEST(GoogleMeetDetectorConcurrency, StopRacingASearchLoop) {
    InMemoryDesktop desktop;
    ManualScheduler scheduler;
    YieldingSleeper sleeper;
    DetectorContext context{
        DetectorPlatform{.automation = &desktop, .sleeper = &sleeper, .scheduler = &scheduler}};
    GoogleMeetDesktop meet{desktop, nullptr};
    meet.JoinMeeting(meet.OpenBrowser(kFirstWindow));
    RecordingStatusObserver seen;
    GoogleMeetDetector detector(context);
    detector.AddObserver(&seen);

    std::atomic<bool> done{false};
    std::thread browserStarts([&] {
        while (!done) {
            detector.OnProcessStarted();
        }
    });
    for (int i = 0; i < 200; ++i) {
        detector.Start();
        if (i % 3 == 0) {
            scheduler.AdvanceBy(1s);
        }
        detector.Stop();
    }
    done = true;
    browserStarts.join();
    detector.Stop();
    scheduler.AdvanceBy(1s);

    EXPECT_GT(ExpectWholeMeetings(seen.Reports()), 0);
    EXPECT_FALSE(context.meetRunning);
    EXPECT_EQ(scheduler.Queued(), 0u) << "no monitor survives the last Stop";
}

}  // namespace
