/*
 * Sends traces and notices either to an installed DebugSink or, when none is installed, to console
 * streams on standard error and standard output. Whether traces are on is read once from settings
 * and cached in an atomic; after that, SetDebugEnabled and ReadDebugOption can change it. Every
 * console line passes through ConsoleLine and ConsoleStream::WriteLine. Those steps escape control
 * characters, add a "<N>" level prefix when the descriptor is the journal's stream, and write the
 * line while holding the stream's mutex.
 */
#include "platform/Debug.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/Settings.h"

namespace mossfeather::platform {

namespace {

// The installed sink, or null for the console. It is swapped atomically, so readers on other
// threads see either the old sink or the new one.
std::atomic<DebugSink*> currentSink{nullptr};
// -1 until MOSSFEATHER_DEBUG is first read.
std::atomic<int> debugging{-1};

constexpr int kTraceLevel = 7;  // the journal's debug level

// Never destroyed: threads may still write while the process exits.
ConsoleStream& StandardError() {
    static ConsoleStream* console = new ConsoleStream(STDERR_FILENO);
    return *console;
}

ConsoleStream& StandardOutput() {
    static ConsoleStream* console = new ConsoleStream(STDOUT_FILENO);
    return *console;
}

// Formats in two passes. The first vsnprintf, run on a copy, only measures, because a va_list can
// be consumed only once. The second writes into a string of exactly that size. For example, "%d"
// with 42 measures 2, and the second call gets room for 3 bytes so that its terminating NUL lands
// in std::string's own terminator slot. An error or an empty result gives an empty string.
std::string Format(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (size <= 0) {
        return {};
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

}  // namespace

void DebugSink::Notice(NoticeLevel level, std::string_view text) {
    StandardError().WriteLine(static_cast<int>(level), text);
}

DebugSink* SetDebugSink(DebugSink* sink) {
    return currentSink.exchange(sink);
}

// The first call reads the setting. The compare-exchange keeps a value stored meanwhile by another
// first reader or by SetDebugEnabled; on failure, unknown holds that value.
bool DebugEnabled() {
    int state = debugging.load();
    if (state < 0) {
        int unknown = -1;
        state = settings::DebugRequested() ? 1 : 0;
        if (!debugging.compare_exchange_strong(unknown, state)) {
            state = unknown;  // set meanwhile
        }
    }
    return state == 1;
}

bool SetDebugEnabled(bool enabled) {
    // Reading first resolves the setting, so the returned previous state is right even when it was
    // never read before.
    const bool was = DebugEnabled();
    debugging.store(enabled ? 1 : 0);
    return was;
}

bool ReadDebugOption(const char* program, int argc, const char* const* argv) {
    // Starts at 1 to skip the program name. "--debug" may repeat, and the first other argument
    // stops the loop and fails.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--debug") {
            SetDebugEnabled(true);
        } else {
            NoticePrintf(NoticeLevel::Error, "%s: unknown argument \"%s\" (usage: %s [--debug])",
                         program, argv[i], program);
            return false;
        }
    }
    return true;
}

void DebugOutput(std::string_view text) {
    // An installed sink gets every trace whatever DebugEnabled says; only the console depends on
    // it.
    if (DebugSink* sink = currentSink.load()) {
        sink->Write(text);
    } else if (DebugEnabled()) {
        StandardError().WriteLine(kTraceLevel, text);
    }
}

void DebugPrintf(const char* format, ...) {
    DebugSink* sink = currentSink.load();
    // Asked before formatting, so a trace nobody wants costs no vsnprintf.
    if (sink ? !sink->Listening() : !DebugEnabled()) {
        return;
    }
    va_list args;
    va_start(args, format);
    const std::string text = Format(format, args);
    va_end(args);
    // An empty or failed format writes nothing.
    if (text.empty()) {
        return;
    }
    if (sink) {
        sink->Write(text);
    } else {
        StandardError().WriteLine(kTraceLevel, text);
    }
}

void DebugStandardOutput(std::string_view text) {
    if (DebugEnabled()) {
        StandardOutput().WriteLine(kTraceLevel, text);
    }
}

void Notice(NoticeLevel level, std::string_view text) {
    // Notices are never filtered. The base DebugSink::Notice sends them to standard error, so a
    // sink that does not override it still lets them through.
    if (DebugSink* sink = currentSink.load()) {
        sink->Notice(level, text);
    } else {
        StandardError().WriteLine(static_cast<int>(level), text);
    }
}

void NoticePrintf(NoticeLevel level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = Format(format, args);
    va_end(args);
    Notice(level, text);
}

// Example: "\r\nab\x01\n" loses the breaks at both ends, and the 0x01 within becomes the four
// characters \x01, so the result is ab\x01. Tabs and bytes of 0x80 and above are kept as they are.
std::string ConsoleLine(std::string_view text) {
    const auto isBreak = [](char c) { return c == '\n' || c == '\r'; };
    while (!text.empty() && isBreak(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBreak(text.back())) {
        text.remove_suffix(1);
    }
    std::string line;
    line.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
            static constexpr char kHex[] = "0123456789abcdef";
            line += "\\x";
            line += kHex[byte >> 4];
            line += kHex[byte & 0xF];
        } else {
            line += c;
        }
    }
    return line;
}

bool IsJournalStream(int fd, const char* journalStream) {
    if (!journalStream || !*journalStream) {
        return false;
    }
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char end = 0;
    // The %c only matches a character after the inode. Trailing text makes sscanf return 3, so
    // only an exact "device:inode" is accepted.
    if (std::sscanf(journalStream, "%llu:%llu%c", &device, &inode, &end) != 2) {
        return false;
    }
    struct stat info {};
    return ::fstat(fd, &info) == 0 && static_cast<unsigned long long>(info.st_dev) == device &&
           static_cast<unsigned long long>(info.st_ino) == inode;
}

// JOURNAL_STREAM is read when the stream is built, so for StandardError and StandardOutput the
// answer is fixed at their first use.
ConsoleStream::ConsoleStream(int fd)
    : ConsoleStream(fd, IsJournalStream(fd, std::getenv("JOURNAL_STREAM"))) {}

void ConsoleDebugSink::Write(std::string_view text) {
    // Unlike an installed sink in general, this console sink drops traces while debugging is off.
    if (DebugEnabled()) {
        stream_.WriteLine(kTraceLevel, text);
    }
}

void ConsoleDebugSink::Notice(NoticeLevel level, std::string_view text) {
    stream_.WriteLine(static_cast<int>(level), text);
}

void ConsoleStream::WriteLine(int level, std::string_view text) {
    // Sanitising first means an empty or break-only text writes nothing at all.
    std::string line = ConsoleLine(text);
    if (line.empty()) {
        return;
    }
    if (journal_) {
        // Syslog's levels are single digits.
        const char prefix[] = {'<', static_cast<char>('0' + level), '>'};
        line.insert(0, prefix, sizeof prefix);
    }
    line += '\n';
    // One write per line, so lines of several threads never mix.
    std::lock_guard lock(mutex_);
    std::string_view left = line;
    // Loops because write may take only part of the line. EINTR retries; any other error drops the
    // rest of the line.
    while (!left.empty()) {
        const ssize_t written = ::write(fd_, left.data(), left.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        left.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace mossfeather::platform
