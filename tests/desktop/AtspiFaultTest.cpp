// The accessibility backend when applications or the bus misbehave. libatspi is
// process-wide: each case runs in a process of its own (as ctest runs them).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/atspi/AtspiAutomation.h"
#include "tests/support/DesktopRig.h"
#include "tests/support/WaitUntil.h"

using namespace mossfeather::platform;
using mossfeather::testing::DesktopRig;
using mossfeather::testing::PipedChild;
using mossfeather::testing::WaitUntil;

namespace {

constexpr auto kPatience = std::chrono::seconds(30);
const AtspiOptions kOptions{.callTimeout = std::chrono::milliseconds(500),
                            .searchTimeout = std::chrono::seconds(5),
                            .maxSearchNodes = 50000};

class AtspiFault : public ::testing::Test {
protected:
    void SetUp() override {
        if (!rig.Missing().empty()) {
            GTEST_SKIP() << rig.Missing() << " is not installed";
        }
        // Connected before the applications start, as the daemon is after login.
        automation = factory.CreateAutomation();
        root = automation->GetRootElement();
    }

    Condition Named(const std::string& name) {
        return automation->CreatePropertyCondition(kNamePropertyId, name);
    }
    // The window titled title once it shows a button named button.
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
    static void Command(PipedChild& qt, const std::string& line) {
        ASSERT_TRUE(qt.WriteLine(line));
        ASSERT_EQ(qt.ReadLine(std::chrono::seconds(10)), "ok");
    }

    DesktopRig rig;
    AtspiAutomationFactory factory{kOptions};
    std::shared_ptr<Automation> automation;
    ElementRef root;
};

struct NameRecorder : PropertyChangedEventHandler {
    std::atomic<int> calls{0};
    void HandlePropertyChangedEvent(const ElementRef&, int, const PropertyValue&) override {
        ++calls;
    }
};

TEST_F(AtspiFault, StoppedApplicationFailsAfterTheBoundWhileOthersStayServed) {
    if (::access("/usr/bin/chromium", X_OK) != 0) {
        GTEST_SKIP() << "chromium is not installed";
    }
    const pid_t chromium = rig.StartChromium(DesktopRig::PageUrl("page.html"));
    rig.StartQtWindow("Served window");
    const auto page = WaitForWindow("Conformance page - Chromium");
    const auto qt = WaitForWindow("Served window");
    ASSERT_NE(page, nullptr);
    ASSERT_NE(qt, nullptr);
    // The page's content is exported a moment after its window.
    ElementRef mute;
    ASSERT_TRUE(WaitUntil(
        [&] { return (mute = page->FindFirst(TreeScopeDescendants, Named("Mute"))) != nullptr; },
        kPatience));

    ASSERT_EQ(::kill(chromium, SIGSTOP), 0);
    const auto before = std::chrono::steady_clock::now();
    try {
        page->FindAll(TreeScopeDescendants, automation->CreateTrueCondition());
        ADD_FAILURE() << "a search in a stopped application succeeded";
    } catch (const AutomationError& error) {
        EXPECT_EQ(error.Code(), kErrorTimeout) << error.what();
    }
    EXPECT_THROW(mute->GetInvokePattern(), AutomationError);
    // Each failure costs about one call's bound, not the whole search's.
    EXPECT_LT(std::chrono::steady_clock::now() - before, kOptions.searchTimeout);

    // From then on it rests: a call into any of its elements fails at once, with the error
    // of a timeout, without waiting on it; the Qt window is served between them.
    constexpr int kRounds = 8;
    const auto restStart = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        try {
            page->FindFirst(TreeScopeDescendants, Named("Mute"));
            ADD_FAILURE() << "a search in a resting application succeeded";
        } catch (const AutomationError& error) {
            EXPECT_EQ(error.Code(), kErrorTimeout) << error.what();
        }
        EXPECT_EQ(mute->CurrentName(), std::nullopt);
        EXPECT_THROW(mute->GetInvokePattern(), AutomationError);
        EXPECT_THROW(page->SetFocus(), AutomationError);
        EXPECT_NE(qt->FindFirst(TreeScopeDescendants, Named("Item 2")), nullptr);
    }
    // A search that waited on it would cost a call's bound each.
    EXPECT_LT(std::chrono::steady_clock::now() - restStart, kRounds / 2 * kOptions.callTimeout);

