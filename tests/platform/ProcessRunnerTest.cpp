/*
 * Runs real programs through SpawnProcessRunner::Run and checks the ProcessResult it returns: how
 * the child ended (outcome, exitCode, signal) or why it could not start (startError), plus any
 * captured output. ProcessOptions choose which streams are captured, a byte bound on them, and
 * whether the child is detached. A fresh runner is built for each call, so nothing is shared
 * between runs. Several tests have a shell script inspect /proc to report the child's standard
 * streams and which descriptor numbers it holds. The detached tests cannot read the child's
 * output, so the script writes a report file that WaitUntil polls for.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ProcessRunner.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/WaitUntil.h"

using mossfeather::platform::ProcessOptions;
using mossfeather::platform::ProcessResult;
using mossfeather::platform::SpawnProcessRunner;
using Outcome = ProcessResult::Outcome;
using Capture = ProcessOptions::Capture;

// Succeeded() is expected to be true only when exitCode is 0. The signalled case reports exitCode
// -1 and signal SIGTERM, so a shell that kills itself never counts as success.
TEST(SpawnProcessRunner, ReportsHowTheProgramEnded) {
    struct Case {
        std::vector<std::string> argv;
        Outcome outcome;
        int exitCode;
        int signal;
    };
    const Case cases[] = {
        {{"sh", "-c", "exit 0"}, Outcome::Exited, 0, 0},
        {{"sh", "-c", "exit 3"}, Outcome::Exited, 3, 0},
        {{"false"}, Outcome::Exited, 1, 0},
        {{"/bin/sh", "-c", "kill -TERM $$"}, Outcome::Signalled, -1, SIGTERM},
    };
    for (const Case& c : cases) {
        // The last argument is the script or program name, which labels a failing case.
        SCOPED_TRACE(c.argv.back());
        const ProcessResult result = SpawnProcessRunner().Run(c.argv);
        EXPECT_TRUE(result.Started());
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.signal, c.signal);
        EXPECT_EQ(result.Succeeded(), c.exitCode == 0);
    }
}

// A start failure gives Outcome::NotStarted with the errno in startError, so it is never confused
// with a program that ran and exited non-zero.
TEST(SpawnProcessRunner, ProgramThatCannotStartIsNotStartedNotFailed) {
    mossfeather::testing::TemporaryFolder folder;
    // The case expects EACCES, so the script written here is not executable even though its
    // content is a valid shell script.
    const auto notExecutable = folder.Write("tool", "#!/bin/sh\nexit 0\n");
    struct Case {
        std::vector<std::string> argv;
        int error;
    };
    const Case cases[] = {
        {{"/nonexistent/avrdude", "-p", "x"}, ENOENT},
        {{"mossfeather-no-such-program"}, ENOENT},
        {{notExecutable.string()}, EACCES},
        {{}, EINVAL},
    };
    for (const Case& c : cases) {
        // An empty argv has no front(), so a fixed label is used for that case.
        SCOPED_TRACE(c.argv.empty() ? "(empty)" : c.argv.front());
        const ProcessResult result = SpawnProcessRunner().Run(c.argv);
        EXPECT_FALSE(result.Started());
        EXPECT_EQ(result.outcome, Outcome::NotStarted);
        EXPECT_EQ(result.startError, c.error);
        EXPECT_FALSE(result.Succeeded());
    }
}

// printf reuses its format for each remaining argument, so each one prints in brackets on its own
// line. The output matches only if every argument, including the empty one, arrives as a single
// argv entry with no shell expansion or splitting.
TEST(SpawnProcessRunner, PassesEveryArgumentUnchanged) {
    const std::vector<std::string> arguments = {
        "a b", "\"quoted\"",  "it's",       "$HOME",          "*",
        "",    "back\\slash", "x;rm -rf y", "C:\\a b\\c.hex",
    };
    std::vector<std::string> argv = {"printf", "[%s]\\n"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string expected;
    for (const std::string& argument : arguments) {
        expected += "[" + argument + "]\n";
    }
    // Capture::Stdout is needed here, because with default options no output is kept, as the
    // "none" case below shows.
    const ProcessResult result = SpawnProcessRunner().Run(argv, {.capture = Capture::Stdout});
    EXPECT_TRUE(result.Succeeded());
    EXPECT_EQ(result.output, expected);
}

TEST(SpawnProcessRunner, ChildReadsDevNullAndInheritsNoDescriptors) {
    // Descriptors opened without close-on-exec, as a library might leave them.
    const int plain = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(plain, 0);
    // A descriptor at number 77 checks that descriptors well above the first few are also kept
    // from the child.
    const int high = ::dup2(plain, 77);
    ASSERT_EQ(high, 77);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);

    // This process's own stdin becomes a pipe, which the child must not get.
    const int savedStdin = ::dup(STDIN_FILENO);
    ASSERT_GE(savedStdin, 0);
    ASSERT_EQ(::dup2(pipeFds[0], STDIN_FILENO), STDIN_FILENO);

    // The script prints what its fd 0 points to, then checks each descriptor number it is passed
    // under /proc/$$/fd. $$ is the shell's own pid. Any descriptor it finds adds a "leaked" line
    // to the output.
    const std::string script =
        "readlink /proc/self/fd/0; "
        "for fd in \"$@\"; do [ -e /proc/$$/fd/$fd ] && echo leaked $fd; done; exit 0";
    // The "sh" after the script becomes $0, so the four descriptor numbers are $1 to $4, which the
    // script reads through "$@".
    const ProcessResult result =
        SpawnProcessRunner().Run({"sh", "-c", script, "sh", std::to_string(plain), "77",
                                  std::to_string(pipeFds[0]), std::to_string(pipeFds[1])},
                                 {.capture = Capture::Stdout});
    ::dup2(savedStdin, STDIN_FILENO);
    for (int fd : {savedStdin, plain, high, pipeFds[0], pipeFds[1]}) {
        ::close(fd);
    }
    EXPECT_TRUE(result.Succeeded());
    EXPECT_EQ(result.output, "/dev/null\n");
}

// In the bounded case, 300000 bytes are written but only 4 are kept. Succeeded() also has to hold,
// which it can only do if the rest is drained so tr can finish.
TEST(SpawnProcessRunner, CapturesTheChosenStreamsUpToTheBound) {
    struct Case {
        const char* name;
        ProcessOptions options;
        std::string script;
        std::string output;
    };
    const Case cases[] = {
        {"stdout only", {.capture = Capture::Stdout}, "echo out; echo err >&2", "out\n"},
        {"both", {.capture = Capture::StdoutAndStderr}, "echo out; echo err >&2", "out\nerr\n"},
        // The rest is read and dropped: the child must not block on a full pipe.
        {"bounded",
         {.capture = Capture::Stdout, .maxOutputBytes = 4},
         "head -c 300000 /dev/zero | tr '\\0' x",
         "xxxx"},
        {"none", {}, "echo out", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult result = SpawnProcessRunner().Run({"sh", "-c", c.script}, c.options);
        EXPECT_TRUE(result.Succeeded());
        EXPECT_EQ(result.output, c.output);
    }
}

// With detached set, Run returns without waiting, while the child execs sleep 60 under the same
// pid. The report is written to a .tmp file and renamed, so WaitUntil never sees a partly written
// file.
TEST(SpawnProcessRunner, DetachedProgramRunsOnInItsOwnSessionWithoutAWait) {
    mossfeather::testing::TemporaryFolder folder;
    const std::string report = (folder.Path() / "report").string();
    const int plain = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    ASSERT_GE(plain, 0);
    // It writes its pid, its standard streams and whether it got the descriptor, then
    // runs on.
    const std::string script =
        "s=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2);"
        " { echo $$ $s; [ -e /proc/$$/fd/$2 ] && echo leaked; } >$1.tmp; mv $1.tmp $1;"
        " exec sleep 60";
    const ProcessResult result = SpawnProcessRunner().Run(
        {"sh", "-c", script, "sh", report, std::to_string(plain)}, {.detached = true});
    ::close(plain);
    EXPECT_TRUE(result.Succeeded());
    ASSERT_TRUE(mossfeather::testing::WaitUntil([&] { return std::filesystem::exists(report); }));
    std::ifstream in(report);
    pid_t pid = 0;
    std::string streams[3];
    std::string leaked;
    in >> pid >> streams[0] >> streams[1] >> streams[2] >> leaked;
    ASSERT_GT(pid, 0);
    for (const std::string& stream : streams) {
        EXPECT_EQ(stream, "/dev/null");
    }
    EXPECT_EQ(leaked, "");
    EXPECT_NE(::getsid(pid), ::getsid(0));  // a terminal's Ctrl-C does not reach it
    // Signal 0 only tests whether the pid exists. The SIGKILL that follows ends the sleep this
    // test left running.
    EXPECT_EQ(::kill(pid, 0), 0);           // still running: nobody waited for it
    ::kill(pid, SIGKILL);
}

// Whatever this process holds open without close-on-exec, the detached program holds its
// three standard streams and nothing else: not ours, and not the ones its start used.
TEST(SpawnProcessRunner, DetachedProgramHoldsOnlyDescriptorsZeroToTwo) {
    // The script lists every descriptor from 0 to 1023 that exists in its own /proc entry. It then
    // writes the list through a .tmp file and a rename, as in the test above.
    mossfeather::testing::TemporaryFolder folder;
    const std::string report = (folder.Path() / "report").string();
    const int plain = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(plain, 0);
    ASSERT_EQ(::dup2(plain, 77), 77);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // Each descriptor number is looked up by name (nothing opened meanwhile), outside any
    // redirection, which would hold a saved one.
    const std::string script =
        "held=''; n=0; while [ $n -lt 1024 ]; do"
        " [ -e /proc/$$/fd/$n ] && held=\"$held $n\"; n=$((n + 1)); done;"
        " echo \"$held\" >$1.tmp; mv $1.tmp $1";
    const ProcessResult result =
        SpawnProcessRunner().Run({"sh", "-c", script, "sh", report}, {.detached = true});
    // These descriptors are closed only after Run returns, so they were all open while the child
    // started.
    for (const int fd : {plain, 77, pipeFds[0], pipeFds[1]}) {
        ::close(fd);
    }
    EXPECT_TRUE(result.Succeeded());
    ASSERT_TRUE(mossfeather::testing::WaitUntil([&] { return std::filesystem::exists(report); }));
    std::ifstream in(report);
    std::string held;
    std::getline(in, held);
    // The leading space comes from appending " $n" to an empty string.
    EXPECT_EQ(held, " 0 1 2");
}

// A detached program that fails to exec still reports its errno in startError, even though Run
// does not wait for the program itself.
TEST(SpawnProcessRunner, DetachedProgramThatCannotStartSaysWhy) {
    struct Case {
        std::vector<std::string> argv;
        int error;
    };
    mossfeather::testing::TemporaryFolder folder;
    const Case cases[] = {
        {{"no-such-program-mossfeather"}, ENOENT},
        {{"/nonexistent/mossfeather"}, ENOENT},
        {{folder.Write("not-a-program", "text").string()}, EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv[0]);
        const ProcessResult result = SpawnProcessRunner().Run(c.argv, {.detached = true});
        EXPECT_FALSE(result.Started());
        EXPECT_EQ(result.startError, c.error);
    }
}
