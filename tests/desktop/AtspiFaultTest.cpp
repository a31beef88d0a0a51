// The accessibility backend when applications or the bus misbehave. libatspi connects
// once per process: each case needs a process of its own (as ctest runs them).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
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
constexpr AtspiOptions kOptions{.callTimeout = std::chrono::milliseconds(500),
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
        EXPECT_EQ(error.Code(), kErrorFail) << error.what();
    }
    EXPECT_THROW(mute->GetInvokePattern(), AutomationError);
    // Each failure costs about one call's bound, not the whole search's.
    EXPECT_LT(std::chrono::steady_clock::now() - before, kOptions.searchTimeout);

    // The Qt window answers, also through searches of the whole desktop: the stopped
    // browser costs the first of them one call's bound at most, and the rest nothing.
    EXPECT_NE(qt->FindFirst(TreeScopeDescendants, Named("Item 2")), nullptr);
    constexpr int kRootSearches = 6;
    const auto rootStart = std::chrono::steady_clock::now();
    for (int i = 0; i < kRootSearches; ++i) {
        EXPECT_NE(root->FindFirst(TreeScopeChildren, Named("Served window")), nullptr);
        EXPECT_NE(root->FindFirst(TreeScopeDescendants, Named("Item 2")), nullptr);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - rootStart,
              kRootSearches * kOptions.callTimeout / 2);
    // A search in the stopped browser still goes to it, and fails.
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

TEST_F(AtspiFault, BusEndingFailsCallsCleanly) {
    rig.StartQtWindow("Before the end");
    const auto before = WaitForWindow("Before the end");
    ASSERT_NE(before, nullptr);

    rig.StopAccessibilityBus();
    EXPECT_TRUE(WaitUntil(
        [&] {
            try {
                before->FindAll(TreeScopeDescendants, automation->CreateTrueCondition());
                return false;
            } catch (const AutomationError&) {
                return true;
            }
        },
        kPatience));
    EXPECT_THROW(automation->AddPropertyChangedEventHandler(
                     root, TreeScopeSubtree, std::make_shared<NameRecorder>(), {kNamePropertyId}),
                 AutomationError);
    EXPECT_EQ(before->CurrentName(), std::nullopt);
    // A new connection says why it cannot be made, also once the bus is back: libatspi
    // connects once per process.
    EXPECT_THROW(factory.CreateAutomation(), AutomationError);
    rig.StartAccessibilityBus();
    EXPECT_THROW(factory.CreateAutomation(), AutomationError);
}

}  // namespace
