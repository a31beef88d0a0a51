#include "daemon/meeting/MeetingStatusHandler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/ObserverLock.h"
#include "daemon/meeting/KeyActions.h"
#include "platform/testing/CapturingDebugSink.h"
#include "platform/testing/ManualScheduler.h"
#include "tests/support/FakeConnection.h"
#include "tests/support/KeyboardFrames.h"
#include "tests/support/LayerBuilder.h"

namespace mossfeather {
namespace {

using platform::testing::CapturingDebugSink;
using platform::testing::FakeConnection;
using platform::testing::ManualScheduler;
using Lines = std::vector<std::string>;

// The core as the handler sees it: keyboards and observers under one observer lock, and
// a scheduler for the handler's own jobs.
class FakeCore {
public:
    ObserverLock observerLock;
    ManualScheduler scheduler;

    platform::Scheduler& GetScheduler() { return scheduler; }

    std::vector<Keyboard*> GetKeyboards() {
        std::shared_lock lock(observerLock);
        return keyboards_;
    }
    void AddDeviceObserver(DeviceChanged* observer) {
        std::unique_lock lock(observerLock);
        observers_.push_back(observer);
    }
    void RemoveDeviceObserver(DeviceChanged* observer) {
        std::unique_lock lock(observerLock);
        std::erase(observers_, observer);
    }
    std::size_t ObserverCount() {
        std::shared_lock lock(observerLock);
        return observers_.size();
    }
    void NotifyObservers(const std::function<void(DeviceChanged&)>& notification) {
        std::shared_lock lock(observerLock);
        for (DeviceChanged* observer : observers_) {
            notification(*observer);
        }
    }
    void Connect(Keyboard& keyboard) {
        {
            std::unique_lock lock(observerLock);
            keyboards_.push_back(&keyboard);
        }
        NotifyObservers([&](DeviceChanged& o) { o.OnKeyboardConnected(keyboard); });
    }
    void Disconnect(Keyboard& keyboard) {
        {
            std::unique_lock lock(observerLock);
            std::erase(keyboards_, &keyboard);
        }
        NotifyObservers([&](DeviceChanged& o) { o.OnKeyboardDisconnected(keyboard); });
    }

private:
    std::vector<Keyboard*> keyboards_;
    std::vector<DeviceChanged*> observers_;
};

using Handler = MeetingStatusHandler<FakeCore>;

// A detector the test reports through; it counts Start and Stop, and records the most
// shared holds of watched (when set) that a Start or Stop ran under. Like the real ones it
// holds its mutex while it reports, so removing an observer waits for a report.
class FakeDetector final : public MeetingStatusDetector {
public:
    explicit FakeDetector(int type) : type_(type) {}

    void AddObserver(MeetingStatusChanged* observer) override {
        std::lock_guard lock(mutex_);
        observers_.push_back(observer);
    }
    void RemoveObserver(MeetingStatusChanged* observer) override {
        std::lock_guard lock(mutex_);
        std::erase(observers_, observer);
    }
    void Start() override {
        NoteHolds();
        ++starts;
        running = true;
    }
    void Stop() override {
        NoteHolds();
        ++stops;
        running = false;
    }
    int Type() override { return type_; }

    template <typename Fn>
    void Report(Fn fn) {
        std::lock_guard lock(mutex_);
        for (auto* observer : observers_) {
            fn(*observer);
        }
    }
    std::size_t ObserverCount() {
        std::lock_guard lock(mutex_);
        return observers_.size();
    }

    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<bool> running{false};  // started and not stopped since
    const ObserverLock* watched = nullptr;
    std::atomic<int> mostHoldsSeen{0};

private:
    void NoteHolds() {
        if (watched) {
            mostHoldsSeen = std::max(mostHoldsSeen.load(), watched->SharedHoldsOfThisThread());
        }
    }

    const int type_;
    std::mutex mutex_;
    std::vector<MeetingStatusChanged*> observers_;
};

// Logs the meeting notifications of the core, after the handler's own.
class MeetingLog final : public DeviceChanged {
public:
    void OnKeyboardConnected(Keyboard&) override {}
    void OnKeyboardVersionNewer(const std::string&) override {}
    void OnKeyboardDisconnected(Keyboard&) override {}
    void OnIsFlashingChanged() override {}
    void OnResetFirmwareStateChanged() override {}
    void OnFlashingStateChanged() override {}
    void OnRecoverDeviceStateChanged() override {}
    void OnLayerMismatch(int type, Keyboard& keyboard) override {
        Add("mismatch " + std::to_string(type) + " " + keyboard.Name());
    }
    void OnMeetingStarted(int app) override { Add("started " + std::to_string(app)); }
    void OnMeetingEnded(int app) override { Add("ended " + std::to_string(app)); }

