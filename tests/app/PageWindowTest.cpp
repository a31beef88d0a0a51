#include "app/PageWindow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

using mossfeather::PageWindow;
using WindowHandle = PageWindow::WindowHandle;

namespace {

using namespace std::chrono_literals;

// A desktop of three windows; the browser window 2 shows the page in its active tab, or in
// a tab behind another (its title then never shows the marker). The marker reaches the
// window's title only after a number of lookups, as a browser retitles its window late.
struct FakeDesktop final : PageWindow::Desktop {
    std::string unavailable;
    bool pageTabActive = true;
    int lookupsBeforeRetitle = 0;
    bool refuseActivation = false;

    std::string marker;  // what the pages were last asked to show
    std::vector<std::string> marks;
    std::vector<WindowHandle> activated;
    int lookups = 0;

    void Mark(const std::string& text) {
        marker = text;
        marks.push_back(text);
    }

    std::string Unavailable() override { return unavailable; }
    std::vector<PageWindow::Window> Windows() override {
        std::string page = "Mossfeather - Chromium";
        if (pageTabActive && !marker.empty() && lookups++ >= lookupsBeforeRetitle) {
            page = "Mossfeather [" + marker + "] - Chromium";
        }
        return {{1, "Terminal"}, {2, pageTabActive ? page : "News - Chromium"}, {3, "Editor"}};
    }
    bool Activate(WindowHandle window) override {
        activated.push_back(window);
        return !refuseActivation;
    }
};

TEST(PageWindow, FrontsTheWindowWhoseTitleShowsTheMarkerAndTakesTheMarkerOut) {
    struct Case {
        const char* name;
        bool pageTabActive;
        int lookupsBeforeRetitle;
        bool refuseActivation;
        PageWindow::Outcome outcome;
        std::vector<WindowHandle> activated;
    };
    const Case cases[] = {
        {"shown at once", true, 0, false, PageWindow::Outcome::Fronted, {2}},
        {"retitled late", true, 5, false, PageWindow::Outcome::Fronted, {2}},
        {"tab behind another", false, 0, false, PageWindow::Outcome::NotFound, {}},
        {"activation refused", true, 0, true, PageWindow::Outcome::NotFound, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDesktop desktop;
        desktop.pageTabActive = c.pageTabActive;
        desktop.lookupsBeforeRetitle = c.lookupsBeforeRetitle;
        desktop.refuseActivation = c.refuseActivation;
        // The found cases end when the title shows the marker; the patience only bounds
        // the case where no window ever does.
        PageWindow window(
            desktop, [&](const std::string& text) { desktop.Mark(text); },
            c.pageTabActive ? 60s : 100ms);
        EXPECT_EQ(window.Front(), c.outcome);
        EXPECT_EQ(desktop.activated, c.activated);
        ASSERT_EQ(desktop.marks.size(), 2u);
        EXPECT_FALSE(desktop.marks[0].empty());
        EXPECT_EQ(desktop.marks[1], "") << "the pages keep the marker in their titles";
    }
}

TEST(PageWindow, EachFrontShowsAMarkerOfItsOwn) {
    FakeDesktop desktop;
    PageWindow window(
        desktop, [&](const std::string& text) { desktop.Mark(text); }, 60s);
    ASSERT_EQ(window.Front(), PageWindow::Outcome::Fronted);
    ASSERT_EQ(window.Front(), PageWindow::Outcome::Fronted);
    ASSERT_EQ(desktop.marks.size(), 4u);
    EXPECT_NE(desktop.marks[0], desktop.marks[2]);
}

// Where windows cannot be fronted the pages are not bothered and the reason is kept.
TEST(PageWindow, AnUnusableDesktopMarksNoPage) {
    FakeDesktop desktop;
    desktop.unavailable = "windows are not brought forward under Wayland";
    PageWindow window(
        desktop, [&](const std::string& text) { desktop.Mark(text); }, 60s);
    EXPECT_EQ(window.Front(), PageWindow::Outcome::Unavailable);
    EXPECT_EQ(window.Unavailable(), desktop.unavailable);
    EXPECT_TRUE(desktop.marks.empty());
    EXPECT_TRUE(desktop.activated.empty());
}

}  // namespace
