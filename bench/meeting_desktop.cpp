// Meeting detection on the desktop rig (Xvfb, openbox, session and accessibility buses),
// with the daemon program, kbemu and Chromium on the Teams page:
//  1. a button's name change in the page -> the LED frame at kbemu, p50/p99 over N changes
//     (default 200), beside the bare accessibility event: this program's own client of the
//     accessibility bus, told of the same change. Both are timed from the moment the
//     page's server hands the page its click.
//  2. a meeting page opened -> the first LED frame of the meeting (a few runs).
//  3. CPU (% of one core) and wake-ups per second of the daemon and of the browser (all its
//     processes), over a window each (default 20 s): the browser on a plain page with the
//     daemon idle; the meeting page without the daemon; the meeting page with the daemon.
//  4. CPU of the same, beside Teams' chat page with no meeting (about 1900 elements, a
//     change every 500 ms), in Chromium and in Firefox ESR: the page with the daemon
//     running, then stopped (SIGSTOP), once the searches its window's opening started are
//     over.
//
//   bench_meeting_desktop [CHANGES [WINDOW_SECONDS]]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Automation.h"
#include "platform/atspi/AtspiAutomation.h"
#include "tests/support/CapturedRun.h"
#include "tests/support/DesktopRig.h"
#include "tests/support/MeetingDesk.h"
#include "tests/support/ProcessTree.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using mossfeather::testing::DesktopRig;
using mossfeather::testing::MeetingDesk;
using mossfeather::testing::MeetingPages;
using mossfeather::testing::WaitUntil;
namespace platform = mossfeather::platform;

constexpr auto kPatience = 60s;
// A Teams layer whose top-left key mutes.
constexpr const char* kLayout = R"({"model": "lumen", "currentLayer": 0, "layers": [
  { "type": 4, "keys": [ {"row": 0, "position": 0, "shape": 0, "slot": 1, "action": 6,
    "colorA": [64, 0, 0], "colorB": [0, 255, 0]} ] } ],
  "tail": { "locale": 0, "appPaths": ["", "", "", "", "", "", "", ""] } })";

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// CPU seconds and context switches (wake-ups) of a set of processes, all their threads.
struct Usage {
    double cpuSeconds = 0;
    long switches = 0;
};

Usage Measure(const std::set<pid_t>& pids) {
    Usage usage;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (pid_t pid : pids) {
        const std::filesystem::path proc = "/proc/" + std::to_string(pid);
        const std::string stat = ReadFile(proc / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        double utime = 0;
        double stime = 0;
        for (int index = 3; fields >> field; ++index) {
            if (index == 14) {
                utime = std::atof(field.c_str());
            } else if (index == 15) {
                stime = std::atof(field.c_str());
                break;
            }
        }
        usage.cpuSeconds += (utime + stime) / ticks;
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator(proc / "task", error)) {
            const std::string status = ReadFile(task.path() / "status");
            for (const char* name :
                 {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
                const auto at = status.find(name);
                if (at != std::string::npos) {
                    usage.switches +=
                        std::strtol(status.c_str() + at + std::strlen(name), nullptr, 10);
                }
            }
        }
    }
    return usage;
}

// The browser's processes: the one the rig started and every process below it (Chromium
// rewrites its environment, so the rig's mark does not find them).
std::set<pid_t> BrowserProcesses(pid_t browser) {
    std::set<pid_t> tree;
    std::vector<pid_t> next{browser};
    while (!next.empty()) {
        const pid_t pid = next.back();
        next.pop_back();
        if (tree.insert(pid).second) {
            for (const auto& child : mossfeather::testing::ChildrenOf(pid)) {
                next.push_back(child.pid);
            }
        }
    }
    return tree;
}

// The accessibility bus's messages over a window, by kind and member, most frequent first
// (dbus-monitor's profile lines: type, time, serial, sender, destination, path, interface,
// member).
std::string BusTraffic(const std::string& profile, double seconds) {
    std::map<std::string, long> counts;
    long total = 0;
    std::istringstream lines(profile);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::vector<std::string> field;
        for (std::string word; fields >> word;) {
            field.push_back(word);
        }
        if (field.size() < 2 || field[0].starts_with("#")) {
            continue;
        }
        ++total;
        counts[field[0] + " " + (field.size() >= 8 ? field[7] : "")] += 1;
    }
    std::vector<std::pair<long, std::string>> ranked;
    for (const auto& [kind, count] : counts) {
        ranked.emplace_back(count, kind);
    }
    std::sort(ranked.rbegin(), ranked.rend());
    char text[160];
    std::snprintf(text, sizeof text, "    accessibility bus %7.1f messages/s:", total / seconds);
    std::string out = text;
    for (std::size_t i = 0; i < ranked.size() && i < 6; ++i) {
        std::snprintf(text, sizeof text, " %s %.1f/s;", ranked[i].second.c_str(),
                      ranked[i].first / seconds);
        out += text;
    }
    return out;
}