    Lines Take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    void Add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::mutex mutex_;
    Lines lines_;
};

struct IconLog final : LayerIconSink {
    IconLog() : previous(SetLayerIconSink(this)) {}
    ~IconLog() { SetLayerIconSink(previous); }
    void SetLayerIcon(int type) override { shown.push_back(type); }
    LayerIconSink* previous;
    std::vector<int> shown;
};

using mossfeather::testing::Colours;
using mossfeather::testing::KeySpec;
using mossfeather::testing::Layer;

// A key of every kind: Zoom's, with a Teams mute key as the second audio key.
const std::vector<KeySpec> kStatusKeys = {
    {0, 0, ZoomMute},  {0, 2, ZoomVideo}, {0, 4, ZoomShare}, {0, 6, ZoomRaiseHand},
    {2, 0, TeamsMute}, {2, 2, ZoomLeave}, {2, 4, ZoomChat},  {2, 6, ZoomRecord},
};

// A keyboard over a recording connection.
struct Board {
    Board(std::string name, std::vector<std::unique_ptr<LayerConfig>> layers, uint8_t current = 0)
        : fake(std::make_shared<FakeConnection>(&scheduler)) {
        keyboard = std::make_unique<Keyboard>(
            std::move(name), "dev", std::make_unique<platform::testing::SharedFakeConnection>(fake),
            0, 1, std::move(layers), current, std::vector<std::string>(8), scheduler);
    }

    // The SetLed frames written since the last call, as "animation[/parameter] (x,y) r,g,b".
    Lines Leds() {
        scheduler.RunPending();
        const auto written = fake->Written();
        Lines leds;
        for (std::size_t i = seen; i < written.size(); ++i) {
            const auto& f = written[i];
            if (f.size() < 9 || f[0] != 4) {
                continue;
            }
            static const char* const kNames[] = {"Off", "Steady", "Blink", "Like", "Leave"};
            std::string line = f[3] < 5 ? kNames[f[3]] : std::to_string(f[3]);
            if (f.size() > 9) {
                line += "/" + std::to_string(f[9]);
            }
            char rest[40];
            std::snprintf(rest, sizeof rest, " (%u,%u) %u,%u,%u", f[4], f[5], f[6], f[7], f[8]);
            leds.push_back(line + rest);
        }
        seen = written.size();
        return leds;
    }
    void SwitchTo(uint8_t layer) {
        fake->Push(platform::testing::Frame(3, {layer}));
        scheduler.RunPending();
    }

    ManualScheduler scheduler;
    std::shared_ptr<FakeConnection> fake;
    std::unique_ptr<Keyboard> keyboard;
    std::size_t seen = 0;
};

// A handler on a fake core with fake detectors, and a meeting log registered after it.
struct Rig {
    Rig() {
        core.AddDeviceObserver(&log);  // behind the handler, which registered first
    }
    ~Rig() { core.RemoveDeviceObserver(&log); }

    FakeDetector& DetectorOf(int app) {
        switch (app) {
            case MeetingAppZoom:
                return zoom;
            case MeetingAppTeams:
                return teams;
            case MeetingAppSkype:
                return skype;
            default:
                return meet;
        }
    }
    // Connects a keyboard, runs the detector job it queued and drops the frames of its
    // connection.
    Board& Add(std::string name, std::vector<std::unique_ptr<LayerConfig>> layers,
               uint8_t current = 0) {
        auto& board =
            *boards.emplace_back(std::make_unique<Board>(name, std::move(layers), current));
        core.Connect(*board.keyboard);
        core.scheduler.RunPending();
        board.Leds();
        return board;
    }
    void Connect(Board& board) {
        core.Connect(*board.keyboard);
        core.scheduler.RunPending();
    }
    void Disconnect(Board& board) {
        core.Disconnect(*board.keyboard);
        core.scheduler.RunPending();
    }

