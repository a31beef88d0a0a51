// Meetings on a real desktop: the daemon program, kbemu's keyboard with an application's
// layer, and real applications on the desktop rig (Xvfb, openbox, a private session bus
// and its accessibility bus): Chromium and Firefox ESR, started without accessibility
// flags, on pages titled, labelled and shaped as Google Meet's and Teams' web apps, and a
// Qt window titled and labelled as Zoom's meeting window. The keyboard's LED frames follow
// the meeting, and its keys reach the application.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <signal.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "api/DaemonApi.h"
#include "api/DbusWire.h"
#include "platform/SystemInput.h"
#include "tests/support/CapturedRun.h"
#include "tests/support/DesktopRig.h"
#include "tests/support/MeetingDesk.h"
#include "tests/support/NotificationServer.h"
#include "tests/support/PipedChild.h"
#include "tests/support/ProcessChurn.h"
#include "tests/support/WaitUntil.h"

using namespace std::chrono_literals;
using namespace mossfeather::testing;

namespace {

// Chromium takes seconds to start and to show its page on the accessibility bus; the
// detectors poll once a second. Only a hang waits this long.
constexpr auto kPatience = 30000ms;
// A stopped browser costs other applications' meetings nothing: the Zoom window's keys
// light within this of its window, and follow its mute within kFollow. The times are
// printed; the bounds leave a loaded machine room (an unloaded one lights them in 1-2 s),
// while a daemon that waits on the stopped browser takes 16 s and more.
constexpr auto kFound = 10000ms;
constexpr auto kFollow = 4000ms;

const MeetingDesk::Paths kPaths{MOSSFEATHER_DAEMON_PATH, KBEMU_PATH};

// Colours of every status key: inactive (colorA) and active (colorB).
constexpr const char* kInactive = "40 00 00";
constexpr const char* kActive = "00 FF 00";
constexpr int kOff = 0;
constexpr int kSteady = 1;
constexpr int kLeaveMeeting = 4;

// A meeting layer: its type and keys (row, position, action).
struct LayerSpec {
    int type;
    std::vector<std::tuple<int, int, int>> keys;
};

// A keyboard with the given meeting layers, then a Custom layer.
std::string Layout(const std::vector<LayerSpec>& layers, int currentLayer = 0) {
    std::string json = R"({"model": "lumen", "currentLayer": )" + std::to_string(currentLayer) +
                       R"(, "layers": [)";
    for (const auto& layer : layers) {
        json += R"({ "type": )" + std::to_string(layer.type) + R"(, "keys": [)";
        bool first = true;
        for (const auto& [row, position, action] : layer.keys) {
            json += std::string(first ? "" : ",") + R"({"row": )" + std::to_string(row) +
                    R"(, "position": )" + std::to_string(position) +
                    R"(, "shape": 0, "slot": 1, "action": )" + std::to_string(action) +
                    R"(, "colorA": [64, 0, 0], "colorB": [0, 255, 0]})";
            first = false;
        }
        json += "] },";
    }
    json += R"({ "type": 0, "keys": [ {"row": 1, "position": 3, "shape": 0, "slot": 1,
        "action": 0, "colorA": [0, 0, 64], "colorB": [0, 0, 255], "keyCodes": [224, 6]} ] } ],
        "tail": { "locale": 0, "appPaths": ["", "", "", "", "", "", "", ""] } })";
    return json;
}

// A keyboard whose layer 0 has the given type and keys, and a Custom layer 1.
std::string Layout(int layerType, const std::vector<std::tuple<int, int, int>>& keys,
                   int currentLayer = 0) {
    return Layout({{layerType, keys}}, currentLayer);
}

bool HaveChromium() {
    return ::access("/usr/bin/chromium", X_OK) == 0;
}

// A browser the meeting pages are tried in.
struct Browser {
    const char* name;
    const char* program;
    pid_t (DesktopRig::*start)(const std::string& url, const std::vector<std::string>& moreTabs);
};

void PrintTo(const Browser& browser, std::ostream* out) {
    *out << browser.name;
}

const Browser kChromium{"Chromium", "/usr/bin/chromium", &DesktopRig::StartChromium};
const Browser kFirefox{"Firefox", "/usr/bin/firefox-esr", &DesktopRig::StartFirefox};

