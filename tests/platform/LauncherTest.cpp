/*
 * Tests two launchers over a RecordingProcessRunner, which records every argument vector it is
 * asked to run and answers with queued ProcessResults. XdgLauncher hands each open and start to an
 * executor, so nothing runs until ManualScheduler::RunPending; paths go to xdg-open and every run
 * is detached. ProgramLauncher runs the given path itself without blocking the caller, reports how
 * each run ended to an optional callback, and waits for runs still going when it is destroyed.
 */
#include "platform/Launcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <future>

#include "platform/ProgramLauncher.h"

#include "platform/testing/CapturingDebugSink.h"
#include "platform/testing/ManualScheduler.h"
#include "platform/testing/RecordingProcessRunner.h"

using namespace mossfeather::platform;
using mossfeather::platform::testing::CapturingDebugSink;
using mossfeather::platform::testing::ManualScheduler;
using mossfeather::platform::testing::RecordingProcessRunner;

TEST(XdgLauncher, PathIsOneOperandThatCannotReadAsAnOption) {
    struct Case {
        std::string path;
        std::string operand;
    };
    // Each path reaches xdg-open as one argument with shell characters untouched; a leading '-'
    // gets a "./" prefix so it cannot read as an option, while a '-' later in the path is left
    // alone.
    const Case cases[] = {
        {"/home/ann/My Notes; rm -rf ~.txt", "/home/ann/My Notes; rm -rf ~.txt"},
        {"https://example.org/j/1?pwd=a&b=$(x)", "https://example.org/j/1?pwd=a&b=$(x)"},
        {"--help", "./--help"},
        {"-x file", "./-x file"},
        {"notes/-x", "notes/-x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ManualScheduler executor;
        RecordingProcessRunner runner;
        XdgLauncher launcher(runner, executor);
        launcher.OpenPath(c.path);
        EXPECT_TRUE(runner.Calls().empty());  // the caller does not wait for the opener
        // RunPending runs the queued open on this thread.
        executor.RunPending();
        EXPECT_EQ(runner.Calls(), (std::vector<std::vector<std::string>>{{"xdg-open", c.operand}}));
    }
}

TEST(XdgLauncher, AFailedOpenIsTracedOnly) {
    CapturingDebugSink debug;
    ManualScheduler executor;
    RecordingProcessRunner runner;
    // The next run gets a not-started result carrying ENOENT, whose text appears in the trace.
    runner.Answer(RecordingProcessRunner::NotStarted(ENOENT));
    XdgLauncher launcher(runner, executor);
    launcher.OpenPath("/tmp/x");
    executor.RunPending();
    EXPECT_NE(debug.Text().find("xdg-open not started: No such file or directory"),
              std::string::npos);

    // After Shutdown the executor runs nothing more, so the second open is never run and the call
    // count stays at one.
    executor.Shutdown();
    launcher.OpenPath("/tmp/y");
    EXPECT_EQ(runner.Calls().size(), 1u);
}

TEST(XdgLauncher, OpensAndStartsDetachedWithoutAWait) {
    ManualScheduler executor;
    RecordingProcessRunner runner;
    XdgLauncher launcher(runner, executor);
    launcher.StartProgram({"/opt/app/mossfeather", "--flag; rm x"});
    // An empty argument vector starts nothing, so only two calls are recorded.
    launcher.StartProgram({});
    launcher.OpenPath("http://127.0.0.1:1/");
    EXPECT_TRUE(runner.Calls().empty());
    executor.RunPending();
    EXPECT_EQ(runner.Calls(),
              (std::vector<std::vector<std::string>>{{"/opt/app/mossfeather", "--flag; rm x"},
                                                     {"xdg-open", "http://127.0.0.1:1/"}}));
    // Both recorded runs, the program and the opener, were detached.
    EXPECT_EQ(runner.Detached(), (std::vector<bool>{true, true}));
}

TEST(ProgramLauncher, RunsTheProgramAloneWithoutWaitingAndReapsItBeforeItGoes) {
    CapturingDebugSink debug;
    RecordingProcessRunner runner;
    ProcessResult failed;
    failed.outcome = ProcessResult::Outcome::Exited;
    failed.exitCode = 3;
    // A default ProcessResult means not started; answers are handed out in the order runs reach
    // the runner.
    runner.Answer(ProcessResult{});  // not started
    runner.Answer(failed);
    {
        ProgramLauncher launcher(runner);
        launcher.OpenPath("/opt/mossfeather/mossfeatherFT");
        launcher.OpenPath("/opt/mossfeather/other program");
    }  // waits for both runs
    auto calls = runner.Calls();
    // The two runs go on at the same time, so their order in Calls() is not fixed.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"/opt/mossfeather/mossfeatherFT"},
                                                            {"/opt/mossfeather/other program"}}));
    EXPECT_NE(debug.Text().find("not started"), std::string::npos);
    EXPECT_NE(debug.Text().find("exit code 3"), std::string::npos);
}

TEST(ProgramLauncher, TellsEachStartHowItsProgramEndedAndStartsAgainAfterwards) {
    RecordingProcessRunner runner;
    ProcessResult killed;
    killed.outcome = ProcessResult::Outcome::Signalled;
    killed.signal = SIGKILL;
    runner.Answer(killed);
    runner.Answer(ProcessResult{});  // not started
    ProgramLauncher launcher(runner);
    // The first start gets the SIGKILL result, the second the not-started one; each callback is
    // awaited before the next start, so runs do not overlap.
    for (const ProcessResult& expected : {killed, ProcessResult{}}) {
        auto ended = std::make_shared<std::promise<ProcessResult>>();
        auto result = ended->get_future();
        launcher.StartProgram({"/opt/mossfeather/mossfeatherFT"},
                              [ended](const ProcessResult& r) { ended->set_value(r); });
        // Ten seconds bounds the wait, so a callback that never comes fails the test instead of
        // hanging it.
        ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const ProcessResult got = result.get();
        EXPECT_EQ(got.outcome, expected.outcome);
        EXPECT_EQ(got.signal, expected.signal);
    }
    EXPECT_EQ(runner.Calls().size(), 2u);
}
