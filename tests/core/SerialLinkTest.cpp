/*
 * Exercises the serial keyboard connection in two setups: over a pseudo-terminal whose master end
 * the test plays as the keyboard, and over a scripted port that stores writes, refuses them, or
 * takes only part of a frame. Each test wires a connection to a thread pool and sets a receiver.
 * It starts reading where inbound bytes matter, then waits on futures or conditions bounded by
 * kPatience. The cases cover byte transparency, delivery size, hang-up and refusal, ordering
 * behind a part-written frame, destruction from a delivery, the handshake, and sends while workers
 * are busy.
 */
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/core/Command.h"
#include "daemon/core/Coroutine.h"
#include "daemon/core/KeyboardConnectionSerialWindows.h"
#include "daemon/core/KeyboardProtocol.h"
#include "platform/SerialPort.h"
#include "platform/ThreadPool.h"
#include "platform/testing/CapturingDebugSink.h"
#include "tests/support/Gate.h"
#include "tests/support/KeyboardFrames.h"
#include "tools/kbemu/PseudoTerminal.h"

using namespace std::chrono_literals;
using namespace mossfeather;
using mossfeather::platform::OpenSerialPort;
using mossfeather::platform::ThreadPool;
using mossfeather::platform::testing::CapturingDebugSink;
using mossfeather::platform::testing::ConfigurationRecord;
using mossfeather::platform::testing::Frame;
using mossfeather::platform::testing::VersionFrame;
using Bytes = std::vector<uint8_t>;

namespace {

// Generous bound on waits for the other side, so a broken link fails instead of hanging.
constexpr auto kPatience = 10s;

// The keyboard's end of the pseudo-terminal, played by the test.
Bytes ReadMaster(int fd, std::size_t count) {
    Bytes bytes;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // Loops until count bytes are gathered or kPatience passes; a poll that times out after 100 ms
    // or fails just rechecks the deadline, so the result can be shorter than count.
    while (bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        uint8_t buffer[2048];
        // Asks for no more than is still missing, so bytes meant for a later call stay in the
        // terminal; with count 1500 the first read asks for at most 1500, then only the remainder.
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - bytes.size()));
        // End of file or a read error stops the loop with what has been gathered so far.
        if (n <= 0) {
            break;
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

void WriteMaster(int fd, const Bytes& bytes) {
    // ASSERT inside a void helper returns only from this helper, but the test is still marked
    // failed on a short write.
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Collects inbound bytes and the size of each delivery, and counts lost links.
class ByteCollector final : public KeyboardConnection::Receiver {
public:
    // Appends under the mutex and wakes any WaitFor; chunks_ keeps each delivery's length so a
    // test can bound the size of single deliveries.
    void OnBytes(const uint8_t* data, uint32_t length) override {
        std::lock_guard lock(mutex_);
        bytes_.insert(bytes_.end(), data, data + length);
        chunks_.push_back(length);
        arrived_.notify_all();
    }
    void OnLinkLost(LinkLoss how) override {
        std::lock_guard lock(mutex_);
        linksLost_.push_back(how);
    }
    std::vector<LinkLoss> LinksLost() {
        std::lock_guard lock(mutex_);
        return linksLost_;
    }
    // Returns every byte seen once at least count have arrived, or whatever has arrived when
    // kPatience ends, so a comparison fails instead of hanging.
    Bytes WaitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, kPatience, [&] { return bytes_.size() >= count; });
        return bytes_;
    }
    std::vector<uint32_t> Chunks() {
        std::lock_guard lock(mutex_);
        return chunks_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    Bytes bytes_;
    std::vector<uint32_t> chunks_;
    std::vector<LinkLoss> linksLost_;
};

// A port that records what it stores. Its first WriteNow takes at most takeFirst bytes (a
// device whose buffer is nearly full); its first WriteAll waits at hold; with refuse set it
// takes no byte at all, as a device that stopped reading.
class ScriptedPort final : public platform::SerialPort {
public:
    // hold may be null, and then WriteAll never waits.
    ScriptedPort(std::size_t takeFirst, mossfeather::testing::Gate* hold, bool refuse = false)
        : takeFirst_(takeFirst), hold_(hold), refuse_(refuse) {}

    // Blocks until Close, then reports the port closed, so a reader on this port stays parked
    // without data and ends only when the port is closed.
    ReadResult Read(uint8_t*, std::size_t) override {
        std::unique_lock lock(mutex_);
        closedChanged_.wait(lock, [&] { return closed_; });
        return {ReadResult::Status::Closed};
    }
    std::size_t WriteNow(const uint8_t* data, std::size_t size) override {
        std::lock_guard lock(mutex_);
        if (refuse_ || closed_) {
            return 0;
        }
        // Only the first WriteNow is capped: with takeFirst 2 and a 9-byte frame it stores and
        // returns 2, leaving 7 unsent; later calls take everything.
        const std::size_t take = firstTaken_ ? size : std::min(size, takeFirst_);
        firstTaken_ = true;
        stored_.insert(stored_.end(), data, data + take);
        return take;
    }
    bool WriteAll(const uint8_t* data, std::size_t size, std::size_t* stored) override {
        // exchange lets only the first WriteAll wait at the gate, even if two calls race; the wait
        // comes before taking mutex_, so WriteNow and Close are not blocked meanwhile.
        if (hold_ && !held_.exchange(true)) {
            EXPECT_TRUE(hold_->Wait());
        }
        std::lock_guard lock(mutex_);
        // A refusing or closed port reports zero bytes stored and failure.
        if (refuse_ || closed_) {
            if (stored) {
                *stored = 0;
            }
            return false;
        }
        stored_.insert(stored_.end(), data, data + size);
        if (stored) {
            *stored = size;
        }
        return true;
    }
    void Close() override {
        std::lock_guard lock(mutex_);
        closed_ = true;
        closedChanged_.notify_all();
    }
    Bytes Stored() {
        std::lock_guard lock(mutex_);
        return stored_;
    }

private:
    const std::size_t takeFirst_;
    mossfeather::testing::Gate* const hold_;
    const bool refuse_;
    std::atomic<bool> held_{false};
    std::mutex mutex_;
    std::condition_variable closedChanged_;
    bool closed_ = false;
    bool firstTaken_ = false;
    Bytes stored_;
};

// Writes bytes through a connection; done's result lands in the returned future.
std::future<bool> StartWrite(KeyboardConnection& connection, const Bytes& bytes) {
    // The promise is shared so the callback, which may run after this function returns, still owns
    // it.
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    connection.Write(bytes.data(), static_cast<uint32_t>(bytes.size()),
                     [done](bool ok) { done->set_value(ok); });
    return result;
}

struct Link {
    Link() {
        auto port = OpenSerialPort(pty.SlavePath());
        EXPECT_NE(port, nullptr);
        connection = std::make_unique<KeyboardConnectionSerialWindows>(std::move(port), pool);
    }
    // Writes bytes through the connection; the result and whether it came on another thread.
    std::pair<bool, bool> Write(const Bytes& bytes) {
        std::promise<std::pair<bool, bool>> done;
        const auto caller = std::this_thread::get_id();
        // Capturing done and caller by reference relies on get() below blocking until the callback
        // has set the value.
        connection->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), [&](bool ok) {
            done.set_value({ok, std::this_thread::get_id() != caller});
        });
        return done.get_future().get();
    }