void Window(const char* what, DesktopRig& rig, const std::set<pid_t>& daemon, pid_t browser,
            int seconds) {
    const auto browserBefore = BrowserProcesses(browser);
    std::string profile;
    std::thread monitor([&] {
        profile = mossfeather::testing::RunCaptured(
                      {mossfeather::testing::FindProgram("timeout"), "-s", "INT",
                       std::to_string(seconds), mossfeather::testing::FindProgram("dbus-monitor"),
                       "--address", rig.AccessibilityBus(), "--profile"},
                      {}, std::chrono::seconds(seconds + 10))
                      .out;
    });
    const Usage d0 = Measure(daemon);
    const Usage b0 = Measure(browserBefore);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const Usage d1 = Measure(daemon);
    const Usage b1 = Measure(browserBefore);
    monitor.join();
    std::printf(
        "%-44s daemon %5.2f %% CPU %7.1f wake-ups/s | browser (%zu processes) %5.2f %% CPU "
        "%7.1f wake-ups/s\n%s\n",
        what, 100 * (d1.cpuSeconds - d0.cpuSeconds) / elapsed,
        static_cast<double>(d1.switches - d0.switches) / elapsed, browserBefore.size(),
        100 * (b1.cpuSeconds - b0.cpuSeconds) / elapsed,
        static_cast<double>(b1.switches - b0.switches) / elapsed,
        BusTraffic(profile, elapsed).c_str());
}

// This program's own client: the time of each name change of the page's microphone.
class BareEvents final : public platform::PropertyChangedEventHandler {
public:
    void HandlePropertyChangedEvent(const platform::ElementRef&, int,
                                    const platform::PropertyValue&) override {
        std::lock_guard lock(mutex_);
        times_.push_back(Clock::now());
    }
    std::size_t Count() {
        std::lock_guard lock(mutex_);
        return times_.size();
    }
    Clock::time_point At(std::size_t index) {
        std::lock_guard lock(mutex_);
        return times_.at(index);
    }

private:
    std::mutex mutex_;
    std::vector<Clock::time_point> times_;
};

// The elements of the window whose title holds title, itself included (0: no such window
// within 10 s).
std::size_t ElementsOfWindow(const std::string& title) {
    platform::AtspiAutomationFactory factory;
    const auto automation = factory.CreateAutomation();
    const auto root = automation->GetRootElement();
    std::size_t count = 0;
    WaitUntil(
        [&] {
            for (const auto& window :
                 root->FindAll(platform::TreeScopeChildren, automation->CreateTrueCondition())) {
                const auto name = window->CurrentName();
                if (name && name->find(title) != std::string::npos) {
                    count = 1 + window
                                    ->FindAll(platform::TreeScopeDescendants,
                                              automation->CreateTrueCondition())
                                    .size();
                }
            }
            return count > 0;
        },
        10s);
    return count;
}

