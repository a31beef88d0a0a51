/*
 * Tests the update check: how the version is read from the document text, how the download is
 * capped, how UpdateChecker sets or clears a shared flag only on a complete 2xx answer and shows a
 * toast when it finds an update, how NotificationIcon checks once at start, and how PeriodicThread
 * schedules its runs. UpdateSite serves each kind of answer from a loopback server. VirtualWait
 * replaces real time, so the schedule tests move the clock by hand and read the deadline the
 * runner waits for. The stall route keeps a handler blocked until UpdateSite is destroyed.
 */
#include "daemon/service/UpdateCheck.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "daemon/service/NotificationIcon.h"
#include "platform/TrayHost.h"
#include "platform/testing/CapturingDebugSink.h"
#include "tests/service/TrayFixtures.h"
#include "tests/support/LoopbackHttpServer.h"

namespace mossfeather {
namespace {

using namespace std::chrono_literals;

TEST(UpdateDocument, TheVersionIsReadByTextSearch) {
    struct Case {
        std::string body;
        std::optional<std::string> version;
        bool update;  // what a check with a 2xx answer concludes
    };
    // Each case pairs a body with the version the search should return and the conclusion a check
    // would draw from it.
    const Case cases[] = {
        {R"({"versionWin": "1.5.0.0", "versionMac": "9.9"})", "1.5.0.0", false},
        {R"({"versionWin": "1.6.0.0"})", "1.6.0.0", true},
        {R"({"versionWin": "1.4.0.0"})", "1.4.0.0", true},
        // No blank after the colon: the version starts one character late.
        {R"({"versionWin":"1.5.0.0"})", ".5.0.0", true},
        {R"({"versionMac": "1.6.0.0"})", std::nullopt, false},
        {R"({"versionWin": ""})", std::nullopt, false},
        {R"({"versionWin": "1.6.0.0)", "1.6.0.0", true},
        {R"({"versionWin": )", std::nullopt, false},  // fewer than 14 characters follow
        {std::string("{\0\"versionWin\": \"1.6.0.0\"}", 26), std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(VersionFromDocument(c.body), c.version);
        EXPECT_EQ(c.version && *c.version != kOwnVersion, c.update);
    }
}

TEST(UpdateDocument, WriteToStringStopsAtTheCap) {
    // The body starts four bytes below the cap, so the first write exactly fills it.
    std::string body(kMaxVersionDocumentBytes - 4, 'x');
    char data[8] = "abcdefg";
    // Size 2 times count 2 is 4 bytes, all accepted, so the returned count equals the bytes
    // offered.
    EXPECT_EQ(WriteToString(data, 2, 2, &body), 4u);
    EXPECT_EQ(body.size(), kMaxVersionDocumentBytes);
    // With the cap reached, even one byte is refused and the body stays unchanged.
    EXPECT_EQ(WriteToString(data, 1, 1, &body), 0u);  // libcurl ends the transfer
    EXPECT_EQ(body.size(), kMaxVersionDocumentBytes);
}

// The version document on a loopback server, with a route for each behaviour.
struct UpdateSite {
    UpdateSite() {
        auto& routes = server.Routes();
        routes.Get("/newer", [](const httplib::Request&, httplib::Response& r) {
            r.set_content(R"({"versionWin": "1.6.0.0"})", "application/json");
        });
        routes.Get("/same", [](const httplib::Request&, httplib::Response& r) {
            r.set_content(R"({"versionWin": "1.5.0.0"})", "application/json");
        });
        routes.Get("/older", [](const httplib::Request&, httplib::Response& r) {
            r.set_content(R"({"versionWin": "1.4.9.9"})", "application/json");
        });
        // Statuses 201 and 299 bound the accepted 2xx range from inside, and 300 lies just outside
        // it. All three carry a newer version, so only the status decides the outcome.
        for (const int status : {201, 299, 300}) {
            routes.Get("/status" + std::to_string(status),
                       [status](const httplib::Request&, httplib::Response& r) {
                           r.status = status;
                           r.set_content(R"({"versionWin": "1.6.0.0"})", "application/json");
                       });
        }
        // The 404 still carries a newer version, to show that the body of a failed answer is
        // ignored.
        routes.Get("/missing", [](const httplib::Request&, httplib::Response& r) {
            r.status = 404;
            r.set_content(R"({"versionWin": "1.6.0.0"})", "application/json");
        });
        routes.Get("/moved", [](const httplib::Request&, httplib::Response& r) {
            r.set_redirect("/newer", 302);
        });
        // The padding alone is kMaxVersionDocumentBytes long, so the whole answer exceeds the cap
        // even though the version comes first.
        routes.Get("/huge", [](const httplib::Request&, httplib::Response& r) {
            r.set_content(R"({"versionWin": "1.6.0.0", "pad": ")" +
                              std::string(kMaxVersionDocumentBytes, 'x') + "\"}",
                          "application/json");
        });
        // Sends the start of a newer document, then nothing until the test ends.
        routes.Get("/stall", [this](const httplib::Request&, httplib::Response& r) {
            r.set_chunked_content_provider(
                "application/json", [this](size_t offset, httplib::DataSink& sink) {
                    // The first call sends an unfinished document with no closing brace. Every
                    // later call blocks until the destructor sets release, and then returning
                    // false ends the stream.
                    if (offset == 0) {
                        const std::string start = R"({"versionWin": "1.6.0.0")";
                        sink.write(start.data(), start.size());
                        return true;
                    }
                    std::unique_lock lock(mutex);
                    released.wait(lock, [this] { return release; });
                    return false;
                });
        });
        // Counts each request under the mutex, because handlers run on server threads while the
        // test reads Counted.
        routes.Get("/counted", [this](const httplib::Request&, httplib::Response& r) {
            {
                std::lock_guard lock(mutex);
                ++counted;
            }
            r.set_content(R"({"versionWin": "1.6.0.0"})", "application/json");
        });
        server.Start();
    }
    // Release comes before Stop, so a handler blocked in the stall route can return instead of
    // holding the server.
    ~UpdateSite() {
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        released.notify_all();
        server.Stop();
    }
    int Counted() {
        std::lock_guard lock(mutex);
        return counted;
    }

    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    int counted = 0;
    testing::LoopbackHttpServer server;
};

TEST(UpdateCheck, OnlyACompleteSuccessfulAnswerChangesTheFlag) {
    struct Case {
        std::string path;
        bool before;
        bool after;
        int toasts;
    };
    // Each pair of before and after states shows what an answer may change. A 404 or a refused
    // connection leaves either state as it was. A complete answer with the own version clears a
    // set flag. The redirect is followed to /newer. The huge and stalled answers change nothing.
    const Case cases[] = {
        {"/newer", false, true, 1},     {"/same", true, false, 0},
        {"/older", false, true, 1},     {"/status201", false, true, 1},
        {"/status299", false, true, 1}, {"/status300", false, false, 0},
        {"/missing", true, true, 0},    {"/missing", false, false, 0},
        {"/moved", false, true, 1},     {"/huge", false, false, 0},
        {"/stall", false, false, 0},    {"/refused", true, true, 0},
    };
    UpdateSite site;
    // Starting and then stopping a server gives the URL of a port that no longer accepts
    // connections.
    testing::LoopbackHttpServer closed;  // a port where nobody listens any more
    closed.Start();
    const std::string refused = closed.Url("/");
    closed.Stop();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Each case gets a fresh flag and toast list, so one case cannot leak into the next.
        std::atomic<bool> available{c.before};
        std::vector<std::pair<std::string, std::string>> toasts;
        UpdateChecker checker(
            available,
            [&](const std::string& title, const std::string& message) {
                toasts.emplace_back(title, message);
            },
            // Only the stalled answer needs the limit: the others get time to spare.
            {.url = c.path == "/refused" ? refused : site.server.Url(c.path),
             .timeLimit = c.path == "/stall" ? 300ms : 10s});
        checker.CheckForUpdate();
        EXPECT_EQ(available, c.after);
        ASSERT_EQ(toasts.size(), static_cast<size_t>(c.toasts));
        if (c.toasts) {
            EXPECT_EQ(toasts[0], std::make_pair(std::string("UpdateAvailableTitle"),
                                                std::string("UpdateAvailableMessage")));
        }
    }
}

// The toast callback throws, and the exception text must still reach the debug output.
TEST(UpdateCheck, AFailingToastStillSetsTheFlag) {
    platform::testing::CapturingDebugSink debug;
    UpdateSite site;
    std::atomic<bool> available{false};
    UpdateChecker checker(
        available,
        [](const std::string&, const std::string&) { throw std::runtime_error("no bus"); },
        {.url = site.server.Url("/newer")});
    checker.CheckForUpdate();
    EXPECT_TRUE(available);
    EXPECT_NE(debug.Text().find("no bus"), std::string::npos);
}

TEST(UpdateCheck, TheIconChecksOnceAtStartAndStopsAtShutdown) {
    UpdateSite site;
    platform::InMemoryTrayHost host;
    std::atomic<int> toasts{0};
    NotificationIcon icon(host,
                          {.checkForUpdates = true,
                           .updateCheck = {.url = site.server.Url("/counted")},
                           .showToast = [&](const std::string&, const std::string&) { ++toasts; }});
    // The check shows the toast, then marks the update: wait for both.
    ASSERT_TRUE(testing::WaitUntil([&] { return toasts == 1 && icon.UpdateAvailable; }));
    // No second check follows the first: the next is due in 12 hours.
    EXPECT_FALSE(testing::WaitUntil([&] { return site.Counted() > 1; }, std::chrono::seconds(1)));
    icon.Shutdown();  // the 12-hour wait ends at once
    EXPECT_EQ(site.Counted(), 1);
    EXPECT_EQ(toasts, 1);
    // The icon still takes a layer image after Shutdown has ended its checker.
    icon.SetLayerIcon(1000);
    EXPECT_EQ(host.ResourceOf(icon.LayerIconImage()), 109);
}

// Virtual time for PeriodicTask: waits end when the test moves time past their deadline.
class VirtualWait final : public PeriodicWait {
public:
    platform::TimePoint Now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    bool Stopped() override {
        std::lock_guard lock(mutex_);
        return stop_;
    }
    // Records the deadline and wakes WaitingUntil, then blocks until Stop or until Advance moves
    // time to or past the deadline. Clearing the deadline afterwards means a stale one is never
    // reported. Returns false when stopped.
    bool WaitUntil(platform::TimePoint deadline) override {
        std::unique_lock lock(mutex_);
        deadline_ = deadline;
        changed_.notify_all();
        changed_.wait(lock, [&] { return stop_ || now_ >= deadline; });
        deadline_.reset();
        return !stop_;
    }
    void Stop() override {
        std::lock_guard lock(mutex_);
        stop_ = true;
        changed_.notify_all();
    }
    // Wakes the waiting runner so it can compare the new time with its deadline.
    void Advance(platform::Duration by) {
        std::lock_guard lock(mutex_);
        now_ += by;
        changed_.notify_all();
    }
    // The deadline of the wait in progress, once the runner waits.
    std::optional<platform::TimePoint> WaitingUntil() {
        std::unique_lock lock(mutex_);
        // Returns at once while the runner is still in a wait, as after an Advance that falls
        // short. Otherwise it waits up to kTrayPatience and yields nullopt when no wait begins.
        changed_.wait_for(lock, testing::kTrayPatience, [&] { return deadline_.has_value(); });
        return deadline_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    platform::TimePoint now_{};
    std::optional<platform::TimePoint> deadline_;
    bool stop_ = false;
};

TEST(PeriodicTask, RunsAtOnceThenEveryIntervalFromEachStartAndStopsAtOnce) {
    // kUpdateCheckInterval is in milliseconds, 12 hours here, as the arithmetic below shows.
    constexpr std::uint32_t kInterval = kUpdateCheckInterval;
    auto owned = std::make_unique<VirtualWait>();
    VirtualWait& wait = *owned;
    std::mutex mutex;
    std::vector<platform::Duration> runs;  // virtual time of each run's start
    bool slow = false;
    PeriodicThread thread(
        [&] {
            std::lock_guard lock(mutex);
            runs.push_back(wait.Now().time_since_epoch());
            if (std::exchange(slow, false)) {
                // Moves virtual time during the run, making the run appear to last 13 hours.
                wait.Advance(std::chrono::milliseconds(kInterval) + 1h);  // a run of 13 hours
            }
        },
        kInterval, std::move(owned));
    const auto runCount = [&] {
        std::lock_guard lock(mutex);
        return runs.size();
    };

    // A deadline of 12h means the first run happened at time 0, before any wait.
    ASSERT_EQ(wait.WaitingUntil(), platform::TimePoint{} + 12h);
    EXPECT_EQ(runCount(), 1u);
    // Stops one millisecond short of 12h, so the same wait is still in progress and no second run
    // happens.
    wait.Advance(12h - 1ms);
    EXPECT_EQ(wait.WaitingUntil(), platform::TimePoint{} + 12h);
    EXPECT_EQ(runCount(), 1u);
    {
        std::lock_guard lock(mutex);
        slow = true;
    }
    // Reaching 12h starts the second run, which is slow and moves time to 25h.
    wait.Advance(1ms);
    // The slow second run overran its interval: the third follows without a wait.
    ASSERT_TRUE(testing::WaitUntil([&] { return runCount() == 3; }));
    // Deadlines are measured from each run's start: the second run started at 12h, so its next was
    // due at 24h, already past at 25h. The third run therefore starts at once at 25h, and the next
    // deadline is 25h plus 12h, or 37h.
    ASSERT_EQ(wait.WaitingUntil(), platform::TimePoint{} + 12h + 13h + 12h);
    thread.Stop();  // ends the wait at once; no further run
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(runs, (std::vector<platform::Duration>{0h, 12h, 12h + 13h}));
    }
}

// The daemon's first check waits, so that nothing it loads competes with the first answers;
// stopped during that wait, it never runs.
TEST(PeriodicTask, TheFirstRunWaitsItsDelay) {
    for (const bool stopEarly : {false, true}) {
        auto owned = std::make_unique<VirtualWait>();
        VirtualWait& wait = *owned;
        std::atomic<int> runs{0};
        PeriodicThread thread([&] { ++runs; }, kUpdateCheckInterval, std::move(owned),
                              kUpdateCheckStartDelay);
        // The first deadline is kUpdateCheckStartDelay, 10 seconds, after time 0, with no run
        // before it.
        ASSERT_EQ(wait.WaitingUntil(), platform::TimePoint{} + 10s) << stopEarly;
        EXPECT_EQ(runs.load(), 0);
        if (stopEarly) {
            thread.Stop();
            EXPECT_EQ(runs.load(), 0);
            continue;
        }
        wait.Advance(10s);
        ASSERT_TRUE(testing::WaitUntil([&] { return runs == 1; }));
        // After the delayed first run at 10s, the next deadline is 12 hours from that run's start.
        EXPECT_EQ(wait.WaitingUntil(), platform::TimePoint{} + 10s + 12h);
        thread.Stop();
        EXPECT_EQ(runs.load(), 1);
    }
}

}  // namespace
}  // namespace mossfeather
