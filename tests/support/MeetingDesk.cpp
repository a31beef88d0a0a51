/*
 * Holds the pieces of a meeting test: LineLog tails an emulator's output on a thread with
 * timestamps, MeetingPages serves test pages over loopback HTTP and queues their posted events and
 * requested clicks, and MeetingDesk starts the keyboard emulator and the daemon with a private
 * environment and talks to the daemon over the rig's session bus. Tests take a Mark, act, then
 * wait for a matching line or event from that mark, so output from before the mark is not matched.
 */
#include "tests/support/MeetingDesk.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "api/DaemonApi.h"
#include "api/DbusWire.h"
#include "tests/support/BusDriver.h"
#include "tests/support/CapturedRun.h"
#include "tests/support/WaitUntil.h"

namespace mossfeather::testing {

using namespace std::chrono_literals;

// --- LineLog ---

LineLog::LineLog(PipedChild& child) : child_(child) {
    // Each read waits at most 100 ms, so the loop sees stop_ at least that often and the
    // destructor's join ends within about that time.
    reader_ = std::thread([this] {
        while (!stop_) {
            auto line = child_.ReadLine(100ms);
            if (!line) {
                continue;  // quiet for now, or ended: the owner stops the thread
            }
            std::lock_guard lock(mutex_);
            // Lines are stamped when read here, not when the child printed them.
            lines_.push_back({std::chrono::steady_clock::now(), std::move(*line)});
            changed_.notify_all();
        }
    });
}

LineLog::~LineLog() {
    stop_ = true;
    reader_.join();
}

std::size_t LineLog::Mark() {
    std::lock_guard lock(mutex_);
    return lines_.size();
}

std::optional<LineLog::Line> LineLog::WaitFor(std::size_t from,
                                              const std::function<bool(const std::string&)>& test,
                                              std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::unique_lock lock(mutex_);
    // next survives each wait, so lines already tested are not tested again after a wake-up.
    for (std::size_t next = from;;) {
        for (; next < lines_.size(); ++next) {
            if (test(lines_[next].text)) {
                return lines_[next];
            }
        }
        // On timeout the loop still goes back to scan lines that arrived just before the deadline,
        // and gives up only once nothing is left unscanned.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
            next == lines_.size()) {
            return std::nullopt;
        }
    }
}

std::vector<LineLog::Line> LineLog::Since(std::size_t from) {
    std::lock_guard lock(mutex_);
    // from is clamped, so a mark past the end yields an empty list.
    return {lines_.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines_.size())),
            lines_.end()};
}

// --- MeetingPages ---

namespace {

// An event matches when every field given is present with an equal value; extra keys are ignored
// and empty fields match any event.
bool Has(const nlohmann::json& event, const nlohmann::json& fields) {
    for (const auto& [key, value] : fields.items()) {
        if (!event.contains(key) || event[key] != value) {
            return false;
        }
    }
    return true;
}

}  // namespace

MeetingPages::MeetingPages(std::filesystem::path folder) : folder_(std::move(folder)) {
    auto& routes = server_.Routes();
    for (const char* page :
         {"meet.html", "teams.html", "teams-chat.html", "other.html", "record.js"}) {
        routes.Get(std::string("/") + page,
                   [this, page](const httplib::Request&, httplib::Response& response) {
                       // The file is read on every request, so pages edited during a test are
                       // served fresh.
                       std::ifstream in(folder_ / page);
                       std::stringstream text;
                       text << in.rdbuf();
                       response.set_content(text.str(), std::string(page).ends_with(".js")
                                                            ? "text/javascript"
                                                            : "text/html; charset=utf-8");
                   });
    }
    routes.Post("/event", [this](const httplib::Request& request, httplib::Response&) {
        // Parsed without exceptions: a body that is not JSON is dropped and never recorded.
        auto event = nlohmann::json::parse(request.body, nullptr, false);
        if (event.is_discarded()) {
            return;
        }
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    });
    // The page's long poll: a click to make, or nothing after a second.
    routes.Get("/command", [this](const httplib::Request&, httplib::Response& response) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 1s, [this] { return !clicks_.empty(); });
        std::string id;
        // Each poll takes one click, oldest first; after the one-second wait an empty body means
        // no click.
        if (!clicks_.empty()) {
            id = std::move(clicks_.front());
            clicks_.pop_front();
        }
        response.set_content(id, "text/plain");
    });
    server_.Start();
}

void MeetingPages::Click(const std::string& id) {
    std::lock_guard lock(mutex_);
    clicks_.push_back(id);
    changed_.notify_all();
}

std::size_t MeetingPages::Mark() {
    std::lock_guard lock(mutex_);
    return events_.size();
}

// Returns the first match at or after from, or nothing once patience runs out.
std::optional<nlohmann::json> MeetingPages::WaitForEvent(std::size_t from,
                                                         const nlohmann::json& fields,
                                                         std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    std::optional<nlohmann::json> found;
    changed_.wait_for(lock, patience, [&] {
        for (std::size_t i = from; i < events_.size(); ++i) {
            if (Has(events_[i], fields)) {
                found = events_[i];
                return true;
            }
        }
        return false;
    });
    return found;
}

// Counts over all events ever recorded, not from a mark.
std::size_t MeetingPages::Count(const nlohmann::json& fields) {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& event : events_) {
        count += Has(event, fields) ? 1 : 0;
    }
    return count;
}

// --- MeetingDesk ---