// A chat page without a meeting in browser, the daemon running and then stopped.
void ChatPage(const char* browserName,
              pid_t (DesktopRig::*start)(const std::string&, const std::vector<std::string>&),
              DesktopRig& rig, MeetingPages& pages, const MeetingDesk::Paths& paths, int seconds) {
    MeetingDesk desk(rig, paths, kLayout);
    if (!desk.Start(kPatience)) {
        std::fprintf(stderr, "the daemon did not connect the keyboard\n");
        return;
    }
    const pid_t browser = (rig.*start)(pages.Url("teams-chat.html"), {});
    // The window's opening and its first titles start searches for a meeting (15, 2 s
    // apart, each a search of the whole page): over within the minute.
    std::this_thread::sleep_for(60s);
    Window((std::string(browserName) + ", chat page, daemon running").c_str(), rig,
           {desk.DaemonPid()}, browser, seconds);
    ::kill(desk.DaemonPid(), SIGSTOP);
    Window((std::string(browserName) + ", chat page, daemon stopped").c_str(), rig,
           {desk.DaemonPid()}, browser, seconds);
    ::kill(desk.DaemonPid(), SIGCONT);
    // Counted last: a walk of the whole page has the browser export all of it.
    std::printf("%s: the chat page's window holds %zu elements\n", browserName,
                ElementsOfWindow("Chat | Microsoft Teams"));
    rig.End(browser);
}

