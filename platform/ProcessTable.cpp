/*
 * Lists running processes from a /proc-style folder. Each listing reads every numeric entry's
 * executable link, and reads the start time from its stat file only when the pid is new or now has
 * a different executable. Each listing replaces seen_, so a pid that is missing from one listing
 * is read in full if it appears again.
 */
#include "platform/ProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <sstream>
#include <string_view>

namespace mossfeather::platform {

namespace {

// The whole entry name must parse as a positive decimal number, so ".", "self" and negative values
// are rejected.
bool ParsePid(const char* text, int& pid) {
    const char* end = text + std::char_traits<char>::length(text);
    auto [ptr, ec] = std::from_chars(text, end, pid);
    return ec == std::errc() && ptr == end && pid > 0;
}

// Field 22 of /proc/<pid>/stat; the command name in field 2 may hold blanks and
// parentheses, so counting starts after its last ')'. Nothing when the process has gone
// meanwhile: reading the file of an ended process fails.
std::optional<std::uint64_t> ReadStartTime(const std::string& statPath) {
    const int fd = ::open(statPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    char buffer[1024];
    // A single read of at most 1023 bytes is taken as the whole file.
    const ssize_t length = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (length <= 0) {
        return std::nullopt;
    }
    const std::string_view stat(buffer, static_cast<std::size_t>(length));
    // The last ')' is used because the command name itself may contain ')'. In "7 (a) b) S 1 ...",
    // counting starts after "b)", and "S" is field 3.
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    std::istringstream fields(std::string(stat.substr(close + 1)));
    std::string field;
    for (int index = 3; fields >> field; ++index) {
        if (index == 22) {
            std::uint64_t value = 0;
            // The conversion result is not checked; a field that is not a number leaves the value
            // 0.
            std::from_chars(field.data(), field.data() + field.size(), value);
            return value;
        }
    }
    // Fewer than 22 fields.
    return std::nullopt;
}

}  // namespace

std::vector<ProcessEntry> ProcProcessTable::List() {
    std::vector<ProcessEntry> processes;
    DIR* dir = opendir(root_.c_str());
    if (!dir) {
        return processes;
    }
    // The mutex guards seen_ across concurrent listings.
    std::lock_guard lock(mutex_);
    std::unordered_map<int, ProcessEntry> seen;
    char link[4096];
    // base is cut back to root_ + "/" for each entry, so the string is reused.
    std::string base = root_ + "/";
    const std::size_t baseLength = base.size();
    while (dirent* entry = readdir(dir)) {
        int pid = 0;
        if (!ParsePid(entry->d_name, pid)) {
            continue;
        }
        base.resize(baseLength);
        base += entry->d_name;
        const ssize_t length = readlink((base + "/exe").c_str(), link, sizeof link);
        // readlink does not add a terminator. A length that fills the buffer may have been cut
        // short, so that entry is skipped.
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof link) {
            continue;  // another user's process, a kernel thread or a zombie
        }
        const std::string_view path(link, static_cast<std::size_t>(length));
        // Same pid and same executable as last time: the cached entry is reused without reading
        // stat. After an exec that changes the link, the path differs and the entry is built anew.
        if (auto known = seen_.find(pid); known != seen_.end() && known->second.path == path) {
            processes.push_back(known->second);
            // The cached entry moves into the new map, which becomes seen_ below; pids that are
            // gone are dropped with the old map.
            seen.emplace(pid, std::move(known->second));
            continue;
        }
        const auto slash = path.rfind('/');
        std::string name(slash == std::string::npos ? path : path.substr(slash + 1));
        const auto startTime = ReadStartTime(base + "/stat");
        if (!startTime) {
            continue;  // ended while the table was read
        }
        processes.push_back({pid, std::string(path), std::move(name), *startTime});
        seen.emplace(pid, processes.back());
    }
    closedir(dir);
    seen_ = std::move(seen);
    // readdir order is unspecified, and List promises ascending pids.
    std::sort(processes.begin(), processes.end(),
              [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    return processes;
}

}  // namespace mossfeather::platform