    // Declared before pty and connection, so on destruction the connection goes first, then the
    // terminal, then the pool.
    ThreadPool pool{2};
    kbemu::PseudoTerminal pty;
    std::unique_ptr<KeyboardConnectionSerialWindows> connection;
};

}  // namespace

TEST(SerialLink, ControlAndHighBytesPassBothWaysUnchanged) {
    const Bytes bytes = {0x00, 0x03, 0x04, 0x0D, 0x11, 0x13, 0x7F, 0xFF};
    Link link;
    ByteCollector collector;
    ByteCollector stranger;
    link.connection->SetReceiver(&collector);
    link.connection->ClearReceiver(&stranger);  // not the receiver: no effect
    link.connection->StartReading();

    // The pair means the write succeeded and its callback ran on a thread other than the caller's.
    EXPECT_EQ(link.Write(bytes), std::make_pair(true, true));
    EXPECT_EQ(ReadMaster(link.pty.MasterFd(), bytes.size()), bytes);
    WriteMaster(link.pty.MasterFd(), bytes);
    EXPECT_EQ(collector.WaitFor(bytes.size()), bytes);
}

TEST(SerialLink, FifteenHundredBytesArriveWholeAndInOrder) {
    Bytes bytes(1500);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The value wraps every 256 bytes but each 256-byte block is shifted by one (i = 0 gives
        // 0, i = 256 gives 1793, cut to 1), so a block lost or repeated whole changes the content.
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 256);
    }
    Link link;
    ByteCollector collector;
    link.connection->SetReceiver(&collector);
    link.connection->StartReading();

    WriteMaster(link.pty.MasterFd(), bytes);
    EXPECT_EQ(collector.WaitFor(bytes.size()), bytes);
    // No single delivery may exceed 1024 bytes, so these 1500 bytes must come in at least two.
    for (uint32_t chunk : collector.Chunks()) {
        EXPECT_LE(chunk, 1024u);
    }
    // Link::Write blocks until the write reports, so it runs on another thread while this one
    // drains the master side.
    auto written = std::async(std::launch::async, [&] { return link.Write(bytes); });
    EXPECT_EQ(ReadMaster(link.pty.MasterFd(), bytes.size()), bytes);
    EXPECT_TRUE(written.get().first);
}

