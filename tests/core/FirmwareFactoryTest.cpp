/*
 * Exercises FirmwareFactoryWindowsQmkApi::Build against a local compile service with scripted
 * answers, a real HTTP client and virtual time. As the recorded requests show, a build posts its
 * body to /v1/compile, then polls /v1/compile/<job id> every five seconds until the status is
 * "finished". It then downloads /hex, checks the Intel HEX image and writes it to
 * data/mossfeather.hex, returning that path, or nothing on any failure. Each case builds its own
 * Rig, so no state passes between cases. The lock tests check that a build holds FirmwareImageLock
 * against other threads but not against its own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/FirmwareFactory.h"
#include "platform/HttpClient.h"
#include "platform/testing/ManualScheduler.h"
#include "tests/support/CompileServiceStub.h"
#include "tests/support/TemporaryFolder.h"

using namespace std::chrono_literals;
using mossfeather::FirmwareBuildEnvironment;
using mossfeather::FirmwareFactoryWindowsQmkApi;
using mossfeather::FirmwareImageLock;
using mossfeather::platform::CurlHttpClient;
using mossfeather::platform::testing::ManualScheduler;
using mossfeather::platform::testing::VirtualSleeper;
using mossfeather::testing::CompileServiceStub;
using mossfeather::testing::StubAnswer;
using mossfeather::testing::TemporaryFolder;

namespace {

// An Intel HEX text carrying size data bytes in records of 16, then the end record.
std::string HexImageOf(std::size_t size) {
    // Each record is ':' followed by the count, a 16-bit address, type 0, the data and a checksum,
    // each as two hex digits. The checksum is the two's complement of the byte sum, so a record's
    // bytes sum to 0 mod 256.
    std::string text;
    for (unsigned at = 0; at < size; at += 16) {
        // The last record carries the remainder: 1023 bytes end with a 15-byte record at address
        // 1008.
        const unsigned count = std::min(16u, static_cast<unsigned>(size) - at);
        std::vector<unsigned> bytes = {count, (at >> 8) & 0xFF, at & 0xFF, 0};
        for (unsigned i = 0; i < count; ++i) {
            // Data bytes vary with their address, so a truncated or shifted image differs from the
            // original.
            bytes.push_back((at + i) * 7 % 256);
        }
        unsigned sum = 0;
        char pair[3];
        text += ':';
        for (unsigned b : bytes) {
            sum += b;
            std::snprintf(pair, sizeof pair, "%02X", b);
            text += pair;
        }
        // The outer % 256 makes a sum already divisible by 256 give 00 rather than 100.
        std::snprintf(pair, sizeof pair, "%02X", (256 - sum % 256) % 256);
        text += pair;
        text += '\n';
    }
    return text + ":00000001FF\n";
}

std::string ReadAll(const std::filesystem::path& path) {
    // Binary mode keeps line endings as written; a missing file reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> FolderEntries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    // directory_iterator gives no order; the tests only compare single-entry lists.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// A compile service stand-in, a fresh data folder and virtual time for one build.
struct Rig {
    CompileServiceStub stub;
    TemporaryFolder folder;
    ManualScheduler scheduler;
    VirtualSleeper sleeper{scheduler};
    CurlHttpClient http;
    // Atomic because Build reads it through cancelRequested while a scheduled callback or another
    // thread sets it.
    std::atomic<bool> cancel{false};
    // The data folder does not exist yet: the build creates it.
    std::filesystem::path image = folder.Path() / "data" / "mossfeather.hex";

    FirmwareFactoryWindowsQmkApi Factory() {
        // The cancel lambda captures this, so the factory must not outlive the Rig.
        return FirmwareFactoryWindowsQmkApi(FirmwareBuildEnvironment{
            .http = &http,
            .clock = &scheduler.GetClock(),
            .sleeper = &sleeper,
            .cancelRequested = [this] { return cancel.load(); },
            .baseUrl = stub.BaseUrl(),
            .imagePath = image,
        });
    }
};

TEST(FirmwareFactory, BuildsAndStoresImagesOfEverySize) {
    // The non-ASCII character checks that the body is sent byte for byte.
    const std::string request = R"({"keyboard_name":"Desk","layers":[{"keys":["ü"]}]})";
    // Up to the whole flash of the chip; an image without data is no image (below).
    for (std::size_t size : {1u, 1023u, 1024u, 3000u, 32u * 1024}) {
        SCOPED_TRACE(size);
        Rig rig;
        const std::string hex = HexImageOf(size);
        rig.stub.SetDownloadAnswer(StubAnswer::Text(hex));

        EXPECT_EQ(rig.Factory().Build(request), rig.image.string());
        EXPECT_EQ(ReadAll(rig.image), hex);
        // Only the image remains in the folder, so nothing written along the way is left behind.
        EXPECT_EQ(FolderEntries(rig.image.parent_path()),
                  std::vector<std::string>{"mossfeather.hex"});
        const auto requests = rig.stub.Requests();
        // With the stub's default answers the first poll reports finished: one submit, one poll,
        // one download.
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].path, "/v1/compile");
        EXPECT_EQ(requests[0].body, request);
        EXPECT_EQ(requests[0].contentType, "application/json");
        EXPECT_EQ(requests[1].method + " " + requests[1].path, "GET /v1/compile/job-1");
        EXPECT_EQ(requests[2].method + " " + requests[2].path, "GET /v1/compile/job-1/hex");
    }
}

TEST(FirmwareFactory, AFolderThatCannotBeMadeYieldsNoImageAndAsksNothing) {
    Rig rig;
    // A file takes the data folder's place, so the folder cannot be created and the build stops
    // before submitting anything.
    std::ofstream(rig.image.parent_path()) << "a file where the data folder belongs";
    EXPECT_EQ(rig.Factory().Build("{}"), std::nullopt);
    EXPECT_TRUE(rig.stub.Requests().empty());
}

TEST(FirmwareFactory, PollsEveryFiveSecondsUntilFinishedAndSkipsUnreadableAnswers) {
    Rig rig;
    rig.stub.SetSubmitAnswer(StubAnswer::Json(R"({"job_id":"A-z_0.9"})"));
    rig.stub.SetPollAnswers({
        StubAnswer::Json(R"({"status":"queued"})"),
        StubAnswer::Text("<html>busy</html>", 503),
        StubAnswer::Json(R"({"progress":50})"),
        StubAnswer::Json(R"({"status":"running"})"),
        StubAnswer::Json(R"({"status":"finished"})"),
    });
    // No argument: the submit carries an empty body.
    EXPECT_EQ(rig.Factory().Build(), rig.image.string());
    // The 503 page and the JSON without a status count as still running. Five polls with a
    // five-second wait between each pair give 4 * 5 = 20 seconds.
    EXPECT_EQ(rig.stub.Polls(), 5);
    EXPECT_EQ(rig.stub.Downloads(), 1);
    EXPECT_EQ(rig.sleeper.Slept(), 20s);
    const auto requests = rig.stub.Requests();
    EXPECT_EQ(requests.front().body, "");
    EXPECT_EQ(requests.back().path, "/v1/compile/A-z_0.9/hex");
}

TEST(FirmwareFactory, AnyFailureYieldsNoImageAndLeavesTheEarlierOneAlone) {
    const std::string good = HexImageOf(40);
    struct Case {
        const char* name;
        StubAnswer submit;
        StubAnswer poll;
        StubAnswer download;
        int polls;
        int downloads;
    };
    const StubAnswer job = StubAnswer::Json(R"({"job_id":"job-1"})");
    const StubAnswer finished = StubAnswer::Json(R"({"status":"finished"})");
    const StubAnswer image = StubAnswer::Text(good);
    // Non-string, empty, dot-segment, path-climbing or query-bearing job ids are refused before
    // any poll, and a "failed", empty or numeric status ends after one poll. A download is refused
    // on a dropped connection, a 500 status, an error page, a missing end record, no data, or data
    // beyond 32 KiB.
    const Case cases[] = {
        {"submit 500", StubAnswer::Json(R"({"job_id":"job-1"})", 500), finished, image, 0, 0},
        {"submit not JSON", StubAnswer::Text("job-1"), finished, image, 0, 0},
        {"no job_id", StubAnswer::Json(R"({"id":"job-1"})"), finished, image, 0, 0},
        {"numeric job_id", StubAnswer::Json(R"({"job_id":42})"), finished, image, 0, 0},
        {"job_id climbing up", StubAnswer::Json(R"({"job_id":"../../v2"})"), finished, image, 0, 0},
        {"job_id a dot segment", StubAnswer::Json(R"({"job_id":".."})"), finished, image, 0, 0},
        {"job_id with a query", StubAnswer::Json(R"({"job_id":"a?b=c"})"), finished, image, 0, 0},
        {"job_id empty", StubAnswer::Json(R"({"job_id":""})"), finished, image, 0, 0},
        {"status failed", job, StubAnswer::Json(R"({"status":"failed"})"), image, 1, 0},
        {"status empty", job, StubAnswer::Json(R"({"status":""})"), image, 1, 0},
        {"status a number", job, StubAnswer::Json(R"({"status":3})"), image, 1, 0},
        {"connection dropped at the poll", job, StubAnswer::Drop(), image, 1, 0},
        {"connection dropped at the download", job, finished, StubAnswer::Drop(good), 1, 1},
        {"download 500 with a valid image", job, finished, StubAnswer::Text(good, 500), 1, 1},
        {"download an error page", job, finished,
         StubAnswer::Text("<html><body>Internal error</body></html>"), 1, 1},
        {"download cut before the end record", job, finished,
         StubAnswer::Text(good.substr(0, good.size() - 12)), 1, 1},
        {"download of the end record only", job, finished, StubAnswer::Text(":00000001FF\n"), 1, 1},
        {"download with data beyond the chip's flash", job, finished,
         StubAnswer::Text(HexImageOf(32 * 1024 + 1)), 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.stub.SetSubmitAnswer(c.submit);
        rig.stub.SetPollAnswers({c.poll});
        rig.stub.SetDownloadAnswer(c.download);
        rig.folder.Write("data/mossfeather.hex", "earlier image");

        EXPECT_EQ(rig.Factory().Build("{}"), std::nullopt);
        EXPECT_EQ(rig.stub.Submits(), 1);
        EXPECT_EQ(rig.stub.Polls(), c.polls);
        EXPECT_EQ(rig.stub.Downloads(), c.downloads);
        EXPECT_EQ(rig.stub.Requests().size(), 1u + c.polls + c.downloads);
        // The earlier image survives every case, so the file is replaced only after a download
        // passes its checks.
        EXPECT_EQ(ReadAll(rig.image), "earlier image");
        EXPECT_EQ(FolderEntries(rig.image.parent_path()),
                  std::vector<std::string>{"mossfeather.hex"});
    }
}

TEST(FirmwareFactory, GivesUpAfterSixtySecondsOfPolling) {
    Rig rig;
    rig.stub.SetPollAnswers({StubAnswer::Json(R"({"status":"running"})")});
    EXPECT_EQ(rig.Factory().Build("{}"), std::nullopt);
    // Polls at 0, 5, ..., 55 seconds make 12. The wait after the last one brings the clock to 60,
    // and the build gives up without a thirteenth poll, so 60 seconds are slept, not 55.
    EXPECT_EQ(rig.stub.Polls(), 12);
    EXPECT_EQ(rig.stub.Downloads(), 0);
    EXPECT_EQ(rig.sleeper.Slept(), 60s);
}

TEST(FirmwareFactory, CancelIsHonouredBeforeTheNextPoll) {
    struct Case {
        const char* name;
        std::optional<std::chrono::seconds> cancelAt;  // nothing: set before the build
        int polls;
    };
    // Polls happen at 0 and 5 seconds, so a cancel at 3 seconds allows one poll and a cancel at 7
    // seconds allows two. A cancel set beforehand still lets the submit through but stops the
    // first poll.
    const Case cases[] = {
        {"already set", std::nullopt, 0},
        {"during the first wait", 3s, 1},
        {"during the second wait", 7s, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.stub.SetPollAnswers({StubAnswer::Json(R"({"status":"queued"})")});
        if (c.cancelAt) {
            rig.scheduler.RunAfter(*c.cancelAt, [&] { rig.cancel = true; });
        } else {
            rig.cancel = true;
        }
        EXPECT_EQ(rig.Factory().Build("{}"), std::nullopt);
        EXPECT_EQ(rig.stub.Submits(), 1);
        EXPECT_EQ(rig.stub.Polls(), c.polls);
        EXPECT_EQ(rig.stub.Downloads(), 0);
    }
}

TEST(FirmwareFactory, BuildsWhileItsOwnThreadHoldsTheImageLock) {
    Rig rig;
    FirmwareImageLock flash;  // as a flash holds it around its build
    // Built on the thread holding the lock, so the build must be able to take a lock its own
    // thread already holds, or this call would block forever.
    EXPECT_EQ(rig.Factory().Build("{}"), rig.image.string());
}

TEST(FirmwareFactoryConcurrency, ABuildHoldsTheImageLockAgainstOtherThreads) {
    Rig rig;
    std::mutex mutex;
    std::condition_variable changed;
    bool polling = false;
    bool release = false;
    // The hook holds the poll request until release is set, pausing the build in the middle of a
    // poll.
    rig.stub.OnRequest([&](const std::string& kind) {
        if (kind != "poll") {
            return;
        }
        std::unique_lock lock(mutex);
        polling = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });

    std::optional<std::string> built;
    std::thread builder([&] { built = rig.Factory().Build("{}"); });
    {
        std::unique_lock lock(mutex);
        // The predicate guards against spurious wakeups and against a notify that comes before the
        // wait.
        changed.wait(lock, [&] { return polling; });
    }
    // While the build is paused, this thread cannot take the lock.
    EXPECT_FALSE(FirmwareImageLock(std::try_to_lock).OwnsLock());
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    builder.join();
    EXPECT_EQ(built, rig.image.string());
    // After the build returns the lock is free again; the temporary releases it at the end of the
    // statement.
    EXPECT_TRUE(FirmwareImageLock(std::try_to_lock).OwnsLock());
}

}  // namespace