MeetingDesk::MeetingDesk(DesktopRig& rig, Paths paths, const std::string& layoutJson,
                         std::vector<std::pair<std::string, std::string>> environment)
    : rig_(rig),
      log_(files_.Path() / "daemon.log"),
      environment_(std::move(environment)),
      paths_(std::move(paths)) {
    const auto layout = files_.Write("layout.json", layoutJson);
    std::filesystem::create_directories(files_.Path() / "devices");
    kbemu_.emplace(std::vector<std::string>{paths_.kbemu, "--layout", layout.string(),
                                            "--device-dir", (files_.Path() / "devices").string(),
                                            "--id", "kb1", "--name", "Meeting Keyboard"});
}

// Order matters: the bus client and daemon go first, and the frame reader stops before kbemu is
// asked to quit, since LineLog reads from the kbemu child; kbemu gets five seconds before SIGKILL.
MeetingDesk::~MeetingDesk() {
    client_.reset();
    StopDaemon();
    frames_.reset();
    if (kbemu_) {
        kbemu_->WriteLine("quit");
        if (!kbemu_->Wait(5s)) {
            kbemu_->Signal(SIGKILL);
        }
    }
}

::testing::AssertionResult MeetingDesk::Start(std::chrono::milliseconds patience) {
    // LineLog starts only after the plug line has been read, so frames_ holds only the emulator's
    // later output.
    if (!kbemu_->ReadLine(patience) || !kbemu_->ReadUntil("plugged kb1", patience)) {
        return ::testing::AssertionFailure() << "kbemu plugged no keyboard";
    }
    frames_ = std::make_unique<LineLog>(*kbemu_);
    auto variables = rig_.Environment();
    variables.insert(variables.end(),
                     {{"MOSSFEATHER_DEVICE_DIR", (files_.Path() / "devices").string()},
                      {"XDG_DATA_HOME", (files_.Path() / "data").string()},
                      {"MOSSFEATHER_INPUT", "xtest"},
                      {"MOSSFEATHER_DESKTOP", "atspi"},
                      // The tests follow the daemon's key actions by its traces.
                      {"MOSSFEATHER_DEBUG", "1"},
                      {"MOSSFEATHER_UPDATE_URL", "http://127.0.0.1:1/appVersion.json"}});
    // Caller variables come after the rig's and the fixed ones.
    variables.insert(variables.end(), environment_.begin(), environment_.end());
    daemon_.emplace(paths_.daemon, variables, log_.string());
    if (!daemon_->Running()) {
        return ::testing::AssertionFailure() << "cannot start the daemon program";
    }
    namespace wire = MossfeatherDaemon::dbus;
    BusDriver bus(rig_.SessionBus());
    // Activation is called only after the daemon owns its bus name, so the call does not race its
    // startup.
    if (!WaitUntil([&] { return bus.HasOwner(wire::kBusName); }, patience)) {
        return ::testing::AssertionFailure() << "the daemon took no bus name:\n" << DaemonLog();
    }
    client_ = sdbus::createSessionBusConnectionWithAddress(rig_.SessionBus());
    auto activation = sdbus::createProxy(*client_, wire::kBusName, wire::kActivationPath);
    sdbus::ObjectPath path;
    activation->callMethod("ActivateInstance")
        .onInterface(wire::kActivationInterface)
        .withArguments(wire::ToUnits(MossfeatherDaemon::kDaemonClassId))
        .storeResultsTo(path);
    // Searches from the first logged line, so a Connect frame logged before this wait began still
    // counts.
    if (!frames_->WaitFor(
            0, [](const std::string& line) { return line.starts_with("recv Connect"); },
            patience)) {
        return ::testing::AssertionFailure() << "the daemon did not connect the keyboard:\n"
                                             << DaemonLog();
    }
    return ::testing::AssertionSuccess();
}

std::string MeetingDesk::DaemonLog() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool MeetingDesk::DaemonRunning() {
    // waitpid with WNOHANG returns 0 only while the child is still alive, so an exited daemon
    // reads as stopped even if Running still reports true.
    return daemon_ && daemon_->Running() && ::waitpid(daemon_->Pid(), nullptr, WNOHANG) == 0;
}

int MeetingDesk::StopDaemon() {
    // -1 when there is no daemon or it is no longer running; otherwise the code Stop returns.
    if (!daemon_ || !daemon_->Running()) {
        return -1;
    }
    ::kill(daemon_->Pid(), SIGCONT);  // in case a test stopped it
    const int code = daemon_->Stop(SIGTERM);
    daemon_.reset();  // killed if it did not end in time
    return code;
}

std::function<bool(const std::string&)> MeetingDesk::LedAt(int x, int y,
                                                           std::optional<std::string> rgb,
                                                           std::optional<int> animation) {
    char position[16];
    // Upper-case two-digit hex, so LedAt(10, 6) matches the position "0A 06".
    std::snprintf(position, sizeof position, "%02X %02X", x, y);
    return [position = std::string(position), rgb, animation](const std::string& line) {
        // recv SetLed 04 06 00 AA XX YY RR GG BB
        static constexpr std::string_view kPrefix = "recv SetLed 04 06 00 ";
        // The line must hold at least the 17 characters of "AA XX YY RR GG BB" after the prefix
        // before any substr is taken.
        if (!line.starts_with(kPrefix) || line.size() < kPrefix.size() + 8 + 9) {
            return false;
        }
        const std::string anim = line.substr(kPrefix.size(), 2);
        if (line.substr(kPrefix.size() + 3, 5) != position) {
            return false;
        }
        if (animation && std::stoi(anim, nullptr, 16) != *animation) {
            return false;
        }
        // A missing rgb or animation matches any value: with rgb "00 FF 00", the line "recv SetLed
        // 04 06 00 01 0A 06 00 FF 00" matches LedAt(10, 6).
        return !rgb || line.substr(kPrefix.size() + 9, 8) == *rgb;
    };
}

}  // namespace mossfeather::testing