TEST(SerialLinkConcurrency, HangUpEndsTheReadLoopWithOneTraceAndFailsLaterWrites) {
    CapturingDebugSink traces;
    Link link;
    ByteCollector collector;
    link.connection->SetReceiver(&collector);
    link.connection->StartReading();
    ASSERT_TRUE(link.connection->IsReading());
    link.pty.Close();
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // IsReading is polled because the read loop ends on its own thread; the deadline bounds the
    // wait.
    while (link.connection->IsReading() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(link.connection->IsReading());
    const std::string text = traces.Text();
    // rfind at position 0 checks the text starts with the message; the next check requires the
    // only newline to be the last character, so exactly one trace line was written.
    EXPECT_EQ(text.rfind("Failed to read byte: ", 0), 0u) << text;
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "exactly one trace line: " << text;
    const std::vector<LinkLoss> hungUp = {LinkLoss::HungUp};
    EXPECT_EQ(collector.LinksLost(), hungUp) << "the receiver hears that the line is dead";
    // The failed write still reports on another thread, and must not add a second link loss.
    EXPECT_EQ(link.Write({6, 0, 0}), std::make_pair(false, true));
    EXPECT_EQ(collector.LinksLost(), hungUp);
}

// A keyboard that takes no byte of a frame within the stall limit has a dead line as much
// as one that hung up: the link is given up once, and later writes fail.
TEST(SerialLinkConcurrency, WriteRefusedWholeGivesTheLinkUpOnce) {
    CapturingDebugSink traces;
    ThreadPool pool(2);
    KeyboardConnectionSerialWindows connection(std::make_unique<ScriptedPort>(0, nullptr, true),
                                               pool);
    ByteCollector collector;
    connection.SetReceiver(&collector);
    // The second round expects the same single entry, so a later failing write reports no further
    // loss.
    for (int write = 0; write < 2; ++write) {
        auto done = StartWrite(connection, {6, 0, 0});
        ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
        EXPECT_FALSE(done.get());
        EXPECT_EQ(collector.LinksLost(), std::vector<LinkLoss>{LinkLoss::WriteFailed}) << write;
    }
    // collector is declared after connection and is destroyed first, so it is detached here before
    // that.
    connection.ClearReceiver(&collector);
}

// The device takes only part of a frame at once: the rest goes out on a worker, and a frame
// sent meanwhile waits behind it, even with a second worker free to write it.
TEST(SerialLinkConcurrency, NextFrameNeverGoesOutAheadOfTheRestOfAPartFrame) {
    ThreadPool pool(2);
    mossfeather::testing::Gate hold(3 * kPatience);
    // takeFirst 2: the first WriteNow stores two bytes of first, and the first WriteAll waits at
    // hold.
    auto owned = std::make_unique<ScriptedPort>(2, &hold);
    ScriptedPort& port = *owned;
    KeyboardConnectionSerialWindows connection(std::move(owned), pool);
    const Bytes first = {4, 6, 0, 1, 1, 0, 0xFF, 0, 0};
    const Bytes second = {6, 0, 0};

    auto firstDone = StartWrite(connection, first);
    ASSERT_TRUE(hold.WaitForWaiter());  // its rest is being written, and waits
    auto secondDone = StartWrite(connection, second);
    // Whatever the free worker was given has run once this task, posted after it, has.
    std::promise<void> drained;
    ASSERT_TRUE(pool.Post([&] { drained.set_value(); }));
    ASSERT_EQ(drained.get_future().wait_for(kPatience), std::future_status::ready);
    // Only now can the rest of first be stored; had second gone out on the free worker, Stored
    // would hold 4, 6, then second, then first's remaining seven bytes.
    hold.Open();

    ASSERT_EQ(firstDone.wait_for(kPatience), std::future_status::ready);
    ASSERT_EQ(secondDone.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(firstDone.get());
    EXPECT_TRUE(secondDone.get());
    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(port.Stored(), expected);
}

TEST(SerialLinkConcurrency, ConnectionDestroyedFromItsOwnDeliveryReleasesThePort) {
    Link link;
    // Destroys the connection from inside its own OnBytes delivery; destroyed tells the test it
    // got that far.
    struct Destroyer final : KeyboardConnection::Receiver {
        std::unique_ptr<KeyboardConnectionSerialWindows>* connection;
        std::promise<void> destroyed;
        void OnBytes(const uint8_t*, uint32_t) override {
            connection->reset();
            destroyed.set_value();
        }
    } destroyer;
    destroyer.connection = &link.connection;
    link.connection->SetReceiver(&destroyer);
    link.connection->StartReading();
    // One byte is enough to make the reader deliver and run the destroyer.
    WriteMaster(link.pty.MasterFd(), {1});
    ASSERT_EQ(destroyer.destroyed.get_future().wait_for(kPatience), std::future_status::ready);

    // The reader ends on its own and the port is free again once it has.
    std::unique_ptr<platform::SerialPort> reopened;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // Retried every millisecond until kPatience, since the port is free only once the reader has
    // ended.
    while (!reopened && std::chrono::steady_clock::now() < deadline) {
        reopened = OpenSerialPort(link.pty.SlavePath());
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_NE(reopened, nullptr);
}

namespace {

// The caller does not await this coroutine, so the promise carries the handshake result back to
// the test.
FireAndForget AwaitHandshake(KeyboardProtocol& protocol, platform::Executor& on,
                             std::promise<KeyboardValidationResult>& out) {
    out.set_value(co_await ConnectAwaiter(protocol, on));
}

}  // namespace

TEST(SerialLink, HandshakeReachesConnectedWithTheTestAsKeyboard) {
    ThreadPool pool(2);
    kbemu::PseudoTerminal pty;
    auto connection =
        std::make_unique<KeyboardConnectionSerialWindows>(OpenSerialPort(pty.SlavePath()), pool);
    connection->StartReading();
    KeyboardProtocol protocol(std::move(connection), 0, pool);
    std::promise<KeyboardValidationResult> done;
    auto result = done.get_future();
    AwaitHandshake(protocol, pool, done);

    const int keyboard = pty.MasterFd();
    // Each request is three bytes with a zero-length payload: get version (0), get config (1),
    // then connect (2), as the encoding cases list them; the test answers the first two as the
    // keyboard.
    EXPECT_EQ(ReadMaster(keyboard, 3), (Bytes{0, 0, 0}));
    WriteMaster(keyboard, VersionFrame(1));
    EXPECT_EQ(ReadMaster(keyboard, 3), (Bytes{1, 0, 0}));
    WriteMaster(keyboard, Frame(1, ConfigurationRecord(1, 0)));
    EXPECT_EQ(ReadMaster(keyboard, 3), (Bytes{2, 0, 0}));
    ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
    const auto validation = result.get();
    EXPECT_EQ(validation.status, 0);
    EXPECT_EQ(validation.firmwareVersion, 1u);
    EXPECT_EQ(validation.appPaths.size(), 8u);
}

// Frames without a sent callback go out on the sending thread when the port takes them at
// once, one after another, so they need no worker; a sent callback still runs on one.
TEST(SerialLinkConcurrency, FramesGoOutWhileEveryWorkerIsBusy) {
    // A single worker, parked on gate below, so no worker is free while the frames are sent.
    ThreadPool pool(1);
    mossfeather::testing::Gate gate(3 * kPatience);  // outlasts the wait for the frames
    ASSERT_TRUE(pool.Post([&] { gate.Wait(); }));
    ASSERT_TRUE(gate.WaitForWaiter());
    kbemu::PseudoTerminal pty;
    KeyboardProtocol protocol(
        std::make_unique<KeyboardConnectionSerialWindows>(OpenSerialPort(pty.SlavePath()), pool), 0,
        pool);

    Bytes expected;
    // The expected stream is the three frames from EncodeCommand, back to back in sending order.
    for (uint8_t layer : {1, 2, 3}) {
        CommandSwitchLayer command(layer);
        Bytes frame;
        EncodeCommand(command, frame);
        expected.insert(expected.end(), frame.begin(), frame.end());
    }
    std::promise<std::pair<bool, std::thread::id>> sent;
    protocol.Send(std::make_unique<CommandSwitchLayer>(1), nullptr);
    protocol.Send(std::make_unique<CommandSwitchLayer>(2), nullptr);
    protocol.Send(std::make_unique<CommandSwitchLayer>(3), [&](bool ok) {
        sent.set_value({ok, std::this_thread::get_id()});
    });
    // Read while the only worker is still parked, so these frames cannot have gone out through it.
    EXPECT_EQ(ReadMaster(pty.MasterFd(), expected.size()), expected);

    // Freeing the worker lets the third frame's sent callback run; it must run on a thread other
    // than the test's.
    gate.Open();
    auto result = sent.get_future();
    ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
    const auto [ok, thread] = result.get();
    EXPECT_TRUE(ok);
    EXPECT_NE(thread, std::this_thread::get_id());
}
