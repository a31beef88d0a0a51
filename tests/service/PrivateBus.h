/*
 * Starts a private dbus-daemon for one test and hands out the address it listens on. The
 * constructor writes a permissive session-bus config into the temporary folder and forks the
 * daemon with its stdout on a pipe. It then reads that pipe until the daemon prints its address
 * line. The destructor sends SIGTERM and reaps the child, so the bus lasts as long as the object.
 * The folder member is constructed before the constructor body runs, so the socket and config
 * paths exist when they are used.
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tests/support/TemporaryFolder.h"

namespace mossfeather::testing {

// A dbus-daemon of its own for one test: a session bus on a socket in a temporary folder
// that lets everyone own names and call everything. Ended with the object.
class PrivateBus {
public:
    PrivateBus() {
        const std::string socket = (folder_.Path() / "bus").string();
        const auto config = folder_.Write("bus.conf", R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" + socket + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
        int fds[2];
        // O_CLOEXEC keeps both pipe ends out of the exec'd daemon; only the copy that dup2 makes
        // on stdout survives exec, because dup2 clears close-on-exec on the new descriptor.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("no pipe");
        }
        const std::string configArg = "--config-file=" + config.string();
        const char* argv[] = {"dbus-daemon", configArg.c_str(), "--nofork", "--print-address=1",
                              nullptr};
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // The bus ends with the test process, also when that one dies.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // Guards the race where the parent died between fork and prctl: the death signal would
            // then never come, so the child leaves instead of running an orphan bus.
            if (::getppid() != parent) {
                ::_exit(1);
            }
            ::dup2(fds[1], STDOUT_FILENO);
            ::execvp("dbus-daemon", const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(fds[1]);
        if (pid_ < 0) {
            ::close(fds[0]);
            throw std::runtime_error("dbus-daemon cannot be started");
        }
        // The daemon prints its address once it listens.
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Stops at the first newline or after 10 seconds, polling in 100 ms slices; a read of 0
        // (daemon gone) or an error ends the loop early.
        while (line.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd fd{fds[0], POLLIN, 0};
            if (::poll(&fd, 1, 100) > 0) {
                char buffer[256];
                const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
                if (got <= 0) {
                    break;
                }
                line.append(buffer, static_cast<size_t>(got));
            }
        }
        ::close(fds[0]);
        // Keeps only the first line; with no newline before the deadline, the whole partial text
        // is kept.
        address_ = line.substr(0, line.find('\n'));
        if (address_.empty()) {
            throw std::runtime_error("dbus-daemon gave no address");
        }
    }
    ~PrivateBus() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& Address() const { return address_; }

private:
    TemporaryFolder folder_;
    pid_t pid_ = -1;
    std::string address_;
};

}  // namespace mossfeather::testing