platform::ElementRef FindMicrophone(platform::Automation& automation) {
    const auto root = automation.GetRootElement();
    for (const auto& window :
         root->FindAll(platform::TreeScopeChildren, automation.CreateTrueCondition())) {
        const auto title = window->CurrentName();
        if (!title || title->find("Microsoft Teams") == std::string::npos) {
            continue;
        }
        for (const auto& element :
             window->FindAll(platform::TreeScopeDescendants, automation.CreateTrueCondition())) {
            const auto name = element->CurrentName();
            if (name && name->find("Ctrl+Shift+M") != std::string::npos) {
                return element;
            }
        }
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const int changes = argc > 1 ? std::max(2, std::atoi(argv[1])) : 200;
    const int window = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;

    DesktopRig rig;
    if (!rig.Missing().empty()) {
        std::fprintf(stderr, "%s is not installed\n", rig.Missing().c_str());
        return 1;
    }
    MeetingPages pages(MOSSFEATHER_MEETING_PAGES);
    const MeetingDesk::Paths paths{MOSSFEATHER_DAEMON_PATH, KBEMU_PATH};
    const auto mute = MeetingDesk::LedAt(0, 0, std::nullopt, 1);

    std::printf("== a meeting page opened -> first LED frame\n");
    for (int run = 0; run < 3; ++run) {
        MeetingDesk desk(rig, paths, kLayout);
        if (!desk.Start(kPatience)) {
            std::fprintf(stderr, "the daemon did not connect the keyboard\n");
            return 1;
        }
        const auto mark = desk.Frames().Mark();
        const auto opened = Clock::now();
        const pid_t browser = rig.StartChromium(pages.Url("teams.html"));
        const auto frame = desk.Frames().WaitFor(mark, mute, kPatience);
        std::printf("run %d: %8.0f ms%s\n", run, frame ? Ms(frame->at - opened) : -1.0,
                    frame ? "" : " (no frame)");
        rig.End(browser);
    }

    std::printf("\n== CPU and wake-ups, %d s windows\n", window);
    {
        MeetingDesk idle(rig, paths, kLayout);
        idle.Start(kPatience);
        const pid_t plain = rig.StartChromium(DesktopRig::PageUrl("page.html"));
        std::this_thread::sleep_for(10s);  // the browser's start-up is over
        Window("plain page, daemon idle", rig, {idle.DaemonPid()}, plain, window);
        rig.End(plain);
    }
    {
        const pid_t alone = rig.StartChromium(pages.Url("teams.html"));
        std::this_thread::sleep_for(10s);
        Window("meeting page, no daemon", rig, {}, alone, window);
        rig.End(alone);
    }
    std::printf("\n== Teams' chat page, no meeting, a change every 500 ms, %d s windows\n", window);
    ChatPage("Chromium", &DesktopRig::StartChromium, rig, pages, paths, window);
    if (::access("/usr/bin/firefox-esr", X_OK) == 0) {
        ChatPage("Firefox ESR", &DesktopRig::StartFirefox, rig, pages, paths, window);
    }
    // The meeting page opens while the daemon runs, as in the tests.
    MeetingDesk desk(rig, paths, kLayout);
    desk.Start(kPatience);
    const auto beforeMeeting = desk.Frames().Mark();
    const pid_t browser = rig.StartChromium(pages.Url("teams.html"));
    if (!desk.Frames().WaitFor(beforeMeeting, mute, kPatience)) {
        std::fprintf(stderr, "no meeting found:\n%s\n", desk.DaemonLog().c_str());
        return 1;
    }
    std::this_thread::sleep_for(10s);
    Window("meeting page, meeting detected", rig, {desk.DaemonPid()}, browser, window);

    std::printf("\n== the microphone's name change in the page -> LED frame, %d changes\n",
                changes);
    platform::AtspiAutomationFactory factory;
    const auto automation = factory.CreateAutomation();
    const auto microphone = FindMicrophone(*automation);
    if (!microphone) {
        std::fprintf(stderr, "the bench's own client does not see the microphone\n");
        return 1;
    }
    const auto bare = std::make_shared<BareEvents>();
    automation->AddPropertyChangedEventHandler(microphone, platform::TreeScopeElement, bare,
                                               {platform::kNamePropertyId});
    // Each change is timed from the page's own clock (the moment it set the label, in
    // epoch milliseconds): the long poll that asks the page to click is left out.
    std::vector<double> pollMs;
    std::vector<double> bareMs;
    std::vector<double> ledMs;
    std::vector<double> afterEventMs;
    int missed = 0;
    // A steady-clock moment as epoch milliseconds.
    const auto epochMs = [](Clock::time_point at) {
        const auto offset =
            std::chrono::system_clock::now().time_since_epoch() - Clock::now().time_since_epoch();
        return std::chrono::duration<double, std::milli>(at.time_since_epoch() + offset).count();
    };
    for (int i = 0; i < changes; ++i) {
        const std::string colour = i % 2 == 0 ? "40 00 00" : "00 FF 00";  // muted, unmuted
        const auto mark = desk.Frames().Mark();
        const auto events = pages.Mark();
        const std::size_t seen = bare->Count();
        const auto clicked = Clock::now();
        pages.Click("mic");
        const auto frame = desk.Frames().WaitFor(mark, MeetingDesk::LedAt(0, 0, colour, 1), 10s);
        const bool event = WaitUntil([&] { return bare->Count() > seen; }, 10s);
        const auto label = pages.WaitForEvent(events, {{"type", "label"}, {"id", "mic"}}, 10s);
        if (!frame || !event || !label || !label->contains("at")) {
            ++missed;
            continue;
        }
        const double renamed = (*label)["at"].get<double>();
        pollMs.push_back(renamed - epochMs(clicked));
        bareMs.push_back(epochMs(bare->At(seen)) - renamed);
        ledMs.push_back(epochMs(frame->at) - renamed);
        afterEventMs.push_back(Ms(frame->at - bare->At(seen)));
    }
    automation->RemoveAllEventHandlers();
    std::printf("click request -> page renames   p50 %7.2f ms  p99 %7.2f ms  (the page's poll)\n",
                Percentile(pollMs, 0.5), Percentile(pollMs, 0.99));
    std::printf(
        "rename -> accessibility event   p50 %7.2f ms  p99 %7.2f ms  (this program's "
        "client)\n",
        Percentile(bareMs, 0.5), Percentile(bareMs, 0.99));
    std::printf(
        "rename -> LED frame at kbemu    p50 %7.2f ms  p99 %7.2f ms  (%zu changes, %d "
        "missed)\n",
        Percentile(ledMs, 0.5), Percentile(ledMs, 0.99), ledMs.size(), missed);
    std::printf("accessibility event -> LED      p50 %7.2f ms  p99 %7.2f ms\n",
                Percentile(afterEventMs, 0.5), Percentile(afterEventMs, 0.99));
    rig.End(browser);
    return 0;
}
