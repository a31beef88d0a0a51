#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <nlohmann/json.hpp>

#include "tests/support/DaemonProgram.h"
#include "tests/support/DesktopRig.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/PipedChild.h"
#include "tests/support/TemporaryFolder.h"

namespace mossfeather::testing {

// The lines a program prints, each with the time it was read, collected by a thread of
// their own so that a test can wait for one while it does other things.
class LineLog {
public:
    struct Line {
        std::chrono::steady_clock::time_point at;
        std::string text;
    };

    explicit LineLog(PipedChild& child);
    ~LineLog();
    LineLog(const LineLog&) = delete;
    LineLog& operator=(const LineLog&) = delete;

    // Lines read so far; Mark() is the count, to wait for lines after it.
    std::size_t Mark();
    // The first line from `from` on that satisfies test, within patience.
    std::optional<Line> WaitFor(std::size_t from,
                                const std::function<bool(const std::string&)>& test,
                                std::chrono::milliseconds patience);
    std::vector<Line> Since(std::size_t from);

private:
    PipedChild& child_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Line> lines_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// The pages' server on loopback: the meeting pages and their script, the events the pages
// report (key presses, clicks, renamed buttons) and the buttons the test asks a page to
// click (the page asks for them; one click per request).
class MeetingPages {
public:
    explicit MeetingPages(std::filesystem::path folder);
    std::string Url(const std::string& page) const { return server_.Url("/" + page); }

    // Has the page click the button with this id, as a user would.
    void Click(const std::string& id);
    std::size_t Mark();
    // The first event from `from` on with all of fields' values, within patience.
    std::optional<nlohmann::json> WaitForEvent(std::size_t from, const nlohmann::json& fields,
                                               std::chrono::milliseconds patience);
    std::size_t Count(const nlohmann::json& fields);

private:
    std::filesystem::path folder_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<nlohmann::json> events_;
    std::deque<std::string> clicks_;
    // Last, so it is destroyed first: its threads stop before what they use goes (a
    // browser may still report while the test ends).
    LoopbackHttpServer server_;
};

// A meeting desk on the desktop rig: kbemu's keyboard with the given layout in a device
// folder, and the daemon program on the rig's session bus, finding the keyboard there,
// reaching the rig's accessibility bus and typing through XTest into the rig's display.
class MeetingDesk {
public:
    struct Paths {
        std::string daemon;
        std::string kbemu;
    };

    MeetingDesk(DesktopRig& rig, Paths paths, const std::string& layoutJson,
                std::vector<std::pair<std::string, std::string>> environment = {});
    ~MeetingDesk();

    // Starts the daemon and activates a Daemon object on it, as a client does (the
    // keyboards are looked for from then on, and layer mismatches are told through it);
    // waits until kbemu's keyboard is connected (its Connect frame).
    ::testing::AssertionResult Start(std::chrono::milliseconds patience);

    PipedChild& Kbemu() { return *kbemu_; }
    LineLog& Frames() { return *frames_; }
    pid_t DaemonPid() const { return daemon_ ? daemon_->Pid() : -1; }
    // The daemon's standard error so far.
    std::string DaemonLog() const;
    bool DaemonRunning();
    // Ends the daemon (SIGTERM, then SIGKILL); its exit code or -1.
    int StopDaemon();

    // A frame "recv SetLed 04 06 00 ANIM X Y R G B" for the key at x, y; with a colour,
    // only in that colour; with an animation, only that one.
    static std::function<bool(const std::string&)> LedAt(int x, int y,
                                                         std::optional<std::string> rgb = {},
                                                         std::optional<int> animation = {});

private:
    DesktopRig& rig_;
    TemporaryFolder files_;
    std::optional<PipedChild> kbemu_;
    std::unique_ptr<sdbus::IConnection> client_;
    std::unique_ptr<LineLog> frames_;
    std::optional<DaemonProgram> daemon_;
    std::filesystem::path log_;
    std::vector<std::pair<std::string, std::string>> environment_;
    Paths paths_;
};

}  // namespace mossfeather::testing