    // The Qt window answers, also through searches of the whole desktop: the stopped
    // browser costs the first of them one call's bound at most, and the rest nothing.
    EXPECT_NE(qt->FindFirst(TreeScopeDescendants, Named("Item 2")), nullptr);
    constexpr int kRootSearches = 6;
    const auto rootStart = std::chrono::steady_clock::now();
    for (int i = 0; i < kRootSearches; ++i) {
        EXPECT_NE(root->FindFirst(TreeScopeChildren, Named("Served window")), nullptr);
        EXPECT_NE(root->FindFirst(TreeScopeDescendants, Named("Item 2")), nullptr);
    }
    // Searches that each waited on the stopped browser would take a call's bound apiece
    // at the least: together they stay under that, however busy the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - rootStart,
              2 * kRootSearches * kOptions.callTimeout);
    // A search in the stopped browser fails; once it runs again, its rest ends and it is
    // searched again.
    EXPECT_THROW(page->FindFirst(TreeScopeDescendants, Named("Mute")), AutomationError);
    ::kill(chromium, SIGCONT);
    EXPECT_TRUE(WaitUntil(
        [&] {
            try {
                return page->FindFirst(TreeScopeDescendants, Named("Mute")) != nullptr;
            } catch (const AutomationError&) {
                return false;
            }
        },
        kPatience));
}

