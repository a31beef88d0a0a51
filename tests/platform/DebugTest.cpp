// The console that stands in for a debugger's output: traces only while debugging is on,
// notices always, one line each, with the journal's level where standard error is the
// journal's stream.
#include "platform/Debug.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/CapturingDebugSink.h"
#include "tests/support/EnvGuard.h"

namespace platform = mossfeather::platform;
using mossfeather::testing::EnvGuard;
using platform::NoticeLevel;
using platform::testing::CapturingDebugSink;
using platform::testing::DebugSwitch;

namespace {

// A temporary file with the console over it, which the test reads back.
class ConsoleFile {
public:
    ConsoleFile() : file_(std::tmpfile()) {}
    ~ConsoleFile() {
        if (console_) {
            platform::SetDebugSink(previous_);
        }
        console_.reset();
        std::fclose(file_);
    }
    ConsoleFile(const ConsoleFile&) = delete;
    ConsoleFile& operator=(const ConsoleFile&) = delete;

    // Installs the console; JOURNAL_STREAM as it is now tells whether the file is the
    // journal's stream.
    void Install() {
        console_.emplace(::fileno(file_));
        previous_ = platform::SetDebugSink(&*console_);
    }
    std::string Text() const {
        std::string text;
        char buffer[4096];
        ssize_t got = 0;
        off_t at = 0;
        while ((got = ::pread(::fileno(file_), buffer, sizeof buffer, at)) > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
            at += got;
        }
        return text;
    }
    // JOURNAL_STREAM's text for this file.
    std::string StreamId() const {
        struct stat info {};
        ::fstat(::fileno(file_), &info);
        return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    }

private:
    std::FILE* file_;
    std::optional<platform::ConsoleDebugSink> console_;
    platform::DebugSink* previous_ = nullptr;
};

// Traces as the code writes them, some without a line end, some padded with blank lines,
// one with outside text that holds a line break and a terminal escape.
void WriteTraces() {
    platform::DebugOutput("Key press event execution begun");
    platform::DebugPrintf("zoom %d", 0);
    platform::DebugPrintf("uint64 is %d\n\n", 0);
    platform::DebugOutput("\n\nWindow closed\n\n");
    platform::DebugOutput("\n");
    platform::DebugPrintf("(%s) ", "Mute\nforged line\x1b[31m");
    platform::DebugOutput("The example image /a.hex is missing\n");
}

}  // namespace

TEST(Debug, TracesAreWrittenOnlyWhileDebuggingIsOnOneLineEach) {
    EnvGuard noJournal("JOURNAL_STREAM", std::nullopt);
    {
        DebugSwitch off(false);
        ConsoleFile console;
        console.Install();
        WriteTraces();
        EXPECT_EQ(console.Text(), "");
    }
    DebugSwitch on(true);
    ConsoleFile console;
    console.Install();
    WriteTraces();
    EXPECT_EQ(console.Text(),
              "Key press event execution begun\n"
              "zoom 0\n"
              "uint64 is 0\n"
              "Window closed\n"
              "(Mute\\nforged line\\x1b[31m) \n"
              "The example image /a.hex is missing\n");
}

TEST(Debug, NoticesAreAlwaysWrittenOneLineEach) {
    EnvGuard noJournal("JOURNAL_STREAM", std::nullopt);
    DebugSwitch off(false);
    ConsoleFile console;
    console.Install();
    platform::Notice(NoticeLevel::Warning, "meeting detection is off");
    platform::NoticePrintf(NoticeLevel::Error, "%s not started: %s\n", "mossfeatherFT",
                           "No such file or directory");
    platform::DebugOutput("macro [0][0]: 0\n");
    EXPECT_EQ(console.Text(),
              "meeting detection is off\n"
              "mossfeatherFT not started: No such file or directory\n");
}

// The level prefix goes only to the journal's own stream: JOURNAL_STREAM is inherited by
// children whose standard error may be a file or a terminal.
TEST(Debug, LinesCarryTheJournalLevelOnlyOnTheJournalStream) {
    DebugSwitch on(true);
    struct Case {
        const char* name;
        bool matching;                         // JOURNAL_STREAM names the file itself
        std::optional<std::string> otherwise;  // else this (nullopt: unset)
        std::string expected;
    };
    const std::string plain = "settings: kept aside\nbad port\nwritten\nuint64 is 0\n";
    const std::vector<Case> cases{
        {"the file's own device and inode", true, std::nullopt,
         "<4>settings: kept aside\n<3>bad port\n<5>written\n<7>uint64 is 0\n"},
        {"another inode", false, "1:1", plain},
        {"not a device and inode", false, "journal", plain},
        {"unset", false, std::nullopt, plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleFile console;
        EnvGuard stream("JOURNAL_STREAM",
                        c.matching ? std::optional<std::string>(console.StreamId()) : c.otherwise);
        console.Install();
        platform::Notice(NoticeLevel::Warning, "settings: kept aside");
        platform::Notice(NoticeLevel::Error, "bad port\n");
        platform::Notice(NoticeLevel::Notice, "written");
        platform::DebugOutput("uint64 is 0\n\n");
        EXPECT_EQ(console.Text(), c.expected);
    }
}

TEST(Debug, StandardOutputTracesFollowTheSwitch) {
    {
        DebugSwitch off(false);
        ::testing::internal::CaptureStdout();
        platform::DebugStandardOutput("Event occurred\n");
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    }
    DebugSwitch on(true);
    ::testing::internal::CaptureStdout();
    platform::DebugStandardOutput("Event occurred\n");
    platform::DebugStandardOutput("full: 20, min: 10, data: 20");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Event occurred\nfull: 20, min: 10, data: 20\n");
}

// A test's sink listens like an attached debugger: it takes the traces as written, and the
// notices with their levels.
TEST(Debug, AnInstalledSinkTakesTracesAsWrittenAndNoticesWithTheirLevel) {
    DebugSwitch off(false);
    CapturingDebugSink sink;
    platform::DebugOutput("onaudiostatuschanged");
    platform::DebugPrintf("%d", 4);
    platform::NoticePrintf(NoticeLevel::Error, "%s ended: exit code %d\n", "kbemu", 4);
    EXPECT_EQ(sink.Text(), "onaudiostatuschanged4kbemu ended: exit code 4\n");
    EXPECT_EQ(sink.Notices(), (std::vector<CapturingDebugSink::Captured>{
                                  {NoticeLevel::Error, "kbemu ended: exit code 4"}}));
}

TEST(Debug, DebugOptionTurnsTracesOnAndAnythingElseIsRefused) {
    DebugSwitch off(false);
    CapturingDebugSink sink;
    const char* plain[] = {"MossfeatherDaemon"};
    EXPECT_TRUE(platform::ReadDebugOption("MossfeatherDaemon", 1, plain));
    EXPECT_FALSE(platform::DebugEnabled());

    const char* debug[] = {"MossfeatherDaemon", "--debug"};
    EXPECT_TRUE(platform::ReadDebugOption("MossfeatherDaemon", 2, debug));
    EXPECT_TRUE(platform::DebugEnabled());
    EXPECT_TRUE(sink.Notices().empty());

    const char* other[] = {"mossfeatherFT", "--verbose"};
    EXPECT_FALSE(platform::ReadDebugOption("mossfeatherFT", 2, other));
    EXPECT_EQ(
        sink.Notices(),
        (std::vector<CapturingDebugSink::Captured>{
            {NoticeLevel::Error,
             "mossfeatherFT: unknown argument \"--verbose\" (usage: mossfeatherFT [--debug])"}}));
}
