// The window watch and the rests of applications that stop answering, on a real desktop:
// which applications the backend asks and when (its rests measured on a clock the test
// steps), the window events it raises, and the daemon's window watch woken by a retitled
// window, by an application that answers again and by a replaced page. libatspi is
// process-wide: each case runs in a process of its own (as ctest runs them).
#include <atspi/atspi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include "daemon/meeting/WindowOpenHandler.h"
#include "platform/X11Windows.h"
#include "platform/atspi/AtspiAutomation.h"
#include "platform/testing/CapturingDebugSink.h"
#include "platform/testing/ScriptedProcessTable.h"
#include "tests/meeting/DetectorFixtures.h"
#include "tests/support/DesktopRig.h"
#include "tests/support/WaitUntil.h"

using namespace std::chrono_literals;
using namespace mossfeather::platform;
using mossfeather::DetectorContext;
using mossfeather::DetectorPlatform;
using mossfeather::KeyboardLayerSource;
using mossfeather::MeetingAppTeams;
using mossfeather::WindowOpenHandler;
using mossfeather::platform::testing::CapturingDebugSink;
using mossfeather::platform::testing::ScriptedProcessTable;
using mossfeather::testing::DesktopRig;
using mossfeather::testing::PipedChild;
using mossfeather::testing::StubDetector;
using mossfeather::testing::WaitUntil;

