// Key actions typed through XTest into an Xvfb server, read back by an X client of the test,
// and the layout family read from the server's keyboard rules.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <poll.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ActionRig.h"
#include "platform/ProcessRunner.h"
#include "platform/SystemInput.h"
#include "platform/testing/CapturingDebugSink.h"
#include "platform/testing/ManualScheduler.h"
#include "tests/support/XvfbServer.h"

// Xlib last: its macros (None, Status) clash with names in the headers above.
#include <X11/Xlib.h>

using namespace mossfeather;
using namespace mossfeather::platform;
using mossfeather::platform::testing::CapturingDebugSink;
using mossfeather::platform::testing::ManualScheduler;
using mossfeather::platform::testing::VirtualSleeper;
using mossfeather::testing::XvfbServer;

namespace {

using Lines = std::vector<std::string>;

// An X server using evdev key codes numbers each key 8 above its Linux code, so KEY_A (30) arrives
// as keycode 38.
std::string Press(int linuxKey) {
    return "press " + std::to_string(linuxKey + 8);
}
std::string Release(int linuxKey) {
    return "release " + std::to_string(linuxKey + 8);
}

// A window of its own that has the keyboard focus and records the key events it gets.
class KeyEventReader {
public:
    // Opens its own connection. If that fails, Ready stays false and the test stops at its
    // assertion.
    explicit KeyEventReader(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        if (!display_) {
            return;
        }
        window_ =
            XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 100, 100, 0, 0, 0);
        XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        XMapWindow(display_, window_);
        // Focus is set only after MapNotify, since an unmapped window cannot take it. XSync makes
        // sure the server has applied it before any stroke is sent.
        for (XEvent event; Next(event, std::chrono::seconds(5));) {
            if (event.type == MapNotify) {
                XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
                XSync(display_, False);
                mapped_ = true;
                break;
            }
        }
    }
    // Closing the connection also destroys the window it created.
    ~KeyEventReader() {
        if (display_) {
            XCloseDisplay(display_);
        }
    }

    bool Ready() const { return mapped_; }

    // The key events that arrive until count are in or the guard time has passed.
    Lines Read(std::size_t count) {
        Lines events;
        XEvent event;
        // Each event gets its own 5 s guard, so the whole read can take longer than 5 s in total.
        while (events.size() < count && Next(event, std::chrono::seconds(5))) {
            if (event.type == KeyPress || event.type == KeyRelease) {
                events.push_back((event.type == KeyPress ? "press " : "release ") +
                                 std::to_string(event.xkey.keycode));
            }
        }
        return events;
    }

    // Whatever else is queued now (after a round trip).
    Lines Rest() {
        // The round trip brings in every event the server had queued so far, so the XPending loop
        // reads them without blocking.
        XSync(display_, False);
        Lines events;
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == KeyPress || event.type == KeyRelease) {
                events.push_back((event.type == KeyPress ? "press " : "release ") +
                                 std::to_string(event.xkey.keycode));
            }
        }
        return events;
    }

private:
    // Polls the connection's descriptor until Xlib has an event queued or the deadline passes;
    // returns false on timeout with the event untouched.
    bool Next(XEvent& event, std::chrono::milliseconds guard) {
        const auto deadline = std::chrono::steady_clock::now() + guard;
        while (XPending(display_) == 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd readable{.fd = ConnectionNumber(display_), .events = POLLIN, .revents = 0};
            ::poll(&readable, 1, static_cast<int>(left.count()));
        }
        XNextEvent(display_, &event);
        return true;
    }

    Display* display_;
    Window window_ = 0;
    bool mapped_ = false;
};

class XTestInput : public ::testing::Test {
protected:
    // The whole fixture is skipped when the Xvfb server could not be started here.
    void SetUp() override {
        if (!server.Started()) {
            GTEST_SKIP() << server.Reason();
        }
    }

    bool SetLayout(const char* layout) {
        // Changes the keyboard rules of this test's server only, through setxkbmap.
        return runner.Run({"setxkbmap", "-display", server.Display(), layout}).Succeeded();
    }

    // Declared first, so the server starts before the runner and sleeper are built.
    XvfbServer server;
    SpawnProcessRunner runner;
    ManualScheduler scheduler;
    VirtualSleeper sleeper{scheduler};
};

}  // namespace

TEST_F(XTestInput, ZoomMuteAndAUserCombinationArriveAsPairedKeyEventsInOrder) {
    KeyEventReader reader(server.Display());
    ASSERT_TRUE(reader.Ready());
    SystemInput input(std::make_unique<XTestKeySink>(server.Display()), kUsInputLocale, sleeper);
    mossfeather::testing::ActionRig actions(input);

    actions.Press(MeetingAppZoom, ZoomMute);
    // Mute arrives as Alt+A, with releases in reverse order of presses.
    EXPECT_EQ(reader.Read(4),
              (Lines{Press(KEY_LEFTALT), Press(KEY_A), Release(KEY_A), Release(KEY_LEFTALT)}));

    // A user's combination from the key's three codes: Ctrl+Shift+Home.
    actions.Press(MeetingAppZoom, KeyCombination, {0xE0, 0xE1, 0x4A});
    EXPECT_EQ(reader.Read(6),
              (Lines{Press(KEY_LEFTCTRL), Press(KEY_LEFTSHIFT), Press(KEY_HOME), Release(KEY_HOME),
                     Release(KEY_LEFTSHIFT), Release(KEY_LEFTCTRL)}));
    // After the round trip nothing more is queued, so no extra or repeated key events came
    // through.
    EXPECT_EQ(reader.Rest(), Lines{});
}

