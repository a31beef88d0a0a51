/*
 * Provides test processes and folders that clean up after themselves. TempDir makes a unique
 * folder with mkdtemp and removes it recursively; SleepingChild copies /bin/sleep into such a
 * folder under a chosen name and spawns it for 600 seconds, killing and reaping it on End or
 * destruction.
 */
#include "tests/support/ChildProcess.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace mossfeather::testing {

std::string ProcessUniqueName(const std::string& base) {
    return "mf" + std::to_string(getpid()) + "-" + base;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mf-test-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so pattern holds the created path afterwards.
    if (!mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

SleepingChild::SleepingChild(const TempDir& dir, const std::string& name)
    : path_(dir.Path() + "/" + name) {
    if (!std::filesystem::exists(path_)) {
        std::filesystem::copy_file("/bin/sleep", path_);
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
    }
    char seconds[] = "600";
    char* argv[] = {path_.data(), seconds, nullptr};
    // posix_spawn returns once the new program runs, so /proc shows it at once.
    if (posix_spawn(&pid_, path_.c_str(), nullptr, nullptr, argv, environ) != 0) {
        throw std::runtime_error("posix_spawn failed");
    }
}

SleepingChild::~SleepingChild() {
    End();
}

void SleepingChild::End() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        // Resetting pid_ makes a second End a no-op.
        pid_ = -1;
    }
}

}  // namespace mossfeather::testing