namespace {

constexpr auto kPatience = 30s;

// A clock that moves only when the test steps it.
struct SteppedClock {
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::atomic<std::chrono::steady_clock::rep> offset{0};
    std::chrono::steady_clock::time_point Now() const {
        return start + std::chrono::steady_clock::duration(offset.load());
    }
    void Advance(std::chrono::steady_clock::duration by) { offset += by.count(); }
};

// What the backend asked each application (by process id) and how it went.
struct AskLog {
    std::mutex mutex;
    std::map<std::int64_t, std::pair<int, int>> counts;  // answers, silences
    std::function<void(std::int64_t)> onAnswer;          // runs on the accessibility thread
    void Add(std::int64_t process, bool answered) {
        std::function<void(std::int64_t)> hook;
        {
            std::lock_guard lock(mutex);
            auto& [answers, silences] = counts[process];
            ++(answered ? answers : silences);
            if (answered) {
                hook = onAnswer;
            }
        }
        if (hook) {
            hook(process);
        }
    }
    int Answers(std::int64_t process) {
        std::lock_guard lock(mutex);
        return counts[process].first;
    }
    int Silences(std::int64_t process) {
        std::lock_guard lock(mutex);
        return counts[process].second;
    }
};

struct WindowRecorder : AutomationEventHandler {
    std::mutex mutex;
    std::vector<std::pair<int, ElementRef>> seen;
    void HandleAutomationEvent(const ElementRef& sender, int eventId) override {
        std::lock_guard lock(mutex);
        seen.emplace_back(eventId, sender);
    }
    // Events of eventId whose sender test accepts.
    std::size_t Count(int eventId, const std::function<bool(const ElementRef&)>& test) {
        std::lock_guard lock(mutex);
        return std::count_if(seen.begin(), seen.end(), [&](const auto& event) {
            return event.first == eventId && test(event.second);
        });
    }
};

// The names that name changes carried.
struct NameRecorder : PropertyChangedEventHandler {
    std::mutex mutex;
    std::vector<std::string> names;
    void HandlePropertyChangedEvent(const ElementRef&, int, const PropertyValue& value) override {
        std::lock_guard lock(mutex);
        const auto* name = std::get_if<std::string>(&value);
        names.push_back(name ? *name : "");
    }
    bool Saw(const std::string& name) {
        std::lock_guard lock(mutex);
        return std::find(names.begin(), names.end(), name) != names.end();
    }
};

// Whether a window event waits unread on the process's accessibility connection.
bool WindowEventUnread() {
    int fd = -1;
    DBusConnection* bus = atspi_get_a11y_bus();
    if (!bus || !dbus_connection_get_socket(bus, &fd)) {
        return false;
    }
    std::vector<char> bytes(1 << 16);
    const ssize_t length = ::recv(fd, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
    return length > 0 && std::string_view(bytes.data(), static_cast<std::size_t>(length))
                                 .find("org.a11y.atspi.Event.Window") != std::string_view::npos;
}

struct FixedLayers final : KeyboardLayerSource {
    std::vector<std::vector<int32_t>> ConnectedLayerTypes() override { return {{4}}; }
};

// The rig, a backend whose rests run on the stepped clock and which reports whom it asked.
// Both outlive the test's objects: the accessibility connection lives as long as the
// process.
class AtspiWindowWatch : public ::testing::Test {
protected:
    void SetUp() override {
        if (!rig.Missing().empty()) {
            GTEST_SKIP() << rig.Missing() << " is not installed";
        }
        automation = factory.CreateAutomation();
        root = automation->GetRootElement();
    }

    static AtspiOptions Options(const std::shared_ptr<SteppedClock>& clock,
                                const std::shared_ptr<AskLog>& asked) {
        return {.callTimeout = 2s,
                .searchTimeout = 10s,
                .maxSearchNodes = 50000,
                .now = [clock] { return clock->Now(); },
                .asked = [asked](std::int64_t process,
                                 bool answered) { asked->Add(process, answered); }};
    }
    Condition Named(const std::string& name) {
        return automation->CreatePropertyCondition(kNamePropertyId, name);
    }
    ElementRef WaitForWindow(const std::string& title, const std::string& button = "Mute") {
        ElementRef window;
        WaitUntil(
            [&] {
                try {
                    window = root->FindFirst(TreeScopeChildren, Named(title));
                    return window && window->FindFirst(TreeScopeDescendants, Named(button));
                } catch (const AutomationError&) {
                    return false;
                }
            },
            kPatience);
        return window;
    }
    // A search of the whole desktop, which asks every application that is not resting.
    void SearchDesktop() {
        try {
            root->FindAll(TreeScopeDescendants, Named("Mute"));
        } catch (const AutomationError&) {
        }
    }
    static void Command(PipedChild& qt, const std::string& line) {
        ASSERT_TRUE(qt.WriteLine(line));
        ASSERT_EQ(qt.ReadLine(10s), "ok");
    }

    std::shared_ptr<SteppedClock> clock = std::make_shared<SteppedClock>();
    std::shared_ptr<AskLog> asked = std::make_shared<AskLog>();
    DesktopRig rig;
    AtspiAutomationFactory factory{Options(clock, asked)};
    std::shared_ptr<Automation> automation;
    ElementRef root;
};

TEST_F(AtspiWindowWatch, AStoppedApplicationIsAskedAgainAfter5Then10Then20Then30Seconds) {
    auto& qt = rig.StartQtWindow("Resting window");
    ASSERT_NE(WaitForWindow("Resting window"), nullptr);
    const pid_t pid = qt.Pid();
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    SearchDesktop();
    ASSERT_EQ(asked->Silences(pid), 1);
    for (const auto rest : {5s, 10s, 20s, 30s, 30s}) {
        SCOPED_TRACE(std::to_string(rest.count()) + " s");
        const int before = asked->Silences(pid);
        clock->Advance(rest - 1ms);
        SearchDesktop();
        EXPECT_EQ(asked->Silences(pid), before) << "asked before its rest ended";
        clock->Advance(1ms);
        SearchDesktop();
        // The question does not hold up the search: its silence is told once its bound
        // has passed.
        ASSERT_TRUE(WaitUntil([&] { return asked->Silences(pid) > before; }, kPatience))
            << "not asked once its rest ended";
        EXPECT_EQ(asked->Silences(pid), before + 1);
    }
    ::kill(pid, SIGCONT);
    // Once it answers, the rest is over: every search asks it again.
    EXPECT_TRUE(WaitUntil(
        [&] {
            clock->Advance(30s);
            SearchDesktop();
            return asked->Answers(pid) > 0;
        },
        kPatience));
    // (The window watch may ask it too meanwhile, and the resumed application may be slow
    // at first: a search asks it.)
    EXPECT_TRUE(WaitUntil(
        [&] {
            const int answers = asked->Answers(pid);
            SearchDesktop();
            return asked->Answers(pid) > answers;
        },
        kPatience));
}

// The application lists its windows, then stops before the search goes into them: that
// search fails on it, and the next ones leave it out. Its window is made active and its
// events handled first: a window event handled later would list its windows outside the
// search (and stop it there).
TEST_F(AtspiWindowWatch, AnApplicationThatHangsInsideASearchRestsAfterIt) {
    auto& qt = rig.StartQtWindow("Hanging window");
    ASSERT_NE(WaitForWindow("Hanging window"), nullptr);
    const pid_t pid = qt.Pid();
    X11Windows x11;
    const WindowHandle window = x11.WindowOf(pid, "Hanging window");
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(x11.Activate(window, 5s));
    ASSERT_TRUE(WaitUntil(
        [&] {
            automation->GetRootElement();  // a task behind those the events made
            return !WindowEventUnread();
        },
        kPatience));
    auto armed = std::make_shared<std::atomic<bool>>(true);
    asked->onAnswer = [armed, pid](std::int64_t process) {
        if (process == pid && armed->exchange(false)) {
            ::kill(pid, SIGSTOP);
        }
    };
    const int answers = asked->Answers(pid);
    SearchDesktop();
    EXPECT_FALSE(*armed);
    EXPECT_EQ(asked->Answers(pid), answers + 1);
    const int silences = asked->Silences(pid);
    EXPECT_GT(silences, 0);
    SearchDesktop();
    SearchDesktop();
    EXPECT_EQ(asked->Answers(pid), answers + 1) << "its windows were listed while it rests";
    EXPECT_EQ(asked->Silences(pid), silences) << "searched while it rests";
    ::kill(pid, SIGCONT);
}

// A browser whose window loses and regains the focus stops while the backend's thread is
// busy (in a search that has just listed its windows): its window events wait unread, and
// are handled after the search found it silent. Handling them does not ask it. A Qt
// button's rename, sent later, is handled after them.
TEST_F(AtspiWindowWatch, WindowEventsQueuedByAnApplicationThatThenRestsDoNotAskIt) {
    if (::access("/usr/bin/chromium", X_OK) != 0) {
        GTEST_SKIP() << "chromium is not installed";
    }
    auto names = std::make_shared<NameRecorder>();
    automation->AddPropertyChangedEventHandler(root, TreeScopeSubtree, names, {kNamePropertyId});
    auto& qt = rig.StartQtWindow("Marker window");
    ASSERT_NE(WaitForWindow("Marker window"), nullptr);
    const pid_t pid = rig.StartChromium(DesktopRig::PageUrl("page.html"));
    ASSERT_NE(WaitForWindow("Conformance page - Chromium"), nullptr);
    X11Windows x11;
    const WindowHandle qtWindow = x11.WindowOf(qt.Pid(), "Marker window");
    const WindowHandle browser = x11.WindowOf(pid, "Conformance page - Chromium");
    ASSERT_NE(qtWindow, 0u);
    ASSERT_NE(browser, 0u);
    auto armed = std::make_shared<std::atomic<bool>>(true);
    auto piled = std::make_shared<std::atomic<bool>>(false);
    asked->onAnswer = [armed, piled, pid, qtWindow, browser](std::int64_t process) {
        if (process == pid && armed->exchange(false)) {
            // This thread reads nothing meanwhile: the browser's window events wait.
            X11Windows windows;
            windows.Activate(qtWindow, 5s);
            windows.Activate(browser, 5s);
            *piled = WaitUntil(WindowEventUnread, kPatience);
            ::kill(pid, SIGSTOP);
        }
    };
    SearchDesktop();
    ASSERT_FALSE(*armed);
    EXPECT_TRUE(*piled);
    ASSERT_TRUE(WaitUntil([&] { return asked->Silences(pid) > 0; }, kPatience));
    const int silences = asked->Silences(pid);
    ASSERT_NO_FATAL_FAILURE(Command(qt, "rename Mute Marker"));
    EXPECT_TRUE(WaitUntil([&] { return names->Saw("Marker"); }, kPatience));
    EXPECT_EQ(asked->Silences(pid), silences) << "a queued event asked the resting browser";
    automation->RemoveAllEventHandlers();
    ::kill(pid, SIGCONT);
}

// Qt announces no windows: the backend looks at them each second while window handlers
// are registered. Windows opening and closing beside one that stays open are announced;
// the one that stays is announced once, opened, and never closed.
TEST_F(AtspiWindowWatch, AWindowThatStaysOpenGetsNoClosedOrOpenedEvent) {
    auto events = std::make_shared<WindowRecorder>();
    automation->AddAutomationEventHandler(kWindowOpenedEventId, root, TreeScopeSubtree, events);
    automation->AddAutomationEventHandler(kWindowClosedEventId, root, TreeScopeSubtree, events);
    auto& qt = rig.StartQtWindow("Staying window");
    const auto staying = WaitForWindow("Staying window");
    ASSERT_NE(staying, nullptr);
    const auto isStaying = [&](const ElementRef& e) {
        return automation->CompareElements(e, staying);
    };
    ASSERT_TRUE(
        WaitUntil([&] { return events->Count(kWindowOpenedEventId, isStaying) == 1; }, kPatience));
    const auto any = [](const ElementRef&) { return true; };
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NO_FATAL_FAILURE(Command(qt, "open Marker " + std::to_string(i)));
        ASSERT_TRUE(WaitUntil(
            [&] {
                return events->Count(kWindowOpenedEventId, any) == static_cast<std::size_t>(i + 1);
            },
            kPatience));
        ASSERT_NO_FATAL_FAILURE(Command(qt, "close Marker " + std::to_string(i)));
        ASSERT_TRUE(WaitUntil(
            [&] { return events->Count(kWindowClosedEventId, any) == static_cast<std::size_t>(i); },
            kPatience));
    }
    EXPECT_EQ(events->Count(kWindowOpenedEventId, isStaying), 1u);
    EXPECT_EQ(events->Count(kWindowClosedEventId, isStaying), 0u);
    automation->RemoveAllEventHandlers();
}

// A page that replaces its content raises a structure change on its window.
TEST_F(AtspiWindowWatch, APageThatReplacesItsContentRaisesAStructureChangeOnItsWindow) {
    if (::access("/usr/bin/chromium", X_OK) != 0) {
        GTEST_SKIP() << "chromium is not installed";
    }
    auto events = std::make_shared<WindowRecorder>();
    automation->AddAutomationEventHandler(kStructureChangedEventId, root, TreeScopeSubtree, events);
    rig.StartChromium(DesktopRig::PageUrl("page.html", "replace=1"));
    const auto page = WaitForWindow("Conformance page - Chromium", "Replace");
    ASSERT_NE(page, nullptr);
    const auto isPage = [&](const ElementRef& e) { return automation->CompareElements(e, page); };
    const auto before = events->Count(kStructureChangedEventId, isPage);
    const auto mute = page->FindFirst(TreeScopeDescendants, Named("Mute"));
    ASSERT_NE(mute, nullptr);
    page->FindFirst(TreeScopeDescendants, Named("Replace"))->GetInvokePattern()->Invoke();
    // The old Mute button is gone, a new one stands in its place: the window is told.
    EXPECT_TRUE(WaitUntil([&] { return events->Count(kStructureChangedEventId, isPage) > before; },
                          kPatience));
    EXPECT_EQ(mute->CurrentName().value_or(""), "");
    EXPECT_NE(page->FindFirst(TreeScopeDescendants, Named("Mute")), nullptr);
    automation->RemoveAllEventHandlers();
}

// The daemon's window watch over this backend: a Teams layer, and a detector that counts
// how often the watch woke it.
class AtspiWindowWatchOfTheDaemon : public AtspiWindowWatch {
protected:
    void SetUp() override {
        AtspiWindowWatch::SetUp();
        if (IsSkipped()) {
            return;
        }
        watch = std::make_unique<WindowOpenHandler>(context, layers);
        ASSERT_TRUE(watch->Watching());
    }
    void TearDown() override { watch.reset(); }

