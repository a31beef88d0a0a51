// The meeting status handler under threads: reports, keyboards, layer switches and
// detector jobs racing one another and the handler's end.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tests/meeting/MeetingStatusHandlerRig.h"

namespace mossfeather {
namespace {

using namespace status_handler_test;

// Three parties race for the whole test. One thread sends 2000 alternating audio reports and a
// meeting start every fiftieth. A second thread pushes 200 layer-0 frames into the kept keyboard.
// The main thread connects and then disconnects four other keyboards fifty times. Only the kept
// keyboard's final state is checked.
TEST(MeetingStatusHandlerConcurrency, ReportsRaceKeyboardsComingAndGoing) {
    Rig rig;
    Board& stay = rig.Add("stay", One(Layer(2, {{0, 0, ZoomMute}})));
    std::vector<std::unique_ptr<Board>> passing;
    for (int i = 0; i < 4; ++i) {
        passing.push_back(std::make_unique<Board>("pass", One(Layer(2, {{0, 0, ZoomMute}}))));
    }
    std::thread reporter([&] {
        for (int i = 0; i < 2000; ++i) {
            // i % 2 alternates muted (0) and unmuted (1), so the last report of the loop is i =
            // 1999, which is 1.
            ReportStatus(rig.zoom, K::Audio, i % 2);
            if (i % 50 == 0) {
                rig.zoom.Report([](MeetingStatusChanged& o) { o.OnMeetingStarted(2); });
            }
        }
    });
    std::thread switcher([&] {
        for (int i = 0; i < 200; ++i) {
            // The frames are only queued on the board's own scheduler; they are handled when
            // stay.Leds() runs it after the join.
            stay.fake->Push(platform::testing::Frame(3, {0}));
        }
    });
    // Each Connect and Disconnect takes the core's observer lock exclusively and then notifies the
    // handler under a shared hold, while both threads report.
    for (int round = 0; round < 50; ++round) {
        for (auto& board : passing) {
            rig.core.Connect(*board->keyboard);
        }
        for (auto& board : passing) {
            rig.core.Disconnect(*board->keyboard);
        }
    }
    switcher.join();
    reporter.join();

    // The keys end on the status last cached. The fake's writes complete only when the
    // test runs them, so the race's commands are written out first: the queue is bounded.
    stay.Leds();
    // The race may have left 1 cached, and a repeat of the cached value writes nothing, so 0 is
    // reported first to make the final 1 a change.
    ReportStatus(rig.zoom, K::Audio, 0);
    ReportStatus(rig.zoom, K::Audio, 1);
    const Lines leds = stay.Leds();
    ASSERT_FALSE(leds.empty());
    EXPECT_EQ(leds.back(), "Steady (0,0) 0,255,0");
    // Rig::Add ran the detector job for the kept keyboard before the race, so Zoom's detector was
    // started at least once.
    EXPECT_GE(rig.zoom.starts, 1);
}

TEST(MeetingStatusHandlerConcurrency, HandlerDestroyedWhileReportsAndLayerSwitchesArrive) {
    for (int round = 0; round < 20; ++round) {
        Rig rig;
        std::vector<std::unique_ptr<LayerConfig>> layers;
        layers.push_back(Layer(2, {{0, 0, ZoomMute}}));
        layers.push_back(Layer(3, {{0, 0, ZoomMute}}));
        Board& board = rig.Add("A", std::move(layers));
        std::atomic<bool> done{false};
        std::thread reporter([&] {
            // done is atomic, so this loop and the switcher's see the store made after the reset.
            for (int i = 0; !done; ++i) {
                ReportStatus(rig.zoom, K::Audio, i % 2);
            }
        });
        std::thread switcher([&] {
            // i is uint8_t and wraps at 256; i % 2 still alternates between layer 0 (type 2) and
            // layer 1 (type 3).
            for (uint8_t i = 0; !done; ++i) {
                board.fake->Push(platform::testing::Frame(3, {static_cast<uint8_t>(i % 2)}));
            }
        });
        // The yield only makes it likelier that both threads are running before the reset; nothing
        // waits for them.
        std::this_thread::yield();
        rig.handler.reset();
        done = true;
        reporter.join();
        switcher.join();
        // The handler must have removed itself from Zoom's detector, whose RemoveObserver takes
        // the same mutex that Report holds.
        EXPECT_EQ(rig.zoom.ObserverCount(), 0u);
    }
}

TEST(MeetingStatusHandlerConcurrency, DetectorsStartAndStopOneCallAtATime) {
    Rig rig;
    auto a = std::make_unique<Board>("A", One(Layer(2, {})));
    rig.Connect(*a);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 200; ++j) {
                // 800 calls from four threads with one keyboard connected must start Zoom's
                // detector exactly once.
                rig.handler->TryStartOrStopDetectors();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(rig.zoom.starts, 1);
    rig.Disconnect(*a);
    EXPECT_EQ(rig.zoom.stops, 1);
}

TEST(MeetingStatusHandlerConcurrency, HandlerDestroyedWhileItsDetectorJobRuns) {
    for (int round = 0; round < 20; ++round) {
        Rig rig;
        Board board("A", One(Layer(2, {})));
        std::atomic<bool> done{false};
        std::thread runner([&] {
            while (!done) {
                // This thread runs the core scheduler nonstop, so the detector jobs queued by the
                // connects and disconnects below may run while the handler is being destroyed.
                rig.core.scheduler.RunPending();
            }
        });
        for (int i = 0; i < 20; ++i) {
            rig.core.Connect(*board.keyboard);
            rig.core.Disconnect(*board.keyboard);
        }
        rig.core.Connect(*board.keyboard);
        rig.handler.reset();
        const int starts = rig.zoom.starts;
        const int stops = rig.zoom.stops;
        // Any job still queued after the reset runs here, and the counts taken just before must
        // not move.
        rig.core.scheduler.RunPending();
        EXPECT_EQ(rig.zoom.starts, starts);  // nothing of the handler runs after it went
        EXPECT_EQ(rig.zoom.stops, stops);
        EXPECT_LE(stops, starts);
        done = true;
        runner.join();
        // This runs after the runner is joined; only the log is still registered to hear the
        // disconnect.
        rig.core.Disconnect(*board.keyboard);
    }
}

}  // namespace
}  // namespace mossfeather