// The keys whose scan codes another key shares without the 0xE0 prefix arrive as their own.
TEST_F(XTestInput, PrefixedKeysKeypadAndArrowsArriveAsTheirOwnKeys) {
    KeyEventReader reader(server.Display());
    ASSERT_TRUE(reader.Ready());
    SystemInput input(std::make_unique<XTestKeySink>(server.Display()), kUsInputLocale, sleeper);
    mossfeather::testing::ActionRig actions(input);
    const std::pair<std::uint32_t, int> keys[] = {
        {0x46, KEY_SYSRQ}, {0xE4, KEY_RIGHTCTRL}, {0xE6, KEY_RIGHTALT}, {0x62, KEY_KP0},
        {0x59, KEY_KP1},   {0x5A, KEY_KP2},       {0x5B, KEY_KP3},      {0x5C, KEY_KP4},
        {0x5D, KEY_KP5},   {0x5E, KEY_KP6},       {0x5F, KEY_KP7},      {0x60, KEY_KP8},
        {0x61, KEY_KP9},   {0x4F, KEY_RIGHT},     {0x50, KEY_LEFT},     {0x51, KEY_DOWN},
        {0x52, KEY_UP},
    };
    // Each usage is sent alone and must arrive as exactly one press and one release of its
    // expected key.
    for (const auto& [usage, key] : keys) {
        SCOPED_TRACE(::testing::Message() << "usage 0x" << std::hex << usage);
        actions.Press(MeetingAppZoom, KeyCombination, {usage});
        EXPECT_EQ(reader.Read(2), (Lines{Press(key), Release(key)}));
    }
    EXPECT_EQ(reader.Rest(), Lines{});
}

TEST_F(XTestInput, LayoutFamilyFromTheServersKeyboardRules) {
    struct Case {
        const char* layout;
        std::uint32_t locale;
    };
    const Case cases[] = {
        {"fr", kFrenchInputLocale}, {"de", kGermanInputLocale}, {"us", kUsInputLocale}};
    InputEnvironment environment;
    environment.display = server.Display();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        ASSERT_TRUE(SetLayout(c.layout));
        EXPECT_EQ(LayoutFromXServer(server.Display()), c.layout);
        // The same layout must come out whether read directly from the server or through
        // DetectInputLocale with this display set.
        EXPECT_EQ(DetectInputLocale(environment, runner), c.locale);
    }
    // A list of layouts: the first one counts.
    ASSERT_TRUE(SetLayout("de,us"));
    EXPECT_EQ(LayoutFromXServer(server.Display()), "de");
}

TEST_F(XTestInput, ChosenWhenAnXDisplayIsReachableAndUinputIsNot) {
    ASSERT_TRUE(SetLayout("fr"));
    InputJournal journal;
    InputEnvironment environment;
    environment.display = server.Display();
    // A path that does not exist makes uinput fail, leaving the reachable display to XTest.
    environment.uinputPath = "/nonexistent/uinput";
    CapturingDebugSink debug;
    const auto input = OpenSystemInput(journal, sleeper, environment, runner);
    ASSERT_NE(dynamic_cast<SystemInput*>(input.get()), nullptr);
    EXPECT_STREQ(static_cast<SystemInput&>(*input).BackendName(), "XTest");
    EXPECT_EQ(input->KeyboardLayout(), kFrenchInputLocale);
    EXPECT_NE(debug.Text().find("Key strokes are typed through XTest"), std::string::npos);
}

TEST_F(XTestInput, ALostConnectionFailsTheStrokeAndTheNextSendTriesAgain) {
    SystemInput input(std::make_unique<XTestKeySink>(server.Display()), kUsInputLocale, sleeper);
    const KeyStroke alt{.scanCode = 0x38};
    const KeyStroke altUp{.scanCode = 0x38, .keyUp = true};
    // This first Send opens the connection, so the later failure comes from a connection that was
    // working.
    ASSERT_EQ(input.Send({&alt, 1}), 1u);
    // The display's number stays taken, so another test's X server cannot start on it and
    // answer the sink's next try.
    server.StopKeepingDisplay();
    CapturingDebugSink debug;
    // The failed stroke reports 0 and a trace instead of ending the process.
    EXPECT_EQ(input.Send({&altUp, 1}), 0u);  // the process lives on
    EXPECT_NE(debug.Text().find("Key stroke could not be sent through XTest"), std::string::npos);
    // The next Send tries to open the connection again and fails because the display is gone; that
    // is a separate message.
    EXPECT_EQ(input.Send({&alt, 1}), 0u);
    EXPECT_NE(debug.Text().find("Key strokes cannot be sent through XTest: X display"),
              std::string::npos);
}
