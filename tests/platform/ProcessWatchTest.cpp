/*
 * Tests ProcProcessTable, which lists running processes with pid, executable path, name and start
 * time, sorted by pid. These checks run against real child processes. The file also tests
 * ProcessWatch, which polls a table through a scheduler and hands batches of processes whose names
 * are on its list to a started callback and an ended callback. ManualScheduler keeps virtual time,
 * so a poll runs only when the test calls AdvanceBy. ScriptedProcessTable lets the test add and
 * remove entries by hand. Processes already running at Start form a baseline and are reported only
 * when they end.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/ProcessWatch.h"
#include "platform/testing/ManualScheduler.h"
#include "platform/testing/ScriptedProcessTable.h"
#include "tests/support/ChildProcess.h"

using namespace std::chrono_literals;
using namespace mossfeather::platform;
using mossfeather::platform::testing::ManualScheduler;
using mossfeather::platform::testing::ScriptedProcessTable;
using mossfeather::testing::ProcessUniqueName;
using mossfeather::testing::SleepingChild;
using mossfeather::testing::TempDir;

namespace {

// The pids are sorted, so comparing batches does not depend on the order the watch reports them
// in.
std::vector<int> Pids(const ProcessWatch::Batch& batch) {
    std::vector<int> pids;
    for (const auto& p : batch) {
        pids.push_back(p.pid);
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

TEST(ProcProcessTable, ListsRealChildrenWithPathAndName) {
    TempDir dir;
    // SleepingChild runs a process under the given name in dir, and End stops it.
    SleepingChild child(dir, "mf-table-probe");
    ProcProcessTable table;
    const auto processes = table.List();
    auto it = std::find_if(processes.begin(), processes.end(),
                           [&](const ProcessEntry& p) { return p.pid == child.Pid(); });
    ASSERT_NE(it, processes.end());
    EXPECT_EQ(it->path, child.Path());
    EXPECT_EQ(it->name, "mf-table-probe");
    EXPECT_GT(it->startTime, 0u);
    EXPECT_TRUE(std::is_sorted(processes.begin(), processes.end(),
                               [](const auto& a, const auto& b) { return a.pid < b.pid; }));

    child.End();
    const auto after = table.List();
    EXPECT_TRUE(std::none_of(after.begin(), after.end(),
                             [&](const ProcessEntry& p) { return p.path == child.Path(); }));
    // A table rooted at a folder that does not exist lists nothing instead of failing.
    EXPECT_TRUE(ProcProcessTable("/nonexistent").List().empty());
}

// A table that has listed a process sees it again after it execs another program under
// the same pid (as a launcher script that execs the browser does).
TEST(ProcProcessTable, SeesTheProgramAProcessExecs) {
    TempDir dir;
    const std::string shell = dir.Path() + "/" + ProcessUniqueName("exec-first");
    const std::string sleeper = dir.Path() + "/" + ProcessUniqueName("exec-second");
    // Copies with unique names make the path identify this test's process alone.
    std::filesystem::copy_file("/bin/sh", shell);
    std::filesystem::copy_file("/bin/sleep", sleeper);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    // The shell blocks on read, so the test can see it listed as the shell before it execs the
    // sleeper.
    const std::string script = "read line; exec " + sleeper + " 60";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child's stdin becomes the pipe's read end, and the parent controls the write end.
        dup2(go[0], 0);
        execl(shell.c_str(), shell.c_str(), "-c", script.c_str(), nullptr);
        // If execl fails, the forked child exits at once instead of running the rest of the test.
        _exit(127);
    }
    close(go[0]);
    ProcProcessTable table;
    auto pathOf = [&]() -> std::string {
        for (const auto& p : table.List()) {
            if (p.pid == pid) {
                return p.path;
            }
        }
        return "";
    };
    // Polls every 5ms for up to 10s, then reports whether the pid's listed path matches.
    auto waitFor = [&](const std::string& path) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (pathOf() != path && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        return pathOf() == path;
    };
    EXPECT_TRUE(waitFor(shell));
    // Writing one line lets read return, and the shell then execs the sleeper under the same pid.
    ASSERT_EQ(write(go[1], "\n", 1), 1);
    EXPECT_TRUE(waitFor(sleeper));
    close(go[1]);
    kill(pid, SIGKILL);
    // The child is reaped so it does not linger as a zombie.
    waitpid(pid, nullptr, 0);
}

TEST(ProcessWatch, ReportsRealProcessesOnePollBatchAtATime) {
    TempDir dir;
    ProcProcessTable table;
    ManualScheduler scheduler;
    std::vector<std::vector<int>> started;
    std::vector<std::vector<int>> ended;
    const std::string a = ProcessUniqueName("watch-a");
    const std::string b = ProcessUniqueName("watch-b");
    // This child is running at Start, so its start is never reported, but its end is.
    SleepingChild before(dir, a);  // running at Start: the baseline
    ProcessWatch watch(
        table, scheduler, {a, b}, [&](const ProcessWatch::Batch& b) { started.push_back(Pids(b)); },
        [&](const ProcessWatch::Batch& b) { ended.push_back(Pids(b)); });
    watch.Start();

    SleepingChild first(dir, a);
    SleepingChild second(dir, b);
    SleepingChild unwatched(dir, ProcessUniqueName("watch-c"));
    // Polls run once a second. Nothing is reported at 999ms. At 1000ms, first and second appear in
    // one batch, while the unwatched name never appears.
    scheduler.AdvanceBy(999ms);
    EXPECT_TRUE(started.empty());  // nothing before the poll
    scheduler.AdvanceBy(1ms);
    std::vector<int> both{first.Pid(), second.Pid()};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(started, (std::vector<std::vector<int>>{both}));
    EXPECT_TRUE(ended.empty());

    std::vector<int> gone{before.Pid(), first.Pid()};
    std::sort(gone.begin(), gone.end());
    before.End();
    first.End();
    // Both ended processes arrive together in a single ended batch.
    scheduler.AdvanceBy(1s);
    EXPECT_EQ(ended, (std::vector<std::vector<int>>{gone}));
    EXPECT_EQ(started.size(), 1u);

    scheduler.AdvanceBy(5s);  // quiet polls report nothing
    EXPECT_EQ(started.size(), 1u);
    EXPECT_EQ(ended.size(), 1u);

    // After Stop, second's end goes unreported and no poll is left queued.
    watch.Stop();
    second.End();
    scheduler.AdvanceBy(5s);
    EXPECT_EQ(ended.size(), 1u);
    EXPECT_EQ(scheduler.Queued(), 0u);
}

// Pid 42 ends and starts again between two polls, and the watch reports it in both an ended and a
// started batch. A pid alone therefore does not identify a process to the watch.
TEST(ProcessWatch, ReusedPidIsAnEndAndAStart) {
    ScriptedProcessTable table;
    ManualScheduler scheduler;
    std::vector<std::vector<int>> started;
    std::vector<std::vector<int>> ended;
    ProcessWatch watch(
        table, scheduler, {"chrome"},
        [&](const ProcessWatch::Batch& b) { started.push_back(Pids(b)); },
        [&](const ProcessWatch::Batch& b) { ended.push_back(Pids(b)); });
    table.Start("/opt/chrome/chrome", 42);
    watch.Start();
    table.End(42);
    table.Start("/opt/chrome/chrome", 42);
    scheduler.AdvanceBy(1s);
    EXPECT_EQ(started, (std::vector<std::vector<int>>{{42}}));
    EXPECT_EQ(ended, (std::vector<std::vector<int>>{{42}}));
}

TEST(ProcessWatch, StopFromInsideACallbackEndsThePolling) {
    ScriptedProcessTable table;
    ManualScheduler scheduler;
    int calls = 0;
    // The callback captures self, which is set only after the watch exists. The ended callback is
    // passed as nullptr.
    ProcessWatch* self = nullptr;
    ProcessWatch watch(
        table, scheduler, {"opera"},
        [&](const ProcessWatch::Batch&) {
            ++calls;
            self->Stop();
        },
        nullptr);
    self = &watch;
    watch.Start();
    table.Start("/usr/bin/opera");
    // The first poll reports opera and the callback stops the watch. The second opera is never
    // reported, and no poll stays queued.
    scheduler.AdvanceBy(1s);
    table.Start("/usr/bin/opera");
    scheduler.AdvanceBy(3s);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(scheduler.Queued(), 0u);
}

}  // namespace