    ScriptedProcessTable processes;
    FixedLayers layers;
    DetectorContext context{DetectorPlatform{.automation = &factory, .processes = &processes}};
    StubDetector teams{context, MeetingAppTeams};
    std::unique_ptr<WindowOpenHandler> watch;
};

// A browser's page retitled to a Teams meeting's title (Qt announces no new title of a
// window; Chromium does).
TEST_F(AtspiWindowWatchOfTheDaemon, ARetitledWindowWakesItsDetector) {
    if (::access("/usr/bin/chromium", X_OK) != 0) {
        GTEST_SKIP() << "chromium is not installed";
    }
    CapturingDebugSink traces;
    rig.StartChromium(DesktopRig::PageUrl("page.html", "title=Sync_%7C_Microsoft_Teams"));
    const auto page = WaitForWindow("Conformance page - Chromium", "Retitle");
    ASSERT_NE(page, nullptr);
    // The watch has heard of the window (under whatever title it had then).
    ASSERT_TRUE(
        WaitUntil([&] { return traces.Text().find("Window name opened: ") != std::string::npos; },
                  kPatience));
    // A meeting taken for running holds back the wake of a content change (this context
    // has no sleeper to wait with): only the title wakes.
    context.teamsRunning = true;
    const int before = teams.processStarted.load();
    page->FindFirst(TreeScopeDescendants, Named("Retitle"))->GetInvokePattern()->Invoke();
    EXPECT_TRUE(WaitUntil([&] { return teams.processStarted > before; }, kPatience))
        << traces.Text();
}

// A Teams window whose application stopped answering long enough to rest: once it answers
// again, the watch wakes the detector (its meeting, ended meanwhile, is searched again).
TEST_F(AtspiWindowWatchOfTheDaemon, AnApplicationThatAnswersAgainWakesTheDetectorOfItsWindow) {
    auto& qt = rig.StartQtWindow("Call_|_Microsoft_Teams");
    ASSERT_NE(WaitForWindow("Call_|_Microsoft_Teams"), nullptr);
    ASSERT_TRUE(WaitUntil([&] { return teams.processStarted > 0; }, kPatience));  // opened
    context.teamsRunning = true;  // its meeting was found
    const pid_t pid = qt.Pid();
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    // The watch's look at the windows finds it silent.
    ASSERT_TRUE(WaitUntil([&] { return asked->Silences(pid) > 0; }, kPatience));
    context.teamsRunning = false;  // and ended while the application was silent
    const int woken = teams.processStarted;
    ::kill(pid, SIGCONT);
    // Each step ends any rest (one more, should the resumed application be slow at first).
    EXPECT_TRUE(WaitUntil(
        [&] {
            clock->Advance(30s);
            return teams.processStarted > woken;
        },
        kPatience));
}

}  // namespace