// The window the window manager has made active, and the pid that owns it.
pid_t ActiveWindowPid(const DesktopRig& rig) {
    const auto active =
        RunCaptured({"/usr/bin/xprop", "-root", "_NET_ACTIVE_WINDOW"}, rig.Environment(), 5s);
    const auto hash = active.out.find("# ");
    if (hash == std::string::npos) {
        return -1;
    }
    const std::string window =
        active.out.substr(hash + 2, active.out.find_first_of(",\n", hash) - hash - 2);
    const auto pid =
        RunCaptured({"/usr/bin/xprop", "-id", window, "_NET_WM_PID"}, rig.Environment(), 5s);
    const auto equals = pid.out.find("= ");
    return equals == std::string::npos ? -1 : std::stoi(pid.out.substr(equals + 2));
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The user types Ctrl and key (a Linux key code) on the desktop's keyboard.
bool ControlAnd(mossfeather::platform::XTestKeySink& keyboard, std::uint16_t key) {
    return keyboard.Key(KEY_LEFTCTRL, true) && keyboard.Key(key, true) &&
           keyboard.Key(key, false) && keyboard.Key(KEY_LEFTCTRL, false);
}

// Sets org.a11y.Status.IsEnabled, as an assistive client does.
void AnnounceAssistiveClient(const DesktopRig& rig) {
    auto connection = sdbus::createSessionBusConnectionWithAddress(rig.SessionBus());
    auto bus = sdbus::createProxy(*connection, "org.a11y.Bus", "/org/a11y/bus");
    bus->callMethod("Set")
        .onInterface("org.freedesktop.DBus.Properties")
        .withArguments("org.a11y.Status", "IsEnabled", sdbus::Variant(true));
}

// One test's stage: the rig, the pages' server and the desk.
struct Stage {
    explicit Stage(const std::string& layout, DesktopRig::Options options = {},
                   std::vector<std::pair<std::string, std::string>> environment = {})
        : rig(options), pages(MOSSFEATHER_MEETING_PAGES) {
        if (rig.Missing().empty()) {
            desk.emplace(rig, kPaths, layout, std::move(environment));
        }
    }
    bool Skip() const { return !rig.Missing().empty() || !HaveChromium(); }
    // Waits for a frame for the key at x, y after mark.
    bool Led(std::size_t mark, int x, int y, std::optional<std::string> rgb = {},
             std::optional<int> animation = {}) {
        return desk->Frames()
            .WaitFor(mark, MeetingDesk::LedAt(x, y, std::move(rgb), animation), kPatience)
            .has_value();
    }
    void Press(int layer, int x, int y) {
        desk->Kbemu().WriteLine("keydown " + std::to_string(layer) + " " + std::to_string(x) + " " +
                                std::to_string(y));
    }

    DesktopRig rig;
    MeetingPages pages;
    std::optional<MeetingDesk> desk;
};

#define SKIP_WITHOUT_DESKTOP(stage)                                                           \
    if ((stage).Skip()) {                                                                     \
        GTEST_SKIP() << "the desktop rig or Chromium is not installed: "                      \
                     << ((stage).rig.Missing().empty() ? "chromium" : (stage).rig.Missing()); \
    }

// The meeting tests that run in each browser.
class MeetingInBrowser : public ::testing::TestWithParam<Browser> {
protected:
    const Browser& browser() const { return GetParam(); }
    pid_t StartBrowser(Stage& stage, const std::string& page,
                       const std::vector<std::string>& moreTabs = {}) {
        std::vector<std::string> urls;
        for (const auto& tab : moreTabs) {
            urls.push_back(stage.pages.Url(tab));
        }
        return (stage.rig.*browser().start)(stage.pages.Url(page), urls);
    }
};

#define SKIP_WITHOUT_BROWSER(stage)                                   \
    if (!(stage).rig.Missing().empty()) {                             \
        GTEST_SKIP() << (stage).rig.Missing() << " is not installed"; \
    }                                                                 \
    if (::access(browser().program, X_OK) != 0) {                     \
        GTEST_SKIP() << browser().program << " is not installed";     \
    }

}  // namespace

INSTANTIATE_TEST_SUITE_P(MeetingDesktop, MeetingInBrowser, ::testing::Values(kChromium, kFirefox),
                         [](const ::testing::TestParamInfo<Browser>& info) {
                             return std::string(info.param.name);
                         });