    CapturingDebugSink debug;
    FakeCore core;
    FakeDetector zoom{MeetingAppZoom}, teams{MeetingAppTeams}, skype{MeetingAppSkype},
        meet{MeetingAppGoogleMeet};
    std::vector<std::unique_ptr<Board>> boards;  // outlive the handler
    std::optional<Handler> handler{std::in_place, core,
                                   Handler::Detectors{zoom, teams, skype, meet}};
    MeetingLog log;
};

std::vector<std::unique_ptr<LayerConfig>> One(std::unique_ptr<LayerConfig> layer) {
    std::vector<std::unique_ptr<LayerConfig>> layers;
    layers.push_back(std::move(layer));
    return layers;
}

void ReportStatus(FakeDetector& detector, MeetingStatusKind kind, int32_t value) {
    detector.Report([&](MeetingStatusChanged& o) {
        switch (kind) {
            case MeetingStatusKind::Audio:
                return o.OnAudioChanged(value);
            case MeetingStatusKind::Video:
                return o.OnVideoChanged(value);
            case MeetingStatusKind::Share:
                return o.OnShareChanged(value);
            case MeetingStatusKind::Hand:
                return o.OnHandChanged(value);
            case MeetingStatusKind::Leave:
                return o.OnLeaveChanged(value);
            case MeetingStatusKind::Record:
                return o.OnRecordChanged(value);
            case MeetingStatusKind::Chat:
                return o.OnChatChanged(value);
        }
    });
}

using K = MeetingStatusKind;
constexpr Colours kOwn{Rgb{10, 20, 30}, Rgb{40, 50, 60}};

struct ReportCase {
    const char* name;
    int32_t layerType;
    int app;  // whose detector reports
    K kind;
    int32_t value;
    Colours colours;
    Lines frames;
};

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
        Board& board = rig.Add("A", One(Layer(c.layerType, kStatusKeys, c.colours)));
        ReportStatus(rig.DetectorOf(c.app), c.kind, c.value);
        EXPECT_EQ(board.Leds(), c.frames);
    }
}

// Each status key on its application's layer, and the one kind of status that lights it:
// a report of any other kind leaves it alone.
TEST(MeetingStatusHandler, EveryStatusActionTypeLightsFromItsOwnKindOnly) {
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
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << "type " << row.type);
        Rig rig;
        Board& board = rig.Add("A", One(Layer(row.app, {{0, 0, row.type}}, kOwn)));
        for (const auto& [kind, value] : reports) {
            ReportStatus(rig.DetectorOf(row.app), kind, value);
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
    auto board = std::make_unique<Board>("A", One(Layer(2, {{0, 0, ZoomMute}, {0, 2, ZoomLeave}})));
    rig.core.Connect(*board->keyboard);
    EXPECT_EQ(board->Leds(), (Lines{"Off (0,0) 0,0,0", "Off (1,0) 0,0,0"}));
    rig.core.Disconnect(*board->keyboard);

    // The no-app handler darkens status keys on Custom layers, in their own colour.
    auto custom = std::make_unique<Board>("B", One(Layer(0, {{0, 0, ZoomMute}}, kOwn)));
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
    EXPECT_EQ(board.Leds(), Lines{});

    rig.zoom.Report([](MeetingStatusChanged& o) { o.OnMeetingEnded(MeetingAppZoom); });
    board.Leds();
    ReportStatus(rig.zoom, K::Audio, 1);
    EXPECT_EQ(board.Leds(), (Lines{"Steady (0,0) 0,255,0"}));
}

TEST(MeetingStatusHandler, SwitchingToTheAppLayerReplaysTheCacheInOrder) {
    Rig rig;
    std::vector<std::unique_ptr<LayerConfig>> layers;
    layers.push_back(Layer(4, {}));
    layers.push_back(Layer(2, kStatusKeys));
    Board& board = rig.Add("A", std::move(layers), 0);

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
    rig.log.Take();

    rig.zoom.Report([](MeetingStatusChanged& o) { o.OnMeetingStarted(MeetingAppZoom); });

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
    EXPECT_EQ(macBoard.Leds(), (Lines{"Steady (0,0) 255,0,0"}));
    EXPECT_EQ(teamsBoard.Leds(), Lines{});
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        Board& board = rig.Add("A", One(Layer(c.layerType, keys)));
        auto& detector = rig.DetectorOf(c.app);
        detector.Report([&](MeetingStatusChanged& o) { o.OnMeetingStarted(c.app); });
        board.Leds();
        rig.log.Take();

        detector.Report([&](MeetingStatusChanged& o) {
            c.closed ? o.OnMeetingClosed(c.app) : o.OnMeetingEnded(c.app);
        });
        EXPECT_EQ(board.Leds(), c.frames);
        EXPECT_EQ(rig.log.Take(), Lines{"ended " + std::to_string(c.app)});
    }
}

