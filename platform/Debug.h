#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace mossfeather::platform {

// How much a notice matters, by syslog's numbers (the journal reads them from a "<N>"
// prefix).
enum class NoticeLevel { Error = 3, Warning = 4, Notice = 5 };

// Where the programs' traces and notices go: the console on standard error unless a test
// installs its own sink. An installed sink listens like an attached debugger: it gets every
// trace.
class DebugSink {
public:
    virtual ~DebugSink() = default;
    virtual void Write(std::string_view text) = 0;
    // A sink that takes no notices leaves them to the console.
    virtual void Notice(NoticeLevel level, std::string_view text);
    // Whether traces are wanted at all; asked before a trace is formatted.
    virtual bool Listening() const { return true; }
};

// Installs sink (nullptr restores the console); returns the previous one.
DebugSink* SetDebugSink(DebugSink* sink);

// Whether the console writes traces: off unless MOSSFEATHER_DEBUG is 1 or a program's
// --debug turned them on.
bool DebugEnabled();
// Turns the console's traces on or off; returns whether they were on.
bool SetDebugEnabled(bool enabled);

// A program's arguments: --debug turns the console's traces on. False, with a notice that
// names the program and its usage, for any other argument.
bool ReadDebugOption(const char* program, int argc, const char* const* argv);

// A trace: what a developer follows; silent unless debugging is on.
void DebugOutput(std::string_view text);
// Only ever called with a literal format: outside text goes in as an argument.
void DebugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A trace that goes to standard output rather than beside the others.
void DebugStandardOutput(std::string_view text);

// A notice of the program's own (a feature off and why, a file set aside, a program that
// could not start, a fatal error): always written.
void Notice(NoticeLevel level, std::string_view text);
void NoticePrintf(NoticeLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The text as one line, without its line end: line breaks at either end are dropped, and
// control characters within are written as escapes, so that outside text cannot start a
// line of its own. Empty when nothing is left.
std::string ConsoleLine(std::string_view text);

// Whether fd is the stream journalStream (JOURNAL_STREAM's "device:inode") names.
bool IsJournalStream(int fd, const char* journalStream);

// A descriptor written one line at a time, each line with its level as a "<N>" prefix when
// the descriptor is the journal's stream. Not polymorphic: standard error is written
// without a virtual call, which the sanitizers' type check could not make in a process that
// has run out of descriptors.
class ConsoleStream {
public:
    // The journal is recognised from JOURNAL_STREAM.
    explicit ConsoleStream(int fd);
    ConsoleStream(int fd, bool journal) : fd_(fd), journal_(journal) {}

    void WriteLine(int level, std::string_view text);

private:
    const int fd_;
    const bool journal_;
    std::mutex mutex_;
};

// The console as a sink: one line per trace (while debugging is on) and per notice.
class ConsoleDebugSink final : public DebugSink {
public:
    explicit ConsoleDebugSink(int fd) : stream_(fd) {}
    ConsoleDebugSink(int fd, bool journal) : stream_(fd, journal) {}

    void Write(std::string_view text) override;
    void Notice(NoticeLevel level, std::string_view text) override;
    bool Listening() const override { return DebugEnabled(); }

private:
    ConsoleStream stream_;
};

}  // namespace mossfeather::platform