// Whatever the first call into a stopped application is, its timeout starts the rest: the
// next call fails at once. Once the application runs again, its elements answer again.
TEST_F(AtspiFault, TheFirstUnansweredCallOfAnyKindStartsTheRest) {
    if (::access("/usr/bin/chromium", X_OK) != 0) {
        GTEST_SKIP() << "chromium is not installed";
    }
    const pid_t chromium = rig.StartChromium(DesktopRig::PageUrl("page.html"));
    const auto page = WaitForWindow("Conformance page - Chromium");
    ASSERT_NE(page, nullptr);
    const auto find = [&] { return page->FindFirst(TreeScopeDescendants, Named("Item 2")); };
    const auto answers = [&] {
        try {
            return find() != nullptr;
        } catch (const AutomationError&) {
            return false;
        }
    };
    ASSERT_TRUE(WaitUntil(answers, kPatience));
    const auto item = find();
    ASSERT_NE(item, nullptr);
    struct Case {
        const char* call;
        std::function<void()> first;
    };
    const Case cases[] = {
        {"a search", [&] { find(); }},
        {"a read of the states", [&] { item->CurrentHasKeyboardFocus(); }},
        {"a pattern", [&] { item->GetInvokePattern(); }},
        {"the focus", [&] { page->SetFocus(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        ASSERT_EQ(::kill(chromium, SIGSTOP), 0);
        try {
            c.first();
        } catch (const AutomationError&) {
        }
        const auto start = std::chrono::steady_clock::now();
        try {
            find();
            ADD_FAILURE() << "a stopped application answered";
        } catch (const AutomationError& error) {
            EXPECT_EQ(error.Code(), kErrorTimeout) << error.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, kOptions.callTimeout)
            << "the call after it waited on the application";
        ::kill(chromium, SIGCONT);
        ASSERT_TRUE(WaitUntil(answers, kPatience));
    }
}

TEST_F(AtspiFault, ElementsOfAClosedWindowAreNotAvailable) {
    auto& qt = rig.StartQtWindow("Main window");
    ASSERT_NO_FATAL_FAILURE(Command(qt, "open Doomed window"));
    const auto doomed = WaitForWindow("Doomed window");
    ASSERT_NE(doomed, nullptr);
    const auto button = doomed->FindFirst(TreeScopeDescendants, Named("Item 1"));
    ASSERT_NE(button, nullptr);
    ASSERT_NO_FATAL_FAILURE(Command(qt, "close Doomed window"));
    ASSERT_TRUE(WaitUntil(
        [&] { return root->FindFirst(TreeScopeChildren, Named("Doomed window")) == nullptr; },
        kPatience));
    try {
        const auto found = button->FindAll(TreeScopeSubtree, automation->CreateTrueCondition());
        EXPECT_TRUE(found.empty()) << found.size() << " elements found in a closed window";
    } catch (const AutomationError& error) {
        EXPECT_EQ(error.Code(), kErrorElementNotAvailable) << error.what();
    }
    EXPECT_EQ(button->CurrentName().value_or(""), "");

    // Windows opening and closing while the desktop is searched: every search gives
    // elements or "element not available", and the process stays whole.
    std::atomic<bool> done{false};
    std::thread churn([&] {
        for (int i = 0; i < 10; ++i) {
            Command(qt, "open Churn " + std::to_string(i));
            Command(qt, "close Churn " + std::to_string(i));
        }
        done = true;
    });
    int searches = 0;
    while (!done) {
        try {
            root->FindAll(TreeScopeDescendants, Named("Mute"));
        } catch (const AutomationError& error) {
            EXPECT_EQ(error.Code(), kErrorElementNotAvailable) << error.what();
        }
        ++searches;
    }
    churn.join();
    EXPECT_GT(searches, 0);
    EXPECT_NE(WaitForWindow("Main window"), nullptr);
}

TEST(AtspiFaults, WithoutAnAccessibilityBusCreationSaysWhy) {
    DesktopRig rig({.windowManager = false, .accessibilityBus = false});
    if (!rig.Missing().empty()) {
        GTEST_SKIP() << rig.Missing() << " is not installed";
    }
    AtspiAutomationFactory factory(kOptions);
    try {
        factory.CreateAutomation();
        ADD_FAILURE() << "an automation object without an accessibility bus";
    } catch (const AutomationError& error) {
        EXPECT_NE(std::string(error.what()).find("no accessibility bus"), std::string::npos)
            << error.what();
    }
}

// The last value of each name change, under a lock: handlers run on a thread of their own.
struct NameLog : PropertyChangedEventHandler {
    std::mutex mutex;
    std::vector<std::string> names;
    void HandlePropertyChangedEvent(const ElementRef&, int, const PropertyValue& value) override {
        std::lock_guard lock(mutex);
        const auto* name = std::get_if<std::string>(&value);
        names.push_back(name ? *name : "");
    }
    long Count(const std::string& name) {
        std::lock_guard lock(mutex);
        return std::count(names.begin(), names.end(), name);
    }
};

// The bus ends twice: the second restart is the third connection of the process, where
// whatever the first reconnection left behind in libatspi would show.
TEST_F(AtspiFault, BusEndingFailsCallsCleanlyAndANewConnectionWorksOnceItIsBack) {
    rig.StartQtWindow("Before the end");
    const auto before = WaitForWindow("Before the end");
    ASSERT_NE(before, nullptr);
    const auto firstAutomation = automation;
    const auto firstHandler = std::make_shared<NameRecorder>();
    firstAutomation->AddPropertyChangedEventHandler(root, TreeScopeSubtree, firstHandler,
                                                    {kNamePropertyId});

    for (int restart = 1; restart <= 2; ++restart) {
        SCOPED_TRACE("restart " + std::to_string(restart));
        const auto ended = automation;
        const auto endedRoot = root;
        rig.StopAccessibilityBus();
        std::int32_t code = 0;
        EXPECT_TRUE(WaitUntil(
            [&] {
                try {
                    endedRoot->FindAll(TreeScopeDescendants, ended->CreateTrueCondition());
                    return false;
                } catch (const AutomationError& error) {
                    code = error.Code();
                    return true;
                }
            },
            kPatience));
        // A lost bus is no application that is slow to answer.
        EXPECT_NE(code, kErrorTimeout);
        EXPECT_THROW(
            ended->AddPropertyChangedEventHandler(
                endedRoot, TreeScopeSubtree, std::make_shared<NameRecorder>(), {kNamePropertyId}),
            AutomationError);
        EXPECT_EQ(before->CurrentName(), std::nullopt);
        // No bus: the reason, and nothing kept of the attempt.
        EXPECT_THROW(factory.CreateAutomation(), AutomationError);
        const int firstCalls = firstHandler->calls;

        rig.StartAccessibilityBus();
        ASSERT_NO_THROW(automation = factory.CreateAutomation());
        root = automation->GetRootElement();
        const std::string title = "After restart " + std::to_string(restart);
        rig.StartQtWindow(title);
        const auto window = WaitForWindow(title);
        const auto handler = std::make_shared<NameLog>();
        automation->AddPropertyChangedEventHandler(root, TreeScopeSubtree, handler,
                                                   {kNamePropertyId});
        // Presses the window's Mute button; the handler hears it become the count-th Unmute.
        const auto pressMute = [&](const ElementRef& in, long count) {
            ASSERT_NE(in, nullptr);
            const auto mute = in->FindFirst(TreeScopeDescendants, Named("Mute"));
            ASSERT_NE(mute, nullptr);
            const auto invoke = mute->GetInvokePattern();
            ASSERT_NE(invoke, nullptr);
            invoke->Invoke();
            EXPECT_TRUE(WaitUntil([&] { return handler->Count("Unmute") == count; }, kPatience));
            EXPECT_NE(in->FindFirst(TreeScopeDescendants, Named("Unmute")), nullptr);
        };
        ASSERT_NO_FATAL_FAILURE(pressMute(window, 1));
        // A browser started on the new bus is woken and served as well (once: it is the
        // slowest part of a round).
        if (restart == 1 && ::access("/usr/bin/chromium", X_OK) == 0) {
            rig.StartChromium(DesktopRig::PageUrl("page.html"));
            ASSERT_NO_FATAL_FAILURE(pressMute(WaitForWindow("Conformance page - Chromium"), 2));
        }

        // What the ended connections made keeps failing cleanly, and their handlers hear
        // nothing of the new bus.
        EXPECT_THROW(before->FindAll(TreeScopeSubtree, automation->CreateTrueCondition()),
                     AutomationError);
        EXPECT_THROW(endedRoot->FindFirst(TreeScopeChildren, Named(title)), AutomationError);
        EXPECT_EQ(firstHandler->calls, firstCalls);
        ended->RemoveAllEventHandlers();
        automation->RemoveAllEventHandlers();
    }
}

}  // namespace
