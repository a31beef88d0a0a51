// One conformance suite for both AppService transports: the in-memory pair and the
// Unix-domain socket (a listener and a client in this process).

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "appservice/AppServiceConnection.h"
#include "appservice/testing/InMemoryAppService.h"
#include "tests/support/AppServicePeers.h"
#include "tests/support/Gate.h"
#include "tests/support/WaitUntil.h"

namespace mossfeather::platform {
namespace {

using namespace std::chrono_literals;

// This one value bounds every future wait, the condition-variable rendezvous and WaitUntil, so a
// stall fails the test rather than hanging the run.
constexpr auto kBound = 10s;  // only ever reached when the behaviour is broken

enum class Transport { InMemory, Socket };

using mossfeather::testing::Gate;

// Builds a one-entry message under "text"; Text reads it back.
ValueSet Message(std::u16string text) {
    ValueSet m;
    m.Insert(u"text", PropertyValue::CreateString(std::move(text)));
    return m;
}

std::u16string Text(const ValueSet& m) {
    const Value* v = m.Lookup(u"text");
    // Gives an empty string when the key is missing or holds a non-string, so a wrong reply fails
    // the comparison instead of dereferencing null.
    return v && v->TryString() ? *v->TryString() : u"";
}

// On timeout it records a failure and returns a default response with no message, so a caller's
// ASSERT on Message ends the test rather than blocking in get().
AppServiceResponse Get(std::future<AppServiceResponse>& f) {
    if (f.wait_for(kBound) != std::future_status::ready) {
        ADD_FAILURE() << "no response";
        return {};
    }
    return f.get();
}

class AppServiceConcurrency : public ::testing::TestWithParam<Transport> {
protected:
    // The in-memory pair comes already connected. For sockets, the listener must exist before the
    // client opens, and NextAccepted is read only after OpenAsync succeeds.
    void SetUp() override {
        if (GetParam() == Transport::InMemory) {
            std::tie(client, server) = testing::CreateConnectedPair();
            return;
        }
        listener = std::make_unique<mossfeather::testing::TestAppServiceListener>();
        client = std::make_shared<AppServiceConnection>();
        client->SocketPath(listener->SocketPath());
        client->AppServiceName(listener->ServiceName());
        client->PackageFamilyName(listener->FamilyName());
        ASSERT_EQ(client->OpenAsync(), AppServiceConnectionStatus::Success);
        server = listener->NextAccepted();
        ASSERT_TRUE(server);
    }

    // Answers every request with its text and this suffix.
    void Echo(std::u16string suffix) {
        // The suffix is copied into the handler because the handler runs long after Echo returns.
        server->RequestReceived([suffix](AppServiceRequestReceivedEventArgs& args) {
            args.Request().SendResponseAsync(Message(Text(args.Request().Message()) + suffix));
        });
    }

