#pragma once

#include <sys/types.h>

#include <string>

namespace mossfeather::testing {

// base with this test process's id in front, so that test programs running side by side
// never see each other's children under a watched executable name.
std::string ProcessUniqueName(const std::string& base);

// A folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// A real process running a copy of /bin/sleep named `name` inside `dir`, so that the
// process table shows that executable name and path. Ended (and reaped) by End or
// by the destructor.
class SleepingChild {
public:
    SleepingChild(const TempDir& dir, const std::string& name);
    ~SleepingChild();
    SleepingChild(const SleepingChild&) = delete;
    SleepingChild& operator=(const SleepingChild&) = delete;

    pid_t Pid() const { return pid_; }
    const std::string& Path() const { return path_; }
    void End();

private:
    std::string path_;
    pid_t pid_ = -1;
};

}  // namespace mossfeather::testing
