/*
 * Drives the keyboard Emulator from the program's side: each test opens the slave end of the
 * emulator's pseudo-terminal through Slave, writes framed commands and reads exact answers within
 * a 5 s safety net. Judging by the literal bytes, a frame is a type byte, a two-byte length with
 * the low byte first, then the payload, so {0x05, 0x01, 0x00, 0x02} is type 5 with a single
 * payload byte. The tests cover answers, the timestamped command log and its waits, reassembly of
 * split writes, events sent on request, injected answer faults, writes in pieces, hang-ups and
 * dropped lines, and concurrent senders whose frames must stay whole and in order.
 */
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/ConfigRecordFixtures.h"
#include "tools/kbemu/Emulator.h"
#include "tools/kbemu/FrameCodec.h"

using namespace std::chrono_literals;
using kbemu::AnswerFault;
using kbemu::Emulator;
using Bytes = std::vector<uint8_t>;

namespace {

// Safety net for waits that normally end at once.
constexpr auto kTimeout = 5000ms;

// The program side: the slave end of the emulator's pseudo-terminal, opened raw.
class Slave {
public:
    explicit Slave(const std::string& path)
        : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK)) {
        if (fd_ >= 0) {
            termios tio{};
            ::tcgetattr(fd_, &tio);
            ::cfmakeraw(&tio);
            ::tcsetattr(fd_, TCSANOW, &tio);
        }
    }
    ~Slave() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // Not copyable: two copies would close the same descriptor twice.
    Slave(const Slave&) = delete;
    Slave& operator=(const Slave&) = delete;

    bool IsOpen() const { return fd_ >= 0; }

    void Write(const Bytes& bytes) {
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // The next `count` bytes; fewer only if they do not come within the safety net.
    Bytes Read(size_t count) {
        Bytes out;
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        // A ReadSome that times out adds nothing, and the deadline check then ends the loop.
        while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
            const Bytes piece = ReadSome(count - out.size());
            out.insert(out.end(), piece.begin(), piece.end());
        }
        return out;
    }

    // Whatever one read returns once bytes are there (at most `max`).
    Bytes ReadSome(size_t max) {
        pollfd in{fd_, POLLIN, 0};
        // A timeout or poll error gives an empty result, which Read and the drain loops take as
        // the end.
        if (::poll(&in, 1, static_cast<int>(kTimeout.count())) <= 0) {
            return {};
        }
        Bytes buffer(max);
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        // A failed read (EAGAIN, EIO) yields no bytes rather than a negative size.
        buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buffer;
    }

    // True once the master side is gone: POLLHUP, end of file or EIO.
    bool SeesHangUp() {
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // Pending data is read and thrown away one byte at a time until the hang-up shows.
            pollfd in{fd_, POLLIN, 0};
            if (::poll(&in, 1, static_cast<int>(kTimeout.count())) <= 0) {
                return false;
            }
            // poll reports POLLHUP and POLLERR even though only POLLIN was asked for.
            if (in.revents & (POLLHUP | POLLERR)) {
                return true;
            }
            uint8_t byte;
            const ssize_t n = ::read(fd_, &byte, 1);
            // End of file or EIO both mean the master side has closed; other errors such as EAGAIN
            // go round again.
            if (n == 0 || (n < 0 && errno == EIO)) {
                return true;
            }
        }
        return false;
    }

private:
    int fd_;
};

Bytes Frame(uint8_t type, const Bytes& payload = {}) {
    return kbemu::EncodeFrame(type, payload);
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

const Bytes& Record() {
    // The 171-byte record of one lumen layer.
    return mossfeather::testing::LumenOneLayer().record;
}

}  // namespace

