/*
 * Builds a private session bus. It writes .service files and a bus.conf that sets the listen
 * socket in the temporary folder, EXTERNAL auth, the service folders, the limits, and a policy
 * allowing any send, own and eavesdrop. It then spawns dbus-daemon with a merged environment and
 * reads the address the daemon prints on its standard output. pid_ holds the daemon until Stop,
 * which the destructor calls, terminates and reaps it. SessionBusScope swaps
 * DBUS_SESSION_BUS_ADDRESS for its lifetime and afterwards restores the earlier value or its
 * absence.
 */
#include "tests/support/PrivateBus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

#include "tests/support/CapturedRun.h"

extern char** environ;

namespace mossfeather::testing {

namespace {

// Escapes &, < and >, so that paths and limit values inserted into bus.conf cannot end an element
// or start a new one.
std::string XmlEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Reads the first line dbus-daemon prints (its address) within a generous limit.
std::string ReadAddress(int fd) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Loops until a newline arrives, because one read may return part of the address or more than
    // one line; only the text before the first newline is kept.
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            // An empty string reports a timeout, a poll error or end of output to the constructor.
            return {};
        }
        char chunk[256];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            return {};
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text.substr(0, text.find('\n'));
}

}  // namespace

PrivateBus::PrivateBus() : PrivateBus(Options{}) {}

PrivateBus::PrivateBus(Options options) {
    // The folder and the requested service files exist before the daemon starts, so those names
    // can be activated as soon as the bus is up.
    std::filesystem::create_directories(ServiceFolder());
    for (const auto& [name, argv] : options.services) {
        WriteServiceFile(ServiceFolder(), name, argv);
    }
    std::string config =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>unix:path=" +
        XmlEscaped((folder_.Path() / "bus").string()) +
        "</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        "  <servicedir>" +
        XmlEscaped(ServiceFolder().string()) + "</servicedir>\n";
    for (const auto& folder : options.serviceFolders) {
        config += "  <servicedir>" + XmlEscaped(folder.string()) + "</servicedir>\n";
    }
    for (const auto& [name, value] : options.limits) {
        config += "  <limit name=\"" + XmlEscaped(name) + "\">" + XmlEscaped(value) + "</limit>\n";
    }
    config +=
        "  <policy context=\"default\">\n"
        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        "    <allow eavesdrop=\"true\"/>\n"
        "    <allow own=\"*\"/>\n"
        "  </policy>\n"
        "</busconfig>\n";
    const auto configPath = folder_.Write("bus.conf", config);

    // environ is parsed into a map, so that options.environment replaces a variable instead of
    // duplicating it; for example, PATH=/a in environ plus {"PATH", "/b"} yields the single entry
    // PATH=/b.
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos) {
            environment[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    for (const auto& [name, value] : options.environment) {
        environment[name] = value;
    }
    std::vector<std::string> envText;
    for (const auto& [name, value] : environment) {
        envText.push_back(name + "=" + value);
    }
    const std::vector<char*> envp = SpawnPointers(envText);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Standard input comes from /dev/null, so the daemon never reads the test's own input.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> argv = {"dbus-daemon", "--nofork", "--print-address",
                                     "--config-file=" + configPath.string()};
    const std::vector<char*> args = SpawnPointers(argv);
    // posix_spawnp finds dbus-daemon by PATH search, whereas PipedChild needs a full path.
    const int error =
        posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Closing the write end lets ReadAddress see end of file if the daemon exits without printing,
    // rather than waiting out the 10 seconds.
    close(out[1]);
    if (error != 0) {
        close(out[0]);
        pid_ = -1;
        throw std::runtime_error(std::string("cannot start dbus-daemon: ") + std::strerror(error));
    }
    address_ = ReadAddress(out[0]);
    close(out[0]);
    if (address_.empty()) {
        // Stop is called here because the destructor does not run when the constructor throws, so
        // the daemon would otherwise be left running and unreaped.
        Stop();
        throw std::runtime_error("dbus-daemon printed no address");
    }
}

PrivateBus::~PrivateBus() {
    Stop();
}

void PrivateBus::Stop() {
    // pid_ is -1 after a failed spawn or an earlier Stop, which makes a second call, such as the
    // destructor's, do nothing.
    if (pid_ <= 0) {
        return;
    }
    // A bus that does not end on SIGTERM (stopped, say) is killed after a few seconds.
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // waitpid returns 0 while the daemon still runs; its pid or an error ends the loop, and after
    // 5 seconds SIGKILL and a blocking wait follow.
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
}

std::filesystem::path PrivateBus::WriteServiceFile(const std::filesystem::path& folder,
                                                   const std::string& name,
                                                   const std::vector<std::string>& argv) {
    std::string exec;
    for (const auto& arg : argv) {
        if (arg.find_first_of(" \t\n") != std::string::npos) {
            throw std::invalid_argument("a service's argument holds a blank: " + arg);
        }
        // Joins the arguments with single spaces, so {"/bin/prog", "--flag"} gives Exec=/bin/prog
        // --flag.
        exec += (exec.empty() ? "" : " ") + arg;
    }
    std::filesystem::create_directories(folder);
    const auto path = folder / (name + ".service");
    // Truncation replaces any earlier file of the same name, so rewriting a service changes the
    // program that is started on the next activation.
    std::ofstream(path, std::ios::trunc)
        << "[D-BUS Service]\nName=" << name << "\nExec=" << exec << "\n";
    return path;
}

SessionBusScope::SessionBusScope(const std::string& address) {
    // previous_ stays empty when the variable was unset, so the destructor unsets it again rather
    // than setting an empty value.
    if (const char* value = ::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        previous_ = value;
    }
    if (address.empty()) {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    } else {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
}

SessionBusScope::~SessionBusScope() {
    if (previous_) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
}

}  // namespace mossfeather::testing
