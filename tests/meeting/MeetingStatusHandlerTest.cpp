// The meeting status handler: statuses lit on the bound keys, meetings starting and
// ending, detectors started and stopped with the keyboards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/meeting/MeetingStatusHandlerRig.h"

namespace mossfeather {
namespace {

using namespace status_handler_test;

// As the report cases show, the first colour is the one used for the inactive state and the second
// for the active state.
constexpr Colours kOwn{Rgb{10, 20, 30}, Rgb{40, 50, 60}};

struct ReportCase {
    const char* name;
    int32_t layerType;
    int app;  // whose detector reports
    K kind;
    int32_t value;
    Colours colours;
    // These are the LED frames expected after the single report, in the "animation[/parameter]
    // (x,y) r,g,b" form that Board::Leds builds.
    Lines frames;
};

// Each case uses a fresh rig and one keyboard whose only layer holds kStatusKeys, then sends one
// report. In the expected frames, key spec {a,b} appears as LED (b/2, a/2); for example ZoomVideo
// {0,2} is (1,0) and TeamsMute {2,0} is (0,1).
TEST(MeetingStatusHandler, StatusReportsLightTheBoundKeys) {
    const ReportCase cases[] = {
        {"mute keys of any app, grid order, red",
         2,
         2,
         K::Audio,
         0,
         {},
         {"Steady (0,0) 255,0,0", "Steady (0,1) 255,0,0"}},
        {"unmuted: green", 2, 2, K::Audio, 1, {}, {"Steady (0,0) 0,255,0", "Steady (0,1) 0,255,0"}},
        {"own colours: inactive",
         2,
         2,
         K::Audio,
         0,
         kOwn,
         {"Steady (0,0) 10,20,30", "Steady (0,1) 10,20,30"}},
        {"own colours: active",
         2,
         2,
         K::Audio,
         1,
         kOwn,
         {"Steady (0,0) 40,50,60", "Steady (0,1) 40,50,60"}},
        {"undetermined: off in the active colour",
         2,
         2,
         K::Audio,
         2,
         {},
         {"Off (0,0) 0,255,0", "Off (0,1) 0,255,0"}},
        {"macOS variant layer lights too", 3, 2, K::Video, 1, {}, {"Steady (1,0) 0,255,0"}},
        {"hand lowered", 2, 2, K::Hand, 0, {}, {"Steady (3,0) 255,0,0"}},
        {"sharing: green", 2, 2, K::Share, 0, {}, {"Steady (2,0) 0,255,0"}},
        {"not sharing: black", 2, 2, K::Share, 1, {}, {"Off (2,0) 0,0,0"}},
        {"picker: yellow blink", 2, 2, K::Share, 2, {}, {"Blink/50 (2,0) 255,255,0"}},
        {"picker: own inactive", 2, 2, K::Share, 2, kOwn, {"Blink/50 (2,0) 10,20,30"}},
        {"share undetermined: active", 2, 2, K::Share, 3, kOwn, {"Off (2,0) 40,50,60"}},
        {"leave window: active, black", 2, 2, K::Leave, 1, {}, {"Steady (1,1) 0,0,0"}},
        {"leave window: own active", 2, 2, K::Leave, 1, kOwn, {"Steady (1,1) 40,50,60"}},
        {"no leave window: inactive", 2, 2, K::Leave, 0, kOwn, {"Off (1,1) 10,20,30"}},
        {"chat closed: black", 2, 2, K::Chat, 0, {}, {"Steady (2,1) 0,0,0"}},
        {"chat open: green", 2, 2, K::Chat, 1, {}, {"Steady (2,1) 0,255,0"}},
        {"recording: red", 2, 2, K::Record, 0, {}, {"Steady (3,1) 255,0,0"}},
        {"not recording: black", 2, 2, K::Record, 1, {}, {"Off (3,1) 0,0,0"}},
        {"recording paused: yellow", 2, 2, K::Record, 2, {}, {"Blink/50 (3,1) 255,255,0"}},
        {"Teams table has no record status", 4, 4, K::Record, 0, {}, {}},
        {"Teams mute on a Teams layer",
         4,
         4,
         K::Audio,
         1,
         {},
         {"Steady (0,0) 0,255,0", "Steady (0,1) 0,255,0"}},
        {"Zoom report on a Teams layer", 4, 2, K::Audio, 1, {}, {}},
        {"Meet report on a Custom layer", 0, 8, K::Audio, 1, {}, {}},
        {"Skype report on a Skype layer", 7, 6, K::Hand, 1, {}, {"Steady (3,0) 0,255,0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // Rig::Add has already dropped the connect frames, so only the report's frames reach the
        // comparison.
        Board& board = rig.Add("A", One(Layer(c.layerType, kStatusKeys, c.colours)));
        ReportStatus(rig.DetectorOf(c.app), c.kind, c.value);
        EXPECT_EQ(board.Leds(), c.frames);
    }
}

// Each status key on its application's layer, and the one kind of status that lights it:
// a report of any other kind leaves it alone.
TEST(MeetingStatusHandler, EveryStatusActionTypeLightsFromItsOwnKindOnly) {
    // type is the raw key action number placed at (0,0); the layer type equals app here (2, 4, 6,
    // 8), so each key sits on its own app's layer.
    struct Row {
        int32_t type;
        int app;  // whose layer the key lies on, and whose detector reports
        K kind;
    };
    const Row rows[] = {
        {1, 2, K::Audio},   {2, 2, K::Video},  {3, 2, K::Share},  {4, 2, K::Hand},
        {5, 2, K::Leave},   {6, 4, K::Audio},  {7, 4, K::Video},  {8, 4, K::Share},
        {9, 4, K::Hand},    {10, 4, K::Leave}, {11, 6, K::Audio}, {12, 6, K::Video},
        {13, 6, K::Share},  {14, 6, K::Hand},  {15, 6, K::Leave}, {16, 8, K::Audio},
        {17, 8, K::Video},  {18, 8, K::Share}, {19, 8, K::Hand},  {20, 8, K::Leave},
        {31, 2, K::Record}, {30, 2, K::Chat},
    };
    // A value of each kind that every table lights steady.
    const std::pair<K, int32_t> reports[] = {
        {K::Audio, 1}, {K::Video, 1},  {K::Share, 0}, {K::Hand, 1},
        {K::Leave, 1}, {K::Record, 0}, {K::Chat, 1},
    };
    // For each of the 22 rows, all seven kinds are reported in turn. Exactly one of them must
    // write exactly one steady frame for (0,0), and every other kind must write nothing.
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << "type " << row.type);
        Rig rig;
        Board& board = rig.Add("A", One(Layer(row.app, {{0, 0, row.type}}, kOwn)));
        for (const auto& [kind, value] : reports) {
            ReportStatus(rig.DetectorOf(row.app), kind, value);
            // Leds advances the board's seen mark, so each report's frames are checked on their
            // own.
            const Lines lit = board.Leds();
            if (kind == row.kind) {
                EXPECT_EQ(lit.size(), 1u) << static_cast<int>(kind);
                EXPECT_TRUE(!lit.empty() && lit[0].starts_with("Steady (0,0)"));
            } else {
                EXPECT_EQ(lit, Lines{}) << static_cast<int>(kind);
            }
        }
    }
}

TEST(MeetingStatusHandler, ConnectingSendsEveryStatusKeyOffInItsInactiveColour) {
    Rig rig;
    // The core's Connect is called directly rather than Rig::Add, so the frames written on
    // connecting are not dropped and can be checked.
    auto board = std::make_unique<Board>("A", One(Layer(2, {{0, 0, ZoomMute}, {0, 2, ZoomLeave}})));
    rig.core.Connect(*board->keyboard);
    // With no own colours, the inactive colour is black; ZoomLeave {0,2} lands on LED (1,0).
    EXPECT_EQ(board->Leds(), (Lines{"Off (0,0) 0,0,0", "Off (1,0) 0,0,0"}));
    rig.core.Disconnect(*board->keyboard);

    // The no-app handler darkens status keys on Custom layers, in their own colour.
    auto custom = std::make_unique<Board>("B", One(Layer(0, {{0, 0, ZoomMute}}, kOwn)));
    // On layer type 0 the expected frame uses kOwn's inactive colour, 10,20,30.
    rig.core.Connect(*custom->keyboard);
    EXPECT_EQ(custom->Leds(), (Lines{"Off (0,0) 10,20,30"}));
    rig.core.Disconnect(*custom->keyboard);
}

TEST(MeetingStatusHandler, RepeatedReportSendsNothingUntilTheMeetingEnds) {
    Rig rig;
    Board& board = rig.Add("A", One(Layer(2, {{0, 0, ZoomMute}})));
    ReportStatus(rig.zoom, K::Audio, 1);
    EXPECT_EQ(board.Leds(), (Lines{"Steady (0,0) 0,255,0"}));
    ReportStatus(rig.zoom, K::Audio, 1);
    // The same value as the cached one writes no frame.
    EXPECT_EQ(board.Leds(), Lines{});

    // After the meeting ends, the same value 1 must light the key again.
    rig.zoom.Report([](MeetingStatusChanged& o) { o.OnMeetingEnded(MeetingAppZoom); });
    // This drains the frames written by the end, so the next check sees only the report's frame.
    board.Leds();
    ReportStatus(rig.zoom, K::Audio, 1);
    EXPECT_EQ(board.Leds(), (Lines{"Steady (0,0) 0,255,0"}));
}

TEST(MeetingStatusHandler, SwitchingToTheAppLayerReplaysTheCacheInOrder) {
    Rig rig;
    std::vector<std::unique_ptr<LayerConfig>> layers;
    layers.push_back(Layer(4, {}));
    layers.push_back(Layer(2, kStatusKeys));
    // The current layer is index 0, the Teams layer, so the Zoom reports below light nothing until
    // the Zoom layer at index 1 is current.
    Board& board = rig.Add("A", std::move(layers), 0);

    // The reports go in roughly reverse order of the replay expected below, so the check shows
    // that the replay follows a fixed order of kinds rather than the order of arrival.
    for (auto [kind, value] : {std::pair{K::Record, 0},
                               {K::Chat, 1},
                               {K::Leave, 1},
                               {K::Share, 0},
                               {K::Hand, 1},
                               {K::Video, 1},
                               {K::Audio, 0}}) {
        ReportStatus(rig.zoom, kind, value);
    }
    EXPECT_EQ(board.Leds(), Lines{});

    // SwitchTo pushes a layer frame and runs the board's scheduler, which is where the replay is
    // written.
    board.SwitchTo(1);
    EXPECT_EQ(board.Leds(), (Lines{
                                "Steady (0,0) 255,0,0",  // audio, both keys
                                "Steady (0,1) 255,0,0",
                                "Steady (1,0) 0,255,0",  // video
                                "Steady (3,0) 0,255,0",  // hand
                                "Steady (2,0) 0,255,0",  // share
                                "Steady (1,1) 0,0,0",    // leave
                                "Steady (2,1) 0,255,0",  // chat
                                "Steady (3,1) 255,0,0",  // record
                            }));
}

TEST(MeetingStatusHandler, MeetingStartLightsInitialStatusesAndReportsMismatchedKeyboards) {
    Rig rig;
    Board& zoomBoard = rig.Add("zoom", One(Layer(2, kStatusKeys)));
    Board& teamsBoard = rig.Add("teams", One(Layer(4, kStatusKeys)));
    Board& macBoard = rig.Add("mac", One(Layer(3, {{0, 0, ZoomMute}})));
    // This discards the log lines left by the three Adds, so only the start's lines are compared.
    rig.log.Take();

    rig.zoom.Report([](MeetingStatusChanged& o) { o.OnMeetingStarted(MeetingAppZoom); });

    // On a start, each Zoom status key gets its initial frame: audio, video and hand are steady
    // red; share, leave and record are off and black; chat is steady black.
    EXPECT_EQ(zoomBoard.Leds(), (Lines{
                                    "Steady (0,0) 255,0,0",
                                    "Steady (0,1) 255,0,0",
                                    "Steady (1,0) 255,0,0",
                                    "Steady (3,0) 255,0,0",
                                    "Off (2,0) 0,0,0",
                                    "Off (1,1) 0,0,0",
                                    "Steady (2,1) 0,0,0",
                                    "Off (3,1) 0,0,0",
                                }));
    // The layer of type 3 is also lit by the Zoom start.
    EXPECT_EQ(macBoard.Leds(), (Lines{"Steady (0,0) 255,0,0"}));
    EXPECT_EQ(teamsBoard.Leds(), Lines{});
    // The Teams keyboard writes nothing and is reported as a mismatch for app 2. The mismatch line
    // comes before the log's own "started 2" line.
    EXPECT_EQ(rig.log.Take(), (Lines{"mismatch 2 teams", "started 2"}));
}

struct EndCase {
    const char* name;
    int app;
    int32_t layerType;
    bool closed;
    Lines frames;
};

TEST(MeetingStatusHandler, MeetingEndDarkensTheKeysThenPlaysTheEndAnimation) {
    // Keys at LEDs (0,0) and (1,0) are Zoom's mute and leave; (0,1) is Skype's leave key, which is
    // lit as a leave key too.
    const std::vector<KeySpec> keys = {{0, 0, ZoomMute}, {0, 2, ZoomLeave}, {2, 0, SkypeLeave}};
    const EndCase cases[] = {
        {"Zoom ended",
         2,
         2,
         false,
         {"Off (0,0) 0,0,0", "Off (1,0) 0,0,0", "Off (0,1) 0,0,0", "Leave (1,0) 0,0,0",
          "Leave (0,1) 0,0,0"}},
        {"Zoom closed",
         2,
         2,
         true,
         {"Off (0,0) 0,0,0", "Off (1,0) 0,0,0", "Off (0,1) 0,0,0", "Off (1,0) 0,0,0",
          "Off (0,1) 0,0,0"}},
        {"Meet ended",
         8,
         9,
         false,
         {"Off (0,0) 0,0,0", "Off (1,0) 0,0,0", "Off (0,1) 0,0,0", "Leave (1,0) 0,0,0",
          "Leave (0,1) 0,0,0"}},
        {"Skype ended: no end animation",
         6,
         6,
         false,
         {"Off (0,0) 0,0,0", "Off (1,0) 0,0,0", "Off (0,1) 0,0,0"}},
    };
    // A meeting is started and its frames and log lines are drained, so only the end's output is
    // compared.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        Board& board = rig.Add("A", One(Layer(c.layerType, keys)));
        auto& detector = rig.DetectorOf(c.app);
        detector.Report([&](MeetingStatusChanged& o) { o.OnMeetingStarted(c.app); });
        board.Leds();
        rig.log.Take();

        detector.Report([&](MeetingStatusChanged& o) {
            // Closed and ended both log "ended". After darkening all three keys, ended plays Leave
            // on the two leave keys in grid order, while closed sends Off again; Skype gets no
            // second pass.
            c.closed ? o.OnMeetingClosed(c.app) : o.OnMeetingEnded(c.app);
        });
        EXPECT_EQ(board.Leds(), c.frames);
        EXPECT_EQ(rig.log.Take(), Lines{"ended " + std::to_string(c.app)});
    }
}

TEST(MeetingStatusHandler, FirstKeyboardStartsDetectorsAndLastOneStopsThem) {
    // icons is declared before rig, so it stays installed as the icon sink until the rig is gone.
    IconLog icons;
    Rig rig;
    std::vector<std::unique_ptr<LayerConfig>> layers;
    for (int32_t type : {0, 2, 3, 4}) {
        layers.push_back(Layer(type, {}));
    }
    Board& first = rig.Add("first", std::move(layers));
    // Layer types 0, 2, 3 and 4 start Zoom and Teams once each; type 3 adds no second Zoom start.
    EXPECT_EQ(rig.zoom.starts, 1);  // its macOS layer starts nothing more
    EXPECT_EQ(rig.teams.starts, 1);
    EXPECT_EQ(rig.skype.starts, 0);
    EXPECT_EQ(rig.meet.starts, 0);

    Board& second = rig.Add("second", One(Layer(6, {})));
    // A second keyboard joining while one is already connected starts nothing, not even the Skype
    // detector for its type-6 layer.
    EXPECT_EQ(rig.skype.starts, 0);

    icons.shown.clear();
    rig.Disconnect(first);
    // One keyboard remains, so nothing stops, yet the icon is still set to kNoKeyboardLayerType.
    EXPECT_EQ(rig.zoom.stops, 0);
    EXPECT_EQ(icons.shown, std::vector<int>{kNoKeyboardLayerType});

    rig.Disconnect(second);
    for (FakeDetector* d : {&rig.zoom, &rig.teams, &rig.skype, &rig.meet}) {
        // When the last keyboard leaves, all four detectors are stopped once, including Skype and
        // Meet, which were never started.
        EXPECT_EQ(d->stops, 1);
    }
    EXPECT_EQ(icons.shown, (std::vector<int>{kNoKeyboardLayerType, kNoKeyboardLayerType}));

    rig.Connect(second);
    // Reconnecting second after a pass through no keyboards now starts Skype, while Zoom stays at
    // one start.
    EXPECT_EQ(rig.skype.starts, 1);
    EXPECT_EQ(rig.zoom.starts, 1);
    const std::string trace = rig.debug.Text();
    std::size_t traces = 0;
    for (auto at = trace.find("TRYSTARTORSTOPDETECTORS"); at != std::string::npos;
         at = trace.find("TRYSTARTORSTOPDETECTORS", at + 1)) {
        ++traces;
    }
    // Five jobs ran, one for each Add, Disconnect or Connect above, and each is expected to leave
    // one trace mention.
    EXPECT_EQ(traces, 5u);
    rig.Disconnect(second);
}

// The only keyboard leaves and another comes before the detector job runs: the job still
// stops every detector for the moment without keyboards, then starts the new one's.
TEST(MeetingStatusHandler, AKeyboardReplacedBeforeTheJobRunsStartsItsOwnDetectors) {
    Rig rig;
    Board& zoomBoard = rig.Add("zoom", One(Layer(2, {})));
    ASSERT_TRUE(rig.zoom.running);
    Board teamsBoard("teams", One(Layer(4, {})));
    rig.core.Disconnect(*zoomBoard.keyboard);
    rig.core.Connect(*teamsBoard.keyboard);
    // The disconnect and the connect queue only one job between them.
    EXPECT_EQ(rig.core.scheduler.Queued(), 1u);  // one job for both
    rig.core.scheduler.RunPending();

    for (FakeDetector* d : {&rig.zoom, &rig.teams, &rig.skype, &rig.meet}) {
        // The job stops each of the four detectors once because the keyboards passed through none,
        // and then starts Teams for the new keyboard.
        EXPECT_EQ(d->stops, 1) << d->Type();
    }
    EXPECT_FALSE(rig.zoom.running);
    EXPECT_TRUE(rig.teams.running);
    EXPECT_EQ(rig.teams.starts, 1);

    // One keyboard of two leaving is no pass through none: nothing stops.
    Board& zoomAgain = rig.Add("zoom again", One(Layer(2, {})));
    rig.core.Disconnect(*zoomAgain.keyboard);
    rig.core.Connect(*zoomAgain.keyboard);
    rig.core.scheduler.RunPending();
    EXPECT_EQ(rig.teams.stops, 1);
    EXPECT_EQ(rig.zoom.starts, 1);
    rig.core.Disconnect(*zoomAgain.keyboard);
    // Teams stops only when its keyboard, the last one connected, leaves.
    rig.Disconnect(teamsBoard);
    EXPECT_FALSE(rig.teams.running);
}

TEST(MeetingStatusHandler, DetectorsStartAndStopOutsideTheObserverLock) {
    Rig rig;
    // With watched set, every Start and Stop of Zoom's detector records how many shared holds of
    // the observer lock its thread has.
    rig.zoom.watched = &rig.core.observerLock;
    Board board("A", One(Layer(2, {})));
    rig.core.Connect(*board.keyboard);
    // The connect only queues the job; Start runs when the core scheduler runs it.
    EXPECT_EQ(rig.zoom.starts, 0);  // queued, not run inside the notification
    rig.core.scheduler.RunPending();
    EXPECT_EQ(rig.zoom.starts, 1);
    rig.Disconnect(board);
    EXPECT_EQ(rig.zoom.stops, 1);
    // Zero means neither Start nor Stop ran while the thread held the lock shared.
    EXPECT_EQ(rig.zoom.mostHoldsSeen, 0);
}

TEST(MeetingStatusHandler, DestroyedHandlerDropsItsPendingDetectorJob) {
    Rig rig;
    Board board("A", One(Layer(2, {})));
    rig.core.Connect(*board.keyboard);
    rig.core.Disconnect(*board.keyboard);
    rig.core.Connect(*board.keyboard);
    EXPECT_EQ(rig.core.scheduler.Queued(), 1u);  // the three share one job

    rig.handler.reset();
    // RunPending returns 0, so the dropped job never ran.
    EXPECT_EQ(rig.core.scheduler.RunPending(), 0);
    EXPECT_EQ(rig.zoom.starts + rig.zoom.stops, 0);
    EXPECT_EQ(rig.debug.Text().find("TRYSTARTORSTOPDETECTORS"), std::string::npos);
    // This only removes the keyboard from the core; the log is the sole observer left to notify.
    rig.core.Disconnect(*board.keyboard);
}

TEST(MeetingStatusHandler, CurrentLayerOutsideTheLayersSendsNothingAndRaisesNoMismatch) {
    Rig rig;
    std::vector<std::unique_ptr<LayerConfig>> layers;
    layers.push_back(Layer(2, {{0, 0, ZoomMute}}));
    // Current layer 5 is outside the single layer, and the second keyboard has no layers at all.
    Board& board = rig.Add("lost", std::move(layers), 5);
    Board& empty = rig.Add("empty", {});
    // Layer type 2 still starts Zoom, although the current index points at no layer.
    EXPECT_EQ(rig.zoom.starts, 1);  // the layers still count
    rig.log.Take();

    rig.zoom.Report([](MeetingStatusChanged& o) { o.OnMeetingStarted(MeetingAppZoom); });
    ReportStatus(rig.zoom, K::Audio, 1);
    EXPECT_EQ(board.Leds(), Lines{});
    EXPECT_EQ(empty.Leds(), Lines{});
    // Neither keyboard raises a mismatch, so the log holds only the start.
    EXPECT_EQ(rig.log.Take(), Lines{"started 2"});
}

TEST(MeetingStatusHandler, DestroyedHandlerIsLeftByKeyboardsCoreAndDetectors) {
    Rig rig;
    std::vector<std::unique_ptr<LayerConfig>> layers;
    layers.push_back(Layer(4, {}));
    layers.push_back(Layer(2, {{0, 0, ZoomMute}}));
    Board& board = rig.Add("A", std::move(layers));
    // Two observers are registered: the handler and the rig's log.
    EXPECT_EQ(rig.core.ObserverCount(), 2u);

    rig.handler.reset();
    EXPECT_EQ(rig.core.ObserverCount(), 1u);  // the log
    for (FakeDetector* d : {&rig.zoom, &rig.teams, &rig.skype, &rig.meet}) {
        EXPECT_EQ(d->ObserverCount(), 0u);
    }
    // A layer switch after the handler went reaches no listener (ASan would flag one).
    board.SwitchTo(1);
    EXPECT_EQ(board.keyboard->CurrentLayer(), 1);
    EXPECT_EQ(board.Leds(), Lines{});
}

TEST(MeetingStatusHandler, KindSetsAndLayerAdapter) {
    EXPECT_TRUE(IsStatusKey(K::Audio, GoogleMeetMute));
    EXPECT_TRUE(IsStatusKey(K::Leave, SkypeLeave));
    EXPECT_FALSE(IsStatusKey(K::Chat, GoogleMeetChat));
    EXPECT_FALSE(IsStatusKey(K::Audio, ZoomVideo));

    FakeCore core;
    Board a("A", One(Layer(2, {})));
    std::vector<std::unique_ptr<LayerConfig>> layers;
    layers.push_back(Layer(0, {}));
    layers.push_back(Layer(6, {}));
    Board b("B", std::move(layers));
    core.Connect(*a.keyboard);
    core.Connect(*b.keyboard);
    ConnectedKeyboardLayers<FakeCore> source(core);
    // Layer types come back per connected keyboard, in connect order.
    EXPECT_EQ(source.ConnectedLayerTypes(), (std::vector<std::vector<int32_t>>{{2}, {0, 6}}));
    // The adapter's read has released its shared hold on the observer lock by the time it returns.
    EXPECT_EQ(core.observerLock.SharedHoldsOfThisThread(), 0);
}

}  // namespace
}  // namespace mossfeather
