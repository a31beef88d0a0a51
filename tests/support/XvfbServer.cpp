/*
 * Starts a private Xvfb for a test and learns its display number over a pipe: the child gets the
 * write end as descriptor 3, and -displayfd asks Xvfb to write the number there. The constructor
 * records a skip reason when Xvfb is missing and a test failure when start-up fails, leaving
 * display_ empty in both cases. Stop terminates the server gently, then by force;
 * StopKeepingDisplay kills it but keeps its number taken by binding the abstract socket, and the
 * destructor releases that socket and the leftover socket file.
 */
#include "tests/support/XvfbServer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/support/ProcessTree.h"

namespace mossfeather::testing {

XvfbServer::XvfbServer(const std::string& screen) {
    const std::string program = FindProgram("Xvfb");
    if (program.empty()) {
        reason_ = "Xvfb is not installed (Debian package xvfb)";
        return;
    }
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // When the pipe already returned 3, dup2 is skipped, since closing afterwards would drop
        // the only copy.
        if (fds[1] != 3) {
            ::dup2(fds[1], 3);
            ::close(fds[1]);
        }
        ::execl(program.c_str(), "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset",
                "-screen", "0", screen.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent closed its write end above, so once the child's copy is gone a read returns 0,
    // and a server that dies early ends the wait at once.
    if (pid < 0) {
        ::close(fds[0]);
        ADD_FAILURE() << "fork failed";
        return;
    }
    pid_ = pid;
    // Xvfb writes the display number it took once it accepts connections.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd readable{.fd = fds[0], .events = POLLIN, .revents = 0};
        // Polls in 100 ms slices; a timeout or interruption just retries until the deadline.
        if (::poll(&readable, 1, 100) <= 0) {
            continue;
        }
        char buffer[16];
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        number.append(buffer, static_cast<std::size_t>(got));
        // Stops at the newline: "99\n" gives the display ":99".
        if (number.find('\n') != std::string::npos) {
            break;
        }
    }
    ::close(fds[0]);
    const auto end = number.find('\n');
    // A newline with nothing before it is no number either.
    if (end == std::string::npos || end == 0) {
        ADD_FAILURE() << "Xvfb did not report its display in time";
        // Stop also reaps the child that did not report.
        Stop();
        return;
    }
    display_ = ":" + number.substr(0, end);
}

XvfbServer::~XvfbServer() {
    Stop();
    if (!keptSocket_.empty()) {
        ::unlink(keptSocket_.c_str());  // left behind by the killed server
    }
    if (keptNumber_ >= 0) {
        ::close(keptNumber_);
    }
}

void XvfbServer::StopKeepingDisplay() {
    if (pid_ <= 0) {
        return;
    }
    // ":99" gives "/tmp/.X11-unix/X99", the file the killed server leaves for the destructor to
    // unlink.
    keptSocket_ = "/tmp/.X11-unix/X" + display_.substr(1);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    // A server takes a number only where it can bind the number's abstract socket: bound
    // here (and not listening, so connections to it are refused), the number stays taken.
    keptNumber_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = keptSocket_;
    // address was zeroed, so the first byte of sun_path stays 0 and marks the name abstract.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // The length counts that zero byte and the name, with no terminator.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (keptNumber_ < 0 ||
        ::bind(keptNumber_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ADD_FAILURE() << "the display's number " << display_ << " could not be kept taken";
    }
}

void XvfbServer::Stop() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    // Up to 100 checks 20 ms apart, about two seconds, before SIGKILL.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace mossfeather::testing