// Without an accessibility bus the daemon says once why meeting detection is off, and
// serves its keyboards as ever.
TEST(MeetingDesktop, WithoutAnAccessibilityBusDetectionIsOffAndTheKeyboardWorks) {
    Stage stage(Layout(8, {{0, 0, 16}}, 1), {.accessibilityBus = false});
    if (!stage.rig.Missing().empty()) {
        GTEST_SKIP() << stage.rig.Missing() << " is not installed";
    }
    ASSERT_TRUE(stage.desk->Start(kPatience));
    const auto mark = stage.desk->Frames().Mark();
    stage.Press(1, 3, 1);  // the Custom layer's key: its press feedback
    EXPECT_TRUE(stage.desk->Frames()
                    .WaitFor(
                        mark,
                        [](const std::string& line) {
                            return line.starts_with("recv SetLed 04 07 00 05 03 01");
                        },
                        kPatience)
                    .has_value());
    const std::string log = stage.desk->DaemonLog();
    const std::string message = "meeting detection is off";
    const auto at = log.find(message);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(message, at + 1), std::string::npos) << "said more than once:\n" << log;
    EXPECT_EQ(stage.desk->StopDaemon(), 0);
}

// A Meet page opened in the browser starts the meeting on the Meet layer's keys; each key
// brings the browser forward and the page gets its shortcut (mute, camera, hand, chat),
// mute press after press and from a background tab; the leave key's Ctrl+W closes the
// tab, and the meeting's end plays on the leave key.
TEST_P(MeetingInBrowser, GoogleMeet) {
    // mute, video, raise hand, chat, leave
    Stage stage(Layout(8, {{0, 0, 16}, {0, 2, 17}, {0, 3, 19}, {1, 0, 32}, {0, 1, 20}}));
    SKIP_WITHOUT_BROWSER(stage);
    ASSERT_TRUE(stage.desk->Start(kPatience));

    auto mark = stage.desk->Frames().Mark();
    const pid_t pid = StartBrowser(stage, "meet.html");
    ASSERT_TRUE(stage.pages.WaitForEvent(0, {{"type", "loaded"}}, kPatience));
    // The start lights the mute key (muted until Meet's undetermined status follows).
    EXPECT_TRUE(stage.Led(mark, 0, 0, kInactive, kSteady)) << stage.desk->DaemonLog();

    // Each press reaches the page, never the browser's own interface (where Ctrl+D would
    // bookmark the page and the microphone stay as it was), also when the user has just
    // put the keyboard focus in the address bar.
    mossfeather::platform::XTestKeySink user(stage.rig.Display());
    std::string error;
    ASSERT_TRUE(user.Open(error)) << error;
    for (int press = 0; press < 30; ++press) {
        SCOPED_TRACE(press);
        auto events = stage.pages.Mark();
        if (press % 2 == 1) {
            // The last action's keys are all up (they share the X server's keyboard).
            ASSERT_TRUE(WaitUntil(
                [&] {
                    return Occurrences(stage.desk->DaemonLog(), "ending send") >=
                           static_cast<std::size_t>(press);
                },
                kPatience));
            ASSERT_TRUE(ControlAnd(user, KEY_L));
            ASSERT_TRUE(stage.pages.WaitForEvent(events, {{"type", "blur"}}, kPatience));
            events = stage.pages.Mark();
        }
        stage.Press(0, 0, 0);
        ASSERT_TRUE(
            stage.pages.WaitForEvent(events, {{"type", "key"}, {"keys", "Ctrl+D"}}, kPatience))
            << stage.desk->DaemonLog();
        ASSERT_TRUE(
            stage.pages.WaitForEvent(events,
                                     {{"label", press % 2 == 0 ? "Turn on microphone (ctrl + d)"
                                                               : "Turn off microphone (ctrl + d)"}},
                                     kPatience));
    }
    EXPECT_EQ(stage.pages.Count({{"type", "key"}, {"keys", "Ctrl+D"}}), 30u);
    EXPECT_EQ(ActiveWindowPid(stage.rig), pid);

    // The Meet layer's other keys.
    struct Case {
        int x, y;
        const char* keys;
        const char* label;  // the button's label once the page has acted
    };
    const Case cases[] = {
        {2, 0, "Ctrl+E", "Turn on camera (ctrl + e)"},
        {3, 0, "Ctrl+Alt+H", "Lower hand (ctrl + alt + h)"},
        {0, 1, "Ctrl+Alt+C", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        const auto events = stage.pages.Mark();
        stage.Press(0, c.x, c.y);
        EXPECT_TRUE(
            stage.pages.WaitForEvent(events, {{"type", "key"}, {"keys", c.keys}}, kPatience))
            << stage.desk->DaemonLog();
        if (c.label) {
            EXPECT_TRUE(stage.pages.WaitForEvent(events, {{"label", c.label}}, kPatience));
        } else {
            EXPECT_TRUE(
                stage.pages.WaitForEvent(events, {{"type", "click"}, {"id", "chat"}}, kPatience));
        }
        EXPECT_EQ(ActiveWindowPid(stage.rig), pid);
    }

    // Focus in the page's text box: the press toggles and the focus stays in the box. The
    // user writes in the chat; the mute key toggles the microphone, and the user's next key
    // still goes into the box.
    {
        auto events = stage.pages.Mark();
        stage.pages.Click("draft");
        ASSERT_TRUE(
            stage.pages.WaitForEvent(events, {{"type", "focusin"}, {"id", "draft"}}, kPatience));
        events = stage.pages.Mark();
        stage.Press(0, 0, 0);
        EXPECT_TRUE(stage.pages.WaitForEvent(
            events, {{"type", "key"}, {"keys", "Ctrl+D"}, {"target", "draft"}}, kPatience))
            << stage.desk->DaemonLog();
        EXPECT_TRUE(stage.pages.WaitForEvent(events, {{"label", "Turn on microphone (ctrl + d)"}},
                                             kPatience));
        ASSERT_TRUE(WaitUntil(
            [&] { return Occurrences(stage.desk->DaemonLog(), "ending send") >= 34; }, kPatience));
        ASSERT_TRUE(user.Key(KEY_X, true) && user.Key(KEY_X, false));
        EXPECT_TRUE(stage.pages.WaitForEvent(
            events, {{"type", "key"}, {"keys", "X"}, {"target", "draft"}}, kPatience));
    }

    // The user opens a new tab, whose address bar takes the focus: the meeting goes on in a
    // background tab. Until the detector's monitor has found that tab, a press finds no
    // page in the window and types nothing; then a press selects the tab and the page gets
    // Ctrl+D. No combination is typed anywhere but into the page.
    const auto ctrlD = nlohmann::json{{"type", "key"}, {"keys", "Ctrl+D"}};
    auto events = stage.pages.Mark();
    // The last action's keys are all up: 31 mute presses and the three other keys.
    ASSERT_TRUE(WaitUntil([&] { return Occurrences(stage.desk->DaemonLog(), "ending send") >= 34; },
                          kPatience));
    ASSERT_TRUE(ControlAnd(user, KEY_T));
    ASSERT_TRUE(stage.pages.WaitForEvent(events, {{"type", "blur"}}, kPatience));
    events = stage.pages.Mark();
    for (int press = 0; press < 30 && stage.pages.Count(ctrlD) == 31; ++press) {
        const std::size_t declined = Occurrences(stage.desk->DaemonLog(), "nothing typed");
        stage.Press(0, 0, 0);
        ASSERT_TRUE(WaitUntil(
            [&] {
                return stage.pages.Count(ctrlD) > 31 ||
                       Occurrences(stage.desk->DaemonLog(), "nothing typed") > declined;
            },
            kPatience))
            << stage.desk->DaemonLog();
    }
    EXPECT_TRUE(
        stage.pages.WaitForEvent(events, {{"label", "Turn off microphone (ctrl + d)"}}, kPatience));
    EXPECT_EQ(stage.pages.Count(ctrlD), 32u);
    EXPECT_TRUE(WaitUntil([&] { return Occurrences(stage.desk->DaemonLog(), "ending send") >= 35; },
                          kPatience));
    EXPECT_EQ(Occurrences(stage.desk->DaemonLog(), "ending send"), 35u);

    mark = stage.desk->Frames().Mark();
    stage.Press(0, 1, 0);  // Ctrl+W: the meeting's tab closes
    EXPECT_TRUE(stage.Led(mark, 1, 0, {}, kLeaveMeeting)) << stage.desk->DaemonLog();
    EXPECT_TRUE(stage.desk->DaemonRunning());
}

// The accessibility bus restarts during a Meet meeting: the daemon's connection to it is
// dead, and the meeting is looked for on a new one. Once the meeting's tab is closed (the
// browser stays open on another), the meeting is over: ended while the bus was away (the
// meeting could not be seen), or once the tab closed.
TEST_P(MeetingInBrowser, GoogleMeetTabClosedAfterTheAccessibilityBusRestarts) {
    Stage stage(Layout(8, {{0, 0, 16}, {0, 1, 20}}));
    SKIP_WITHOUT_BROWSER(stage);
    ASSERT_TRUE(stage.desk->Start(kPatience));
    auto mark = stage.desk->Frames().Mark();
    const pid_t pid = StartBrowser(stage, "meet.html", {"other.html"});
    ASSERT_TRUE(stage.Led(mark, 0, 0, kInactive, kSteady)) << stage.desk->DaemonLog();

    mark = stage.desk->Frames().Mark();
    stage.rig.StopAccessibilityBus();
    stage.rig.StartAccessibilityBus();
    stage.pages.Click("close");
    EXPECT_TRUE(stage.Led(mark, 1, 0, {}, kLeaveMeeting)) << stage.desk->DaemonLog();
    EXPECT_EQ(::kill(pid, 0), 0) << "the browser stays open";
    EXPECT_TRUE(stage.desk->DaemonRunning());
}

// Teams' web app, shaped as the real one (its toolbar's buttons inside unnamed grouping
// divs), in the first meeting after the daemon starts: the page's microphone and camera
// changes light their keys, every one of them; each key of the layer reaches the page
// (the shortcuts in the fronted window, chat, record and like as presses of the meeting
// controls' buttons).
TEST_P(MeetingInBrowser, Teams) {
    // mute, video, share, raise hand; leave, chat, record, like
    Stage stage(Layout(4, {{0, 0, 6},
                           {0, 1, 7},
                           {0, 2, 8},
                           {0, 3, 9},
                           {1, 0, 10},
                           {1, 1, 34},
                           {1, 2, 35},
                           {1, 3, 36}}));
    SKIP_WITHOUT_BROWSER(stage);
    ASSERT_TRUE(stage.desk->Start(kPatience));

    auto mark = stage.desk->Frames().Mark();
    StartBrowser(stage, "teams.html");
    // The meeting starts with the microphone on and the camera on.
    ASSERT_TRUE(stage.Led(mark, 0, 0, kActive, kSteady)) << stage.desk->DaemonLog();
    ASSERT_TRUE(stage.Led(mark, 1, 0, kActive, kSteady));

    // The user mutes and unmutes, turns the camera off and on, in the page.
    constexpr int kToggles = 30;
    int followed = 0;
    bool microphoneOn = true, cameraOn = true;
    for (int i = 0; i < kToggles; ++i) {
        const bool microphone = i % 2 == 0;
        bool& on = microphone ? microphoneOn : cameraOn;
        on = !on;
        mark = stage.desk->Frames().Mark();
        stage.pages.Click(microphone ? "mic" : "camera");
        followed += stage.Led(mark, microphone ? 0 : 1, 0, on ? kActive : kInactive, kSteady);
    }
    EXPECT_EQ(followed, kToggles) << stage.desk->DaemonLog();

    struct Case {
        int x, y;
        const char* keys;                  // the shortcut the page gets, if any
        std::vector<std::string> pressed;  // the buttons pressed
    };
    const Case cases[] = {
        {0, 0, "Ctrl+Shift+M", {"mic"}},    {1, 0, "Ctrl+Shift+O", {"camera"}},
        {2, 0, "Ctrl+Shift+E", {"share"}},  {3, 0, "Ctrl+Shift+K", {"hand"}},
        {1, 1, nullptr, {"chat"}},          {2, 1, nullptr, {"more", "record", "start-recording"}},
        {3, 1, nullptr, {"react", "like"}}, {0, 1, "Ctrl+Shift+H", {"leave"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pressed.front());
        const auto events = stage.pages.Mark();
        stage.Press(0, c.x, c.y);
        if (c.keys) {
            EXPECT_TRUE(
                stage.pages.WaitForEvent(events, {{"type", "key"}, {"keys", c.keys}}, kPatience))
                << stage.desk->DaemonLog();
        }
        for (const auto& id : c.pressed) {
            EXPECT_TRUE(
                stage.pages.WaitForEvent(events, {{"type", "click"}, {"id", id}}, kPatience))
                << id;
        }
    }
    EXPECT_EQ(stage.pages.Count({{"type", "click"}, {"id", "chat"}}), 1u);
}

// The Teams tab closes while the browser stays open on another tab: the meeting ends and
// its keys go dark, while the browser runs on.
TEST_P(MeetingInBrowser, TeamsTabClosedWhileTheBrowserStaysOpen) {
    Stage stage(Layout(4, {{0, 0, 6}, {0, 1, 7}}));
    SKIP_WITHOUT_BROWSER(stage);
    ASSERT_TRUE(stage.desk->Start(kPatience));
    auto mark = stage.desk->Frames().Mark();
    const pid_t pid = StartBrowser(stage, "teams.html", {"other.html"});
    ASSERT_TRUE(stage.Led(mark, 0, 0, kActive, kSteady)) << stage.desk->DaemonLog();

    mark = stage.desk->Frames().Mark();
    const auto closed = std::chrono::steady_clock::now();  // the page closes at the latest now
    stage.pages.Click("close");
    const auto microphone =
        stage.desk->Frames().WaitFor(mark, MeetingDesk::LedAt(0, 0, {}, kOff), kPatience);
    ASSERT_TRUE(microphone) << stage.desk->DaemonLog();
    EXPECT_TRUE(stage.Led(mark, 1, 0, {}, kOff));
    EXPECT_EQ(::kill(pid, 0), 0) << "the browser stays open";
    // For the record, not a verdict: how long the keys stayed lit after the tab closed.
    std::cout
        << browser().name << ": the keys went dark "
        << std::chrono::duration_cast<std::chrono::milliseconds>(microphone->at - closed).count()
        << " ms after the tab was closed\n";
}

// The browser holding a Teams meeting stops for 10 s: its keys keep the meeting's state
// through the stop and after it, and a toggle in the page 2 s after the resume lights them.
TEST_P(MeetingInBrowser, TeamsMeetingKeptWhileItsBrowserIsStopped) {
    Stage stage(Layout(4, {{0, 0, 6}, {0, 1, 7}}));
    SKIP_WITHOUT_BROWSER(stage);
    ASSERT_TRUE(stage.desk->Start(kPatience));
    auto mark = stage.desk->Frames().Mark();
    const pid_t pid = StartBrowser(stage, "teams.html");
    ASSERT_TRUE(stage.Led(mark, 0, 0, kActive, kSteady)) << stage.desk->DaemonLog();
    ASSERT_TRUE(stage.Led(mark, 1, 0, kActive, kSteady));

    // Any frame of the microphone or camera key other than lit: the meeting's state lost.
    const auto lost = [](const std::string& line) {
        return (MeetingDesk::LedAt(0, 0)(line) &&
                !MeetingDesk::LedAt(0, 0, kActive, kSteady)(line)) ||
               (MeetingDesk::LedAt(1, 0)(line) &&
                !MeetingDesk::LedAt(1, 0, kActive, kSteady)(line));
    };
    mark = stage.desk->Frames().Mark();
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    // The stop lasts as long as this wait for a lost state does.
    const auto stopped = stage.desk->Frames().WaitFor(mark, lost, 10000ms);
    ::kill(pid, SIGCONT);
    ASSERT_FALSE(stopped) << "during the stop: " << stopped->text << "\n"
                          << stage.desk->DaemonLog();
    const auto resumed = stage.desk->Frames().WaitFor(mark, lost, 2000ms);
    ASSERT_FALSE(resumed) << "after the resume: " << resumed->text << "\n"
                          << stage.desk->DaemonLog();

    // 2 s after the resume the user mutes in the page.
    const auto events = stage.pages.Mark();
    mark = stage.desk->Frames().Mark();
    stage.pages.Click("mic");
    ASSERT_TRUE(stage.pages.WaitForEvent(events, {{"type", "click"}, {"id", "mic"}}, kPatience));
    const auto clicked = std::chrono::steady_clock::now();
    const auto muted =
        stage.desk->Frames().WaitFor(mark, MeetingDesk::LedAt(0, 0, kInactive, kSteady), 5000ms);
    ASSERT_TRUE(muted) << stage.desk->DaemonLog();
    // For the record, not a verdict.
    std::cout << browser().name << ": the mute reached the key "
              << std::chrono::duration_cast<std::chrono::milliseconds>(muted->at - clicked).count()
              << " ms after the page's click\n";
}

// Zoom: a Qt window titled and labelled as the client's meeting window, run as a program
// named zoom. Its microphone's rename lights the mute key; the mute key types Alt+A into
// the fronted window; the thumbs-up key presses Reactions; the leave key, with no leave
// dialog, types Alt+Q.
TEST(MeetingDesktop, ZoomMeetingWindow) {
#ifndef MOSSFEATHER_ZOOM_PATH
    GTEST_SKIP() << "Qt 5 was not found at build time";
#else
    // mute, video, thumbs up, leave
    Stage stage(Layout(2, {{0, 0, 1}, {0, 1, 2}, {0, 2, 33}, {0, 3, 5}}));
    if (!stage.rig.Missing().empty()) {
        GTEST_SKIP() << stage.rig.Missing() << " is not installed";
    }
    ASSERT_TRUE(stage.desk->Start(kPatience));
    auto mark = stage.desk->Frames().Mark();
    PipedChild zoom({MOSSFEATHER_ZOOM_PATH}, stage.rig.Environment());
    ASSERT_TRUE(zoom.ReadUntil("ready", kPatience));
    // Found: microphone on (its name lacks "currently muted"), camera off.
    ASSERT_TRUE(stage.Led(mark, 0, 0, kActive, kSteady)) << stage.desk->DaemonLog();
    EXPECT_TRUE(stage.Led(mark, 1, 0, kInactive, kSteady));

    mark = stage.desk->Frames().Mark();
    zoom.WriteLine("press mute my audio");
    EXPECT_TRUE(stage.Led(mark, 0, 0, kInactive, kSteady));

    mark = stage.desk->Frames().Mark();
    stage.Press(0, 0, 0);
    std::vector<std::string> lines;
    EXPECT_TRUE(zoom.ReadUntil("key Alt+A", kPatience, &lines));
    EXPECT_TRUE(stage.Led(mark, 0, 0, kActive, kSteady));
    EXPECT_EQ(ActiveWindowPid(stage.rig), zoom.Pid());

    stage.Press(0, 2, 0);
    EXPECT_TRUE(zoom.ReadUntil("click Reactions", kPatience, &lines));
    stage.Press(0, 3, 0);
    EXPECT_TRUE(zoom.ReadUntil("key Alt+Q", kPatience, &lines));
#endif
}

// A Meet page while the keyboard shows another layer: automatic layer switching is on
// (every client's activation turns it on), so the keyboard is switched to the Meet layer,
// its keys light, and the client is told through the notification server.
TEST(MeetingDesktop, MeetingOnAnotherLayerSwitchesTheKeyboardAndIsTold) {
    Stage stage(Layout(8, {{0, 0, 16}}, /*currentLayer=*/1));
    SKIP_WITHOUT_DESKTOP(stage);
    NotificationServer notifications(stage.rig.SessionBus());
    ASSERT_TRUE(stage.desk->Start(kPatience));  // its client's Daemon raises the toast

    const auto mark = stage.desk->Frames().Mark();
    stage.rig.StartChromium(stage.pages.Url("meet.html"));
    const auto switched = stage.desk->Frames().WaitFor(
        mark, [](const std::string& line) { return line.starts_with("recv SwitchLayer "); },
        kPatience);
    ASSERT_TRUE(switched) << stage.desk->DaemonLog();
    EXPECT_TRUE(switched->text.ends_with(" 00")) << "switched to another layer: " << switched->text;
    // The Meet layer's keys show the meeting's statuses (undetermined: dark).
    EXPECT_TRUE(stage.Led(mark, 0, 0)) << stage.desk->DaemonLog();
    EXPECT_TRUE(WaitUntil([&] { return !notifications.Shown().empty(); }, kPatience));
    ASSERT_FALSE(notifications.Shown().empty());
    const std::string toast = notifications.Shown().front();
    EXPECT_NE(toast.find("Layer switched"), std::string::npos) << toast;
    EXPECT_NE(toast.find("Meeting Keyboard"), std::string::npos) << toast;
}

// A meeting already open when the daemon starts is found by the detectors' first search,
// without waiting for a window to open or a title to change.
TEST(MeetingDesktop, MeetingOpenBeforeTheDaemonStartsIsFound) {
    Stage stage(Layout(8, {{0, 0, 16}}));
    SKIP_WITHOUT_DESKTOP(stage);
    // Accessibility is on in the session, as any assistive client (the daemon's earlier
    // runs among them) leaves it: Chromium joins the accessibility bus only when it is.
    AnnounceAssistiveClient(stage.rig);
    stage.rig.StartChromium(stage.pages.Url("meet.html"));
    ASSERT_TRUE(stage.pages.WaitForEvent(0, {{"type", "loaded"}}, kPatience));

    ASSERT_TRUE(stage.desk->Start(kPatience));

    // Every frame since the daemon started: the meeting may be found before Start returns.
    EXPECT_TRUE(stage.Led(0, 0, 0, kInactive, kSteady)) << stage.desk->DaemonLog();
}

// Faults: the page reloaded is found again; while the browser is stopped, and other
// browsers' processes start and end beside it twice a second, the daemon answers its API
// and its other detectors work at once (a Zoom meeting window lights the Zoom layer's keys
// within kFound, its mute is followed within kFollow), and once it runs again its meeting
// is served again; the browser killed mid-meeting ends the meeting and leaves nothing.
TEST_P(MeetingInBrowser, ReloadedHungAndKilledBrowser) {
    // Meet: mute, leave, raise hand; Zoom: mute.
    Stage stage(Layout({{8, {{0, 0, 16}, {0, 1, 20}, {0, 2, 19}}}, {2, {{0, 0, 1}}}}));
    SKIP_WITHOUT_BROWSER(stage);
    ASSERT_TRUE(stage.desk->Start(kPatience));
    auto mark = stage.desk->Frames().Mark();
    const pid_t pid = StartBrowser(stage, "meet.html");
    ASSERT_TRUE(stage.Led(mark, 0, 0, kInactive, kSteady)) << stage.desk->DaemonLog();

    {
        SCOPED_TRACE("reloaded");
        const auto events = stage.pages.Mark();
        mark = stage.desk->Frames().Mark();
        stage.pages.Click("reload");
        ASSERT_TRUE(stage.pages.WaitForEvent(events, {{"type", "loaded"}}, kPatience));
        ASSERT_TRUE(stage.pages.WaitForEvent(events, {{"type", "focus"}}, kPatience));
        // Still (or again) a meeting: the mute key press reaches the reloaded page.
        const auto keys = stage.pages.Mark();
        stage.Press(0, 0, 0);
        EXPECT_TRUE(
            stage.pages.WaitForEvent(keys, {{"type", "key"}, {"keys", "Ctrl+D"}}, kPatience))
            << stage.desk->DaemonLog();
    }
    {
        SCOPED_TRACE("hung");
        ProcessChurn churn({"chrome", "firefox"}, 500ms, 700ms);
        ::kill(pid, SIGSTOP);
        auto connection = sdbus::createSessionBusConnectionWithAddress(stage.rig.SessionBus());
        auto activation = sdbus::createProxy(*connection, MossfeatherDaemon::dbus::kBusName,
                                             MossfeatherDaemon::dbus::kActivationPath);
        for (int i = 0; i < 3; ++i) {
            sdbus::ObjectPath path;
            activation->callMethod("ActivateInstance")
                .onInterface(MossfeatherDaemon::dbus::kActivationInterface)
                .withTimeout(std::chrono::seconds(10))
                .withArguments(MossfeatherDaemon::dbus::ToUnits(MossfeatherDaemon::kDaemonClassId))
                .storeResultsTo(path);
            EXPECT_FALSE(path.empty());
        }
#ifdef MOSSFEATHER_ZOOM_PATH
        // The user turns to the Zoom layer and a Zoom meeting starts.
        mark = stage.desk->Frames().Mark();
        stage.desk->Kbemu().WriteLine("layer 1");
        PipedChild zoom({MOSSFEATHER_ZOOM_PATH}, stage.rig.Environment());
        ASSERT_TRUE(zoom.ReadUntil("ready", kPatience));
        const auto opened = std::chrono::steady_clock::now();
        const auto found =
            stage.desk->Frames().WaitFor(mark, MeetingDesk::LedAt(0, 0, kActive, kSteady), kFound);
        ASSERT_TRUE(found.has_value()) << stage.desk->DaemonLog();
        std::cout
            << "Zoom's mute key lit "
            << std::chrono::duration_cast<std::chrono::milliseconds>(found->at - opened).count()
            << " ms after its window\n";
        mark = stage.desk->Frames().Mark();
        zoom.WriteLine("press mute my audio");
        const auto pressed = std::chrono::steady_clock::now();
        const auto followed = stage.desk->Frames().WaitFor(
            mark, MeetingDesk::LedAt(0, 0, kInactive, kSteady), kFollow);
        EXPECT_TRUE(followed.has_value()) << stage.desk->DaemonLog();
        if (followed) {
            std::cout << "its mute followed in "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(followed->at -
                                                                               pressed)
                             .count()
                      << " ms\n";
        }
        zoom.WriteLine("quit");
        EXPECT_TRUE(zoom.Wait(kPatience));
        stage.desk->Kbemu().WriteLine("layer 0");
#endif
        ::kill(pid, SIGCONT);
        // The meeting is served again: the raise-hand key's shortcut reaches the page. Just
        // resumed, the browser may handle the first keys in its own window while it settles:
        // the key is pressed again until the page sees it (Ctrl+Alt+H means nothing to the
        // browser itself).
        const auto keys = stage.pages.Mark();
        EXPECT_TRUE(WaitUntil(
            [&] {
                stage.Press(0, 2, 0);
                return stage.pages
                    .WaitForEvent(keys, {{"type", "key"}, {"keys", "Ctrl+Alt+H"}}, 2000ms)
                    .has_value();
            },
            kPatience))
            << stage.desk->DaemonLog();
    }
    {
        SCOPED_TRACE("killed");
        mark = stage.desk->Frames().Mark();
        ::kill(pid, SIGKILL);
        EXPECT_TRUE(stage.Led(mark, 1, 0, {}, kLeaveMeeting)) << stage.desk->DaemonLog();
        EXPECT_TRUE(stage.desk->DaemonRunning());
    }
    EXPECT_EQ(stage.desk->StopDaemon(), 0) << stage.desk->DaemonLog();
}