    // Stays null for the in-memory transport; the two ends are the same type in both modes.
    std::unique_ptr<mossfeather::testing::TestAppServiceListener> listener;
    std::shared_ptr<AppServiceConnection> client;
    std::shared_ptr<AppServiceConnection> server;
};

TEST_P(AppServiceConcurrency, RequestsAndResponsesKeepEveryValueAndTypeBothWays) {
    // All-ones integers, a string holding a NUL, false, a null value and a nested set check that
    // width, sign, length and nesting survive the trip.
    ValueSet nested;
    nested.Insert(u"0", PropertyValue::CreateUInt64(~0ull));
    ValueSet sent;
    sent.Insert(u"s", PropertyValue::CreateString(std::u16string(u"a\0b", 3)));
    sent.Insert(u"i", PropertyValue::CreateInt32(-1));
    sent.Insert(u"u", PropertyValue::CreateUInt32(4000000000u));
    sent.Insert(u"b", PropertyValue::CreateUInt8(255));
    sent.Insert(u"f", PropertyValue::CreateBoolean(false));
    sent.Insert(u"n", Value());
    sent.Insert(u"set", nested);
    server->RequestReceived([](AppServiceRequestReceivedEventArgs& args) {
        // The reply copies the request and adds one key, so the equality below shows that every
        // entry came back unchanged.
        ValueSet reply = args.Request().Message();
        reply.Insert(u"seen", PropertyValue::CreateBoolean(true));
        EXPECT_EQ(args.Request().SendResponseAsync(reply), AppServiceResponseStatus::Success);
    });
    auto f = client->SendMessageAsync(sent);
    const auto response = Get(f);
    ASSERT_EQ(response.Status, AppServiceResponseStatus::Success);
    ASSERT_TRUE(response.Message);
    ValueSet expected = sent;
    expected.Insert(u"seen", PropertyValue::CreateBoolean(true));
    EXPECT_EQ(*response.Message, expected);

    // The listener's end sends too (the bridge's notifications travel this way round).
    client->RequestReceived([](AppServiceRequestReceivedEventArgs& args) {
        // An empty reply must arrive as a present, empty message, not as a missing one.
        args.Request().SendResponseAsync(ValueSet());
    });
    auto back = server->SendMessageAsync(Message(u"note"));
    const auto r = Get(back);
    EXPECT_EQ(r.Status, AppServiceResponseStatus::Success);
    ASSERT_TRUE(r.Message);
    EXPECT_TRUE(r.Message->Empty());
}

// Sixteen requests must all be answered while the first is held at the gate, which shows that
// deliveries do not queue behind each other; more than one handler thread confirms it.
TEST_P(AppServiceConcurrency, ABlockedRequestStallsNoOtherAndEachGetsItsOwnResponse) {
    Gate gate;
    std::mutex mutex;
    std::set<std::thread::id> threads;
    server->RequestReceived([&](AppServiceRequestReceivedEventArgs& args) {
        {
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
        }
        const auto text = Text(args.Request().Message());
        if (text == u"block") {
            gate.Wait();
        }
        args.Request().SendResponseAsync(Message(text + u"!"));
    });
    auto blocked = client->SendMessageAsync(Message(u"block"));
    std::vector<std::future<AppServiceResponse>> others;
    for (int i = 0; i < 16; ++i) {
        // Each carries its own letter, a to p, so a response matched to the wrong request shows up
        // as the wrong letter.
        others.push_back(client->SendMessageAsync(Message(std::u16string(1, char16_t(u'a' + i)))));
    }
    for (int i = 0; i < 16; ++i) {
        const auto r = Get(others[i]);
        ASSERT_TRUE(r.Message);
        EXPECT_EQ(Text(*r.Message), std::u16string(1, char16_t(u'a' + i)) + u"!");
    }
    // The blocked request is still pending after all the others were answered, so they did not
    // wait for it.
    EXPECT_EQ(blocked.wait_for(0s), std::future_status::timeout);
    gate.Open();
    const auto r = Get(blocked);
    ASSERT_TRUE(r.Message);
    EXPECT_EQ(Text(*r.Message), u"block!");
    std::lock_guard lock(mutex);
    EXPECT_GT(threads.size(), 1u);
}

// Whether thread tid of this process is asleep (state S in its stat line).
bool ThreadSleeps(pid_t tid) {
    // A stat line reads "tid (name) state ..."; because the name may contain spaces or
    // parentheses, the state is taken two characters after the last ')'. In "12 (w) S 1" that
    // character is 'S'.
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto end = line.rfind(')');
    // An unreadable or short line counts as not sleeping.
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

// Two requests whose handlers wait for each other arrive while one delivery thread waits
// idle for work: one takes the idle thread, the other a new one, and both finish.
TEST_P(AppServiceConcurrency, TwoRequestsWaitingOnEachOtherBesideOneIdleThreadBothFinish) {
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    // Written on a delivery thread and read by the test thread, hence atomic.
    std::atomic<pid_t> warmThread{0};
    server->RequestReceived([&](AppServiceRequestReceivedEventArgs& args) {
        const auto text = Text(args.Request().Message());
        if (text == u"warm") {
            // The kernel thread id is needed here because /proc/self/task is indexed by it.
            warmThread = static_cast<pid_t>(::syscall(SYS_gettid));
            args.Request().SendResponseAsync(Message(text));
            return;
        }
        std::unique_lock lock(mutex);
        ++arrived;
        changed.notify_all();
        // Each of a and b waits until both have arrived; if both landed on one thread, the first
        // would wait out the bound and answer "alone".
        const bool met = changed.wait_for(lock, kBound, [&] { return arrived == 2; });
        args.Request().SendResponseAsync(Message(text + (met ? u" met" : u" alone")));
    });
    auto warm = client->SendMessageAsync(Message(u"warm"));
    ASSERT_TRUE(Get(warm).Message);
    // Its thread has gone back to waiting for the next delivery.
    ASSERT_TRUE(mossfeather::testing::WaitUntil([&] { return ThreadSleeps(warmThread); }, kBound));
    auto a = client->SendMessageAsync(Message(u"a"));
    auto b = client->SendMessageAsync(Message(u"b"));
    // Both must answer "met", which is only possible if they ran at the same time.
    for (auto [future, expected] : {std::pair{&a, u"a met"}, std::pair{&b, u"b met"}}) {
        const auto r = Get(*future);
        ASSERT_TRUE(r.Message);
        EXPECT_EQ(Text(*r.Message), expected);
    }
}

// Requests the receiving end marks as answered at once run one after another on the
// reading thread, beside a blocked one on a worker.
TEST_P(AppServiceConcurrency, RequestsAnsweredAtOnceRunOnTheReaderBesideABlockedOne) {
    Gate gate;
    std::mutex mutex;
    std::map<std::u16string, std::thread::id> threads;
    // The predicate is applied to each message: every text except "block" is answered on the
    // reading thread, and "block" goes to a worker.
    server->DeliverOnReader([](const ValueSet& m) { return Text(m) != u"block"; });
    server->RequestReceived([&](AppServiceRequestReceivedEventArgs& args) {
        const auto text = Text(args.Request().Message());
        {
            std::lock_guard lock(mutex);
            threads[text] = std::this_thread::get_id();
        }
        if (text == u"block") {
            gate.Wait();
        }
        args.Request().SendResponseAsync(Message(text + u"!"));
    });
    auto blocked = client->SendMessageAsync(Message(u"block"));
    // Each request is awaited before the next is sent, so the reader finishes one before it takes
    // the next.
    for (const auto* text : {u"a", u"b", u"c"}) {
        auto answer = client->SendMessageAsync(Message(text));
        const auto r = Get(answer);
        ASSERT_TRUE(r.Message);
        EXPECT_EQ(Text(*r.Message), std::u16string(text) + u"!");
    }
    EXPECT_EQ(blocked.wait_for(0s), std::future_status::timeout);
    gate.Open();
    EXPECT_EQ(Text(*Get(blocked).Message), u"block!");
    std::lock_guard lock(mutex);
    // a, b and c share the reader's thread id, which is not the blocked worker's.
    EXPECT_EQ(threads[u"a"], threads[u"b"]);
    EXPECT_EQ(threads[u"a"], threads[u"c"]);
    EXPECT_NE(threads[u"a"], threads[u"block"]);
}

TEST_P(AppServiceConcurrency, ADeferralHoldsTheRequestUntilTheLateResponse) {
    // Carries the request and its deferral out of the handler to the test thread.
    std::promise<std::pair<AppServiceRequest, AppServiceDeferral>> held;
    server->RequestReceived([&](AppServiceRequestReceivedEventArgs& args) {
        held.set_value({args.Request(), args.GetDeferral()});
    });
    auto f = client->SendMessageAsync(Message(u"slow"));
    auto [request, deferral] = held.get_future().get();
    // The handler has returned; the deferral keeps the connection from failing it.
    EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
    // The response is sent before Complete, from another thread; a deferral completed without a
    // response fails the request, as a later test shows.
    std::thread([request, deferral]() mutable {
        request.SendResponseAsync(Message(u"late"));
        deferral.Complete();
    }).join();
    const auto r = Get(f);
    EXPECT_EQ(r.Status, AppServiceResponseStatus::Success);
    ASSERT_TRUE(r.Message);
    EXPECT_EQ(Text(*r.Message), u"late");
}

// Both handlers see the request; only the first response reaches the client, and the later send
// returns Failure.
TEST_P(AppServiceConcurrency, TheFirstResponseWins) {
    std::promise<AppServiceResponseStatus> second;
    server->RequestReceived([](AppServiceRequestReceivedEventArgs& args) {
        args.Request().SendResponseAsync(Message(u"first"));
    });
    server->RequestReceived([&](AppServiceRequestReceivedEventArgs& args) {
        second.set_value(args.Request().SendResponseAsync(Message(u"second")));
    });
    auto f = client->SendMessageAsync(Message(u"q"));
    const auto r = Get(f);
    ASSERT_TRUE(r.Message);
    EXPECT_EQ(Text(*r.Message), u"first");
    EXPECT_EQ(second.get_future().get(), AppServiceResponseStatus::Failure);
}

TEST_P(AppServiceConcurrency, ARequestLeftUnansweredGetsAFailureStatus) {
    std::atomic<int> mode{0};
    std::vector<std::shared_ptr<AppServiceDeferral>> kept;
    server->RequestReceived([&](AppServiceRequestReceivedEventArgs& args) {
        // Modes 1 to 3 each end the handler without a response: silence, a thrown exception, or a
        // deferral completed with no response. Each must settle as Failure with no message instead
        // of hanging.
        switch (mode.load()) {
            case 1:
                return;  // reads and says nothing
            case 2:
                // The exception stays within the delivery and shows up only as the request's
                // Failure status.
                throw std::runtime_error("handler failed");
            case 3:
                args.GetDeferral().Complete();  // a deferral completed without a response
                return;
            default:
                break;
        }
    });
    for (int m : {1, 2, 3}) {
        mode = m;
        auto f = client->SendMessageAsync(Message(u"q"));
        const auto r = Get(f);
        EXPECT_EQ(r.Status, AppServiceResponseStatus::Failure) << m;
        EXPECT_FALSE(r.Message) << m;
    }
}

TEST_P(AppServiceConcurrency, WithoutHandlersEveryRequestFails) {
    // With no handler registered, the request fails rather than waiting.
    auto f = client->SendMessageAsync(Message(u"q"));
    EXPECT_EQ(Get(f).Status, AppServiceResponseStatus::Failure);
}

TEST_P(AppServiceConcurrency, ServiceClosedIsRaisedOnceAndWaitingRequestsFail) {
    std::promise<std::pair<AppServiceRequest, AppServiceDeferral>> held;
    server->RequestReceived([&](AppServiceRequestReceivedEventArgs& args) {
        held.set_value({args.Request(), args.GetDeferral()});
    });
    std::atomic<int> clientClosed{0}, serverClosed{0};
    std::promise<AppServiceClosedStatus> closedStatus;
    client->ServiceClosed([&](AppServiceClosedStatus s) {
        // Only the first call sets the promise, because a second set_value would throw;
        // clientClosed counts any repeat.
        if (clientClosed++ == 0) {
            closedStatus.set_value(s);
        }
    });
    server->ServiceClosed([&](AppServiceClosedStatus) { ++serverClosed; });
    auto waiting = client->SendMessageAsync(Message(u"never answered"));
    auto [request, deferral] = held.get_future().get();

    // Closing the server raises ServiceClosed on the client with Completed, makes the pending
    // request's future throw, makes later sends throw, and leaves the client not open.
    server->Close();
    auto status = closedStatus.get_future();
    ASSERT_EQ(status.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(status.get(), AppServiceClosedStatus::Completed);
    ASSERT_EQ(waiting.wait_for(kBound), std::future_status::ready);
    EXPECT_THROW(waiting.get(), AppServiceError);
    auto after = client->SendMessageAsync(Message(u"after"));
    EXPECT_THROW(after.get(), AppServiceError);
    EXPECT_FALSE(client->IsOpen());
    // A response on the closed end goes nowhere and says so.
    EXPECT_EQ(request.SendResponseAsync(Message(u"too late")), AppServiceResponseStatus::Failure);

    // Closing both ends again after the peer already closed must not raise ServiceClosed a second
    // time.
    client->Close();
    server->Close();
    EXPECT_EQ(clientClosed.load(), 1);
    EXPECT_EQ(serverClosed.load(), 0);  // closing one's own end raises nothing
}

TEST_P(AppServiceConcurrency, RemovingAHandlerWaitsForItsDeliveryInProgress) {
    Gate gate;
    std::promise<void> entered;
    std::atomic<int> calls{0};
    // RequestReceived returns a token; passing that token back removes the handler.
    const auto token = server->RequestReceived([&](AppServiceRequestReceivedEventArgs& args) {
        if (calls++ == 0) {
            entered.set_value();
            gate.Wait();
        }
        args.Request().SendResponseAsync(ValueSet());
    });
    auto first = client->SendMessageAsync(Message(u"q"));
    entered.get_future().wait();
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        // This call blocks while the first delivery is still inside the handler.
        server->RequestReceived(token);
        removed = true;
    });
    // The pause gives removal time to finish too early if it is going to, so the check that
    // follows means something.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(removed.load());
    gate.Open();
    remover.join();
    EXPECT_TRUE(removed.load());
    EXPECT_EQ(Get(first).Status, AppServiceResponseStatus::Success);
    auto second = client->SendMessageAsync(Message(u"q"));
    // With the handler gone, the new request fails and the handler's call count stays at one.
    EXPECT_EQ(Get(second).Status, AppServiceResponseStatus::Failure);
    EXPECT_EQ(calls.load(), 1);
}

// The end's destructor waits for a delivery still running: the peer sees the end close
// first (its ServiceClosed opens the gate the handler waits at), and the handler has
// returned before the destructor does.
TEST_P(AppServiceConcurrency, DestroyingAnEndWaitsForItsDeliveryInProgress) {
    Gate gate;
    std::mutex mutex;
    std::vector<std::string> order;
    auto note = [&](std::string what) {
        std::lock_guard lock(mutex);
        order.push_back(std::move(what));
    };
    server->RequestReceived([&](AppServiceRequestReceivedEventArgs&) {
        gate.Wait();
        note("handler returned");
    });
    client->ServiceClosed([&](AppServiceClosedStatus) { gate.Open(); });
    auto pending = client->SendMessageAsync(Message(u"slow"));
    // Waits until the handler is parked at the gate, so the end is destroyed in the middle of a
    // delivery.
    ASSERT_TRUE(gate.WaitForWaiter());
    // The order check below shows that reset returned only after the handler noted its return.
    server.reset();
    note("destroyed");
    EXPECT_EQ(order, (std::vector<std::string>{"handler returned", "destroyed"}));
    ASSERT_EQ(pending.wait_for(kBound), std::future_status::ready);
    // The request the handler never answered ends with an exception once the end is gone.
    EXPECT_THROW(pending.get(), AppServiceError);
}

// A handler may let go of the last reference to its own end: the end closes without
// waiting for the delivery it runs in, and the other requests are still answered.
TEST_P(AppServiceConcurrency, AHandlerMayDestroyItsOwnEnd) {
    std::promise<void> destroyed;
    server->RequestReceived([&](AppServiceRequestReceivedEventArgs& args) {
        if (Text(args.Request().Message()) != u"last") {
            args.Request().SendResponseAsync(Message(u"ok"));
            return;
        }
        // Moving out of the fixture leaves server null, so self holds the last reference;
        // destroying it here must not wait for this very delivery, or it would wait on itself.
        auto self = std::move(server);
        self.reset();
        destroyed.set_value();
    });
    auto first = client->SendMessageAsync(Message(u"q"));
    EXPECT_EQ(Get(first).Status, AppServiceResponseStatus::Success);
    auto last = client->SendMessageAsync(Message(u"last"));
    auto done = destroyed.get_future();
    ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
    ASSERT_EQ(last.wait_for(kBound), std::future_status::ready);
    // The last request is never answered and settles with an exception once its end is gone.
    EXPECT_THROW(last.get(), AppServiceError);
}

TEST_P(AppServiceConcurrency, AMessageBeyondTheLimitsIsRefusedAtTheSender) {
    Echo(u"");
    ValueSet big;
    // The string is one code unit longer than 1 << 20, which is 1,048,577 units.
    big.Insert(u"s", PropertyValue::CreateString(std::u16string((1u << 20) + 1, u'x')));
    auto f = client->SendMessageAsync(big);
    // The request is refused with MessageSizeTooLarge and not sent; the next request shows the
    // connection still works.
    EXPECT_EQ(Get(f).Status, AppServiceResponseStatus::MessageSizeTooLarge);
    // The connection goes on.
    auto g = client->SendMessageAsync(Message(u"small"));
    EXPECT_EQ(Get(g).Status, AppServiceResponseStatus::Success);
}

// Each test runs once for each transport, and the suffix InMemory or Socket in the test's name
// shows which.
INSTANTIATE_TEST_SUITE_P(Transports, AppServiceConcurrency,
                         ::testing::Values(Transport::InMemory, Transport::Socket),
                         [](const auto& info) {
                             return info.param == Transport::InMemory ? "InMemory" : "Socket";
                         });

}  // namespace
}  // namespace mossfeather::platform