TEST(Emulator, AnswersGetVersionGetConfigAndSwitchLayer) {
    // The version 0x01020304 shows up in the GetVersion answer as 04 03 02 01, low byte first.
    Emulator emulator(Record(), 0x01020304);
    Slave slave(emulator.SlavePath());
    ASSERT_TRUE(slave.IsOpen());

    Bytes recordOnLayer2 = Record();
    // Byte 1 of the record holds the current layer, so after SwitchLayer 2 the config reports 2
    // there.
    recordOnLayer2[1] = 2;
    const struct {
        const char* what;
        Bytes command;
        Bytes answer;
    } cases[] = {
        {"GetVersion", {0x00, 0x00, 0x00}, {0x00, 0x04, 0x00, 0x04, 0x03, 0x02, 0x01}},
        {"GetConfig", {0x01, 0x00, 0x00}, Join({{0x01, 171, 0x00}, Record()})},
        {"SwitchLayer 2", {0x05, 0x01, 0x00, 0x02}, {0x03, 0x01, 0x00, 0x02}},
        {"GetConfig after the switch",
         {0x01, 0x00, 0x00},
         Join({{0x01, 171, 0x00}, recordOnLayer2})},
    };
    for (const auto& c : cases) {
        slave.Write(c.command);
        EXPECT_EQ(slave.Read(c.answer.size()), c.answer) << c.what;
    }
    EXPECT_EQ(emulator.CurrentLayer(), 2);
    // Later answers carry the new version: 7 goes out as 07 00 00 00.
    emulator.SetVersion(7);
    slave.Write({0x00, 0x00, 0x00});
    EXPECT_EQ(slave.Read(7), (Bytes{0x00, 0x04, 0x00, 0x07, 0x00, 0x00, 0x00}));
}

TEST(Emulator, RecordsEveryCommandWithItsTimeAndAnswersOnlyThoseThatAsk) {
    Emulator emulator(Record());
    Slave slave(emulator.SlavePath());
    const Bytes setLed = {0x02, 0x01, 0x00, 0xFF, 0x00, 0x00, 0x32};

    const auto before = std::chrono::steady_clock::now();
    // Connect, SetLed, HeartBeat and an unknown code in one write: none is answered, so the
    // first bytes back are the answer to the GetVersion that follows them.
    slave.Write(Join({Frame(2), Frame(4, setLed), Frame(6), Frame(9, {0x01}), Frame(0)}));
    // The default version is 1.
    EXPECT_EQ(slave.Read(7), (Bytes{0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00}));
    const auto after = std::chrono::steady_clock::now();

    const std::vector<kbemu::ReceivedCommand> commands = emulator.Commands();
    ASSERT_EQ(commands.size(), 5u);
    const std::vector<std::pair<uint8_t, Bytes>> expected = {
        {2, {}}, {4, setLed}, {6, {}}, {9, {0x01}}, {0, {}}};
    for (size_t i = 0; i < commands.size(); ++i) {
        EXPECT_EQ(commands[i].code, expected[i].first) << i;
        EXPECT_EQ(commands[i].payload, expected[i].second) << i;
        // Timestamps never go backwards and all fall within the window of the write and the
        // answer.
        EXPECT_GE(commands[i].time, i == 0 ? before : commands[i - 1].time) << i;
        EXPECT_LE(commands[i].time, after) << i;
    }
    EXPECT_EQ(kbemu::CommandName(commands[1].code), std::string("SetLed"));
    EXPECT_EQ(kbemu::CommandName(commands[3].code), std::string("Unknown"));
}

TEST(Emulator, WaitsForCommandsAndGivesUpAfterItsTimeout) {
    Emulator emulator(Record());
    Slave slave(emulator.SlavePath());

    // Nothing has been sent yet, so both waits give up after 20 ms.
    EXPECT_FALSE(emulator.WaitForCommands(1, 20ms));
    EXPECT_FALSE(emulator.WaitForCommand(kbemu::kHeartBeat, 20ms).has_value());

    slave.Write(Join({Frame(6), Frame(2), Frame(6)}));
    EXPECT_TRUE(emulator.WaitForCommands(3, kTimeout));
    const auto connect = emulator.WaitForCommand(kbemu::kConnect, kTimeout);
    ASSERT_TRUE(connect.has_value());
    EXPECT_EQ(connect->code, kbemu::kConnect);
    // Searching from index 2 finds the second heartbeat and nothing before it.
    const auto second = emulator.WaitForCommand(kbemu::kHeartBeat, kTimeout, 2);
    ASSERT_TRUE(second.has_value());
    // Equal timestamps identify it as that entry, not the first heartbeat.
    EXPECT_EQ(second->time, emulator.Commands()[2].time);
    // The only Connect is at index 1, before the start of the search.
    EXPECT_FALSE(emulator.WaitForCommand(kbemu::kConnect, 20ms, 2).has_value());
}