TEST(MeetingStatusHandler, FirstKeyboardStartsDetectorsAndLastOneStopsThem) {
    IconLog icons;
    Rig rig;
    std::vector<std::unique_ptr<LayerConfig>> layers;
    for (int32_t type : {0, 2, 3, 4}) {
        layers.push_back(Layer(type, {}));
    }
    Board& first = rig.Add("first", std::move(layers));
    EXPECT_EQ(rig.zoom.starts, 1);  // its macOS layer starts nothing more
    EXPECT_EQ(rig.teams.starts, 1);
    EXPECT_EQ(rig.skype.starts, 0);
    EXPECT_EQ(rig.meet.starts, 0);

    Board& second = rig.Add("second", One(Layer(6, {})));
    EXPECT_EQ(rig.skype.starts, 0);

    icons.shown.clear();
    rig.Disconnect(first);
    EXPECT_EQ(rig.zoom.stops, 0);
    EXPECT_EQ(icons.shown, std::vector<int>{kNoKeyboardLayerType});

    rig.Disconnect(second);
    for (FakeDetector* d : {&rig.zoom, &rig.teams, &rig.skype, &rig.meet}) {
        EXPECT_EQ(d->stops, 1);
    }
    EXPECT_EQ(icons.shown, (std::vector<int>{kNoKeyboardLayerType, kNoKeyboardLayerType}));

    rig.Connect(second);
    EXPECT_EQ(rig.skype.starts, 1);
    EXPECT_EQ(rig.zoom.starts, 1);
    const std::string trace = rig.debug.Text();
    std::size_t traces = 0;
    for (auto at = trace.find("TRYSTARTORSTOPDETECTORS"); at != std::string::npos;
         at = trace.find("TRYSTARTORSTOPDETECTORS", at + 1)) {
        ++traces;
    }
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
    EXPECT_EQ(rig.core.scheduler.Queued(), 1u);  // one job for both
    rig.core.scheduler.RunPending();

    for (FakeDetector* d : {&rig.zoom, &rig.teams, &rig.skype, &rig.meet}) {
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
    rig.Disconnect(teamsBoard);
    EXPECT_FALSE(rig.teams.running);
}

TEST(MeetingStatusHandler, DetectorsStartAndStopOutsideTheObserverLock) {
    Rig rig;
    rig.zoom.watched = &rig.core.observerLock;
    Board board("A", One(Layer(2, {})));
    rig.core.Connect(*board.keyboard);
    EXPECT_EQ(rig.zoom.starts, 0);  // queued, not run inside the notification
    rig.core.scheduler.RunPending();
    EXPECT_EQ(rig.zoom.starts, 1);
    rig.Disconnect(board);
    EXPECT_EQ(rig.zoom.stops, 1);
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
    EXPECT_EQ(rig.core.scheduler.RunPending(), 0);
    EXPECT_EQ(rig.zoom.starts + rig.zoom.stops, 0);
    EXPECT_EQ(rig.debug.Text().find("TRYSTARTORSTOPDETECTORS"), std::string::npos);
    rig.core.Disconnect(*board.keyboard);
}

TEST(MeetingStatusHandler, CurrentLayerOutsideTheLayersSendsNothingAndRaisesNoMismatch) {
    Rig rig;
    std::vector<std::unique_ptr<LayerConfig>> layers;
    layers.push_back(Layer(2, {{0, 0, ZoomMute}}));
    Board& board = rig.Add("lost", std::move(layers), 5);
    Board& empty = rig.Add("empty", {});
    EXPECT_EQ(rig.zoom.starts, 1);  // the layers still count
    rig.log.Take();

    rig.zoom.Report([](MeetingStatusChanged& o) { o.OnMeetingStarted(MeetingAppZoom); });
    ReportStatus(rig.zoom, K::Audio, 1);
    EXPECT_EQ(board.Leds(), Lines{});
    EXPECT_EQ(empty.Leds(), Lines{});
    EXPECT_EQ(rig.log.Take(), Lines{"started 2"});
}

TEST(MeetingStatusHandler, DestroyedHandlerIsLeftByKeyboardsCoreAndDetectors) {
    Rig rig;
    std::vector<std::unique_ptr<LayerConfig>> layers;
    layers.push_back(Layer(4, {}));
    layers.push_back(Layer(2, {{0, 0, ZoomMute}}));
    Board& board = rig.Add("A", std::move(layers));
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
    EXPECT_EQ(source.ConnectedLayerTypes(), (std::vector<std::vector<int32_t>>{{2}, {0, 6}}));
    EXPECT_EQ(core.observerLock.SharedHoldsOfThisThread(), 0);
}

// --- concurrency ---

TEST(MeetingStatusHandlerConcurrency, ReportsRaceKeyboardsComingAndGoing) {
    Rig rig;
    Board& stay = rig.Add("stay", One(Layer(2, {{0, 0, ZoomMute}})));
    std::vector<std::unique_ptr<Board>> passing;
    for (int i = 0; i < 4; ++i) {
        passing.push_back(std::make_unique<Board>("pass", One(Layer(2, {{0, 0, ZoomMute}}))));
    }
    std::thread reporter([&] {
        for (int i = 0; i < 2000; ++i) {
            ReportStatus(rig.zoom, K::Audio, i % 2);
            if (i % 50 == 0) {
                rig.zoom.Report([](MeetingStatusChanged& o) { o.OnMeetingStarted(2); });
            }
        }
    });
    std::thread switcher([&] {
        for (int i = 0; i < 200; ++i) {
            stay.fake->Push(platform::testing::Frame(3, {0}));
        }
    });
    for (int round = 0; round < 50; ++round) {
        for (auto& board : passing) {
            rig.core.Connect(*board->keyboard);
        }
        for (auto& board : passing) {
            rig.core.Disconnect(*board->keyboard);
        }
    }
    switcher.join();
    reporter.join();

    // The keys end on the status last cached. The fake's writes complete only when the
    // test runs them, so the race's commands are written out first: the queue is bounded.
    stay.Leds();
    ReportStatus(rig.zoom, K::Audio, 0);
    ReportStatus(rig.zoom, K::Audio, 1);
    const Lines leds = stay.Leds();
    ASSERT_FALSE(leds.empty());
    EXPECT_EQ(leds.back(), "Steady (0,0) 0,255,0");
    EXPECT_GE(rig.zoom.starts, 1);
}

TEST(MeetingStatusHandlerConcurrency, HandlerDestroyedWhileReportsAndLayerSwitchesArrive) {
    for (int round = 0; round < 20; ++round) {
        Rig rig;
        std::vector<std::unique_ptr<LayerConfig>> layers;
        layers.push_back(Layer(2, {{0, 0, ZoomMute}}));
        layers.push_back(Layer(3, {{0, 0, ZoomMute}}));
        Board& board = rig.Add("A", std::move(layers));
        std::atomic<bool> done{false};
        std::thread reporter([&] {
            for (int i = 0; !done; ++i) {
                ReportStatus(rig.zoom, K::Audio, i % 2);
            }
        });
        std::thread switcher([&] {
            for (uint8_t i = 0; !done; ++i) {
                board.fake->Push(platform::testing::Frame(3, {static_cast<uint8_t>(i % 2)}));
            }
        });
        std::this_thread::yield();
        rig.handler.reset();
        done = true;
        reporter.join();
        switcher.join();
        EXPECT_EQ(rig.zoom.ObserverCount(), 0u);
    }
}

TEST(MeetingStatusHandlerConcurrency, DetectorsStartAndStopOneCallAtATime) {
    Rig rig;
    auto a = std::make_unique<Board>("A", One(Layer(2, {})));
    rig.Connect(*a);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 200; ++j) {
                rig.handler->TryStartOrStopDetectors();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(rig.zoom.starts, 1);
    rig.Disconnect(*a);
    EXPECT_EQ(rig.zoom.stops, 1);
}

TEST(MeetingStatusHandlerConcurrency, HandlerDestroyedWhileItsDetectorJobRuns) {
    for (int round = 0; round < 20; ++round) {
        Rig rig;
        Board board("A", One(Layer(2, {})));
        std::atomic<bool> done{false};
        std::thread runner([&] {
            while (!done) {
                rig.core.scheduler.RunPending();
            }
        });
        for (int i = 0; i < 20; ++i) {
            rig.core.Connect(*board.keyboard);
            rig.core.Disconnect(*board.keyboard);
        }
        rig.core.Connect(*board.keyboard);
        rig.handler.reset();
        const int starts = rig.zoom.starts;
        const int stops = rig.zoom.stops;
        rig.core.scheduler.RunPending();
        EXPECT_EQ(rig.zoom.starts, starts);  // nothing of the handler runs after it went
        EXPECT_EQ(rig.zoom.stops, stops);
        EXPECT_LE(stops, starts);
        done = true;
        runner.join();
        rig.core.Disconnect(*board.keyboard);
    }
}

}  // namespace
}  // namespace mossfeather