TEST(Emulator, ReassemblesCommandsWrittenByteByByte) {
    Emulator emulator(Record());
    Slave slave(emulator.SlavePath());
    // SwitchLayer 1, SetLed and GetVersion, written one byte per call.
    const Bytes stream = Join({Frame(5, {1}), Frame(4, {1, 1, 0, 9, 9, 9}), Frame(0)});
    for (const uint8_t byte : stream) {
        slave.Write({byte});
    }
    // Only SwitchLayer and GetVersion are answered: 4 + 7 bytes, in the order the commands came.
    EXPECT_EQ(slave.Read(4 + 7), Join({{0x03, 0x01, 0x00, 0x01}, {0x00, 0x04, 0x00, 1, 0, 0, 0}}));
    ASSERT_TRUE(emulator.WaitForCommands(3, kTimeout));
    // The SetLed payload comes through whole despite arriving in single bytes.
    EXPECT_EQ(emulator.Commands()[1].payload, (Bytes{1, 1, 0, 9, 9, 9}));
}

TEST(Emulator, SendsEventsOnRequest) {
    Emulator emulator(Record());
    Slave slave(emulator.SlavePath());
    const struct {
        const char* what;
        std::function<bool()> send;
        Bytes wire;
    } cases[] = {
        {"KeyDown", [&] { return emulator.SendKeyDown(1, 2, 3); }, {0x02, 0x03, 0x00, 1, 2, 3}},
        {"LayerSwitched", [&] { return emulator.SendLayerSwitched(1); }, {0x03, 0x01, 0x00, 1}},
        {"layer combination", [&] { return emulator.SendLayerCombo(); }, {0x04, 0x00, 0x00}},
        {"layer combination with payload",
         [&] {
             return emulator.SendLayerCombo(Bytes{7, 7});
         },
         {0x04, 0x02, 0x00, 7, 7}},
        {"raw bytes",
         [&] {
             return emulator.SendRaw(Bytes{0x00, 0x03, 0x7F, 0xFF});
         },
         {0x00, 0x03, 0x7F, 0xFF}},
        {"wrong length",
         [&] {
             // The header claims 5 payload bytes while only 4 follow.
             return emulator.SendFrameWithLength(0, 5, Bytes{1, 0, 0, 0});
         },
         {0x00, 0x05, 0x00, 1, 0, 0, 0}},
        {"unknown type", [&] { return emulator.SendFrame(0x7F, Bytes{1}); }, {0x7F, 0x01, 0x00, 1}},
        {"several frames in one write",
         [&] {
             return emulator.SendFrames({Frame(0xFF), Frame(2, {0, 1, 1}), Frame(4)});
         },
         {0xFF, 0x00, 0x00, 0x02, 0x03, 0x00, 0, 1, 1, 0x04, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.send()) << c.what;
        EXPECT_EQ(slave.Read(c.wire.size()), c.wire) << c.what;
    }
    // The SendLayerSwitched(1) event also sets the emulator's own current layer.
    EXPECT_EQ(emulator.CurrentLayer(), 1);
}

TEST(Emulator, AnswerFaultsChangeOnlyTheFaultedAnswer) {
    const Bytes switched = {0x03, 0x01, 0x00, 0x01};  // answer to SwitchLayer 1, never faulted
    const struct {
        AnswerFault fault;
        Bytes before;  // what arrives ahead of the unfaulted answer
    } cases[] = {
        {AnswerFault::None, {0x00, 0x04, 0x00, 0x02, 0x00, 0x00, 0x00}},
        {AnswerFault::Silence, {}},
        {AnswerFault::WrongLength, {0x00, 0x05, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00}},
        {AnswerFault::UnknownType, {0xEE, 0x04, 0x00, 0x02, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        // Version 2, so the unfaulted GetVersion answer ends 02 00 00 00.
        Emulator emulator(Record(), 2);
        Slave slave(emulator.SlavePath());
        // Only the GetVersion answer is faulted; the SwitchLayer answer behind it must arrive
        // unchanged.
        emulator.SetAnswerFault(kbemu::kGetVersion, c.fault);
        slave.Write(Join({Frame(0), Frame(5, {1})}));
        const Bytes expected = Join({c.before, switched});
        EXPECT_EQ(slave.Read(expected.size()), expected);
        // Both commands are logged whatever happened to the answer.
        EXPECT_EQ(emulator.Commands().size(), 2u);
    }
}

TEST(Emulator, WritesInPiecesWhenAsked) {
    Emulator emulator(Record());
    Slave slave(emulator.SlavePath());
    // Pieces of 2 bytes, 50 ms apart: the first read cannot hold the whole frame unless this
    // thread stalls for 100 ms.
    emulator.SetWritePieces(2, 50ms);
    // Sent from another thread because the 6-byte frame goes out as three 2-byte pieces with two
    // 50 ms gaps, while this thread reads.
    std::thread sender([&] { emulator.SendKeyDown(0, 3, 1); });
    const Bytes first = slave.ReadSome(6);
    const Bytes rest = slave.Read(6 - first.size());
    sender.join();
    EXPECT_GE(first.size(), 1u);
    // A first read shorter than the frame shows the write really was split.
    EXPECT_LT(first.size(), 6u);
    EXPECT_EQ(Join({first, rest}), (Bytes{0x02, 0x03, 0x00, 0, 3, 1}));
}

TEST(Emulator, HangsUpOnRequestOnResetAndAsAnswerFault) {
    const struct {
        const char* what;
        std::function<void(Emulator&, Slave&)> cause;
    } cases[] = {
        {"HangUp", [](Emulator& e, Slave&) { e.HangUp(); }},
        {"Reset",
         [](Emulator&, Slave& s) {
             // Type 3 from the program side is a reset, after which the emulator hangs up.
             s.Write({0x03, 0x00, 0x00});
         }},
        {"hang-up instead of the config",
         [](Emulator& e, Slave& s) {
             e.SetAnswerFault(kbemu::kGetConfig, AnswerFault::HangUp);
             s.Write({0x01, 0x00, 0x00});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Emulator emulator(Record());
        Slave slave(emulator.SlavePath());
        c.cause(emulator, slave);
        EXPECT_TRUE(slave.SeesHangUp());
        // The emulator reports its own hang-up as well as the slave seeing it.
        EXPECT_TRUE(emulator.WaitForHangUp(kTimeout));
        EXPECT_TRUE(emulator.IsHungUp());
        // Sends fail once the line is hung up.
        EXPECT_FALSE(emulator.SendKeyDown(0, 0, 0));
        emulator.HangUp();  // a second hang-up is harmless
    }
}

// DropLine ends the opener's line (its reads see the end, with an answer it had not read
// still delivered first) and leaves the keyboard up: the port opens again and answers.
TEST(Emulator, DroppedLineEndsTheOpenersReadsAndThePortOpensAgain) {
    Emulator emulator(Record());
    {
        Slave slave(emulator.SlavePath());
        slave.Write({0x00, 0x00, 0x00});
        ASSERT_EQ(slave.Read(7), (Bytes{0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00}));
        // DropLine ends only this opener's line.
        ASSERT_TRUE(emulator.DropLine());
        EXPECT_TRUE(slave.SeesHangUp());
    }
    // Unlike HangUp, the emulator stays up after a dropped line.
    EXPECT_FALSE(emulator.IsHungUp());
    Slave again(emulator.SlavePath());
    ASSERT_TRUE(again.IsOpen());
    again.Write({0x00, 0x00, 0x00});
    EXPECT_EQ(again.Read(7), (Bytes{0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00}));
}

TEST(Emulator, KeepsWaitingWhileNoProgramHasTheSlaveOpen) {
    Emulator emulator(Record());
    // Nobody holds the slave: the master reads EIO. The emulator must stay up through it.
    std::this_thread::sleep_for(60ms);
    ASSERT_FALSE(emulator.IsHungUp());
    // Two rounds, each opening and closing the slave, show the emulator comes back after every
    // close.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Slave slave(emulator.SlavePath());
        slave.Write({0x00, 0x00, 0x00});
        EXPECT_EQ(slave.Read(7), (Bytes{0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00}));
    }
    EXPECT_FALSE(emulator.IsHungUp());
}

TEST(EmulatorConcurrency, FramesSentFromSeveralThreadsStayWholeAndInOrder) {
    Emulator emulator(Record());
    Slave slave(emulator.SlavePath());
    constexpr int kThreads = 4;
    constexpr int kFrames = 50;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread sends 50 key-downs carrying its thread number in byte 0 and a sequence
        // number in byte 1.
        senders.emplace_back([&, t] {
            for (int i = 0; i < kFrames; ++i) {
                emulator.SendKeyDown(static_cast<uint8_t>(t), static_cast<uint8_t>(i), 0);
            }
        });
    }
    // Commands answered on the reader thread interleave with the senders' frames.
    for (int i = 0; i < 10; ++i) {
        // Ten SwitchLayer 9 commands whose answers come from the reader thread, in between the
        // senders' frames.
        slave.Write({0x05, 0x01, 0x00, 0x09});
    }
    std::vector<int> next(kThreads, 0);
    int switched = 0;
    // FrameReader rebuilds frames that straddle ReadSome chunks.
    kbemu::FrameReader reader;
    // Runs until all 10 answers and 4 × 50 = 200 key-downs have arrived.
    while (switched < 10 || next != std::vector<int>(kThreads, kFrames)) {
        const Bytes bytes = slave.ReadSome(256);
        ASSERT_FALSE(bytes.empty()) << "stream ended early";
        reader.Feed(bytes.data(), bytes.size(), [&](uint8_t type, Bytes payload) {
            if (type == kbemu::kLayerSwitchedEvent) {
                EXPECT_EQ(payload, Bytes{9});
                ++switched;
                return;
            }
            ASSERT_EQ(type, kbemu::kKeyDownEvent);
            ASSERT_EQ(payload.size(), 3u);
            ASSERT_LT(payload[0], kThreads);
            // Each thread's numbers must go up by exactly one; a torn or reordered frame breaks
            // the sequence.
            EXPECT_EQ(payload[1], next[payload[0]]++) << "thread " << int(payload[0]);
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    EXPECT_EQ(switched, 10);
}

TEST(EmulatorConcurrency, HangUpWhileOtherThreadsSend) {
    Emulator emulator(Record());
    Slave slave(emulator.SlavePath());
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
        senders.emplace_back([&] {
            // Each sender keeps going until a send fails.
            while (emulator.SendLayerCombo()) {
            }
        });
    }
    // Keep the slave draining so senders do not stall on a full buffer.
    std::thread drain([&] {
        // Drains until ReadSome returns nothing, on a hang-up or after 5 s of silence.
        while (!slave.ReadSome(4096).empty()) {
        }
    });
    std::this_thread::sleep_for(10ms);
    // The hang-up comes while all three senders are still writing.
    emulator.HangUp();
    for (auto& sender : senders) {
        sender.join();  // every sender ends: its writes fail once the master is closed
    }
    drain.join();
    EXPECT_FALSE(emulator.SendLayerCombo());
}
