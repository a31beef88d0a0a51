/*
 * Exercises the Unix-socket transport of the app service from both ends: a TestAppServiceListener
 * or a hand-made listening socket on one side, and an AppServiceConnection or a raw client socket
 * on the other. Raw sockets write frames as a four-byte little-endian length followed by an
 * EncodeFrame body, so tests can send bytes the real classes would never produce. Outcomes are
 * read from the status OpenAsync returns, the ServiceClosed callback, the peer hanging up, and
 * trace lines gathered by a CapturingDebugSink. Each test that checks traces creates its sink
 * before starting the listener.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>

#include "appservice/AppServiceSocket.h"
#include "platform/testing/CapturingDebugSink.h"
#include "tests/support/AppServicePeers.h"
#include "tests/support/TemporaryFolder.h"

namespace mossfeather::platform {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using mossfeather::testing::TemporaryFolder;
using mossfeather::testing::TestAppServiceListener;

// Prepends the body size as four little-endian bytes, low byte first; a 300-byte body gets 0x2C,
// 0x01, 0, 0.
Bytes Prefixed(const Bytes& body) {
    Bytes out;
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(body.size() >> (8 * i)));
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The encoder's result is dereferenced without a check, so this helper is only for frames known to
// encode.
Bytes Encoded(const Frame& f) {
    return Prefixed(*EncodeFrame(f));
}

Frame Hello(const std::string& service, const std::string& family) {
    Frame f;
    f.kind = FrameKind::Hello;
    f.serviceName = service;
    f.familyName = family;
    return f;
}

// Returns -1 when connect fails, otherwise a descriptor that the caller must close.
int ConnectRaw(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // A 10-second receive timeout turns a peer that never answers into a failed recv, so
    // ReadsToEnd returns false instead of blocking the test forever.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

void Write(int fd, const Bytes& bytes) {
    // A fatal assertion inside a void helper only leaves the helper; the calling test carries on
    // with the failure recorded.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

// Reads until the peer hangs up; true when it did.
bool ReadsToEnd(int fd) {
    char buffer[256];
    for (;;) {
        // Data still arriving is read and dropped; only end of stream counts as a hang-up, and any
        // error, including the receive timeout set by ConnectRaw, yields false.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            return false;
        }
    }
}

// Each call builds a fresh connection, so each status comes from its own handshake.
AppServiceConnectionStatus Open(const std::filesystem::path& path, const std::string& service,
                                const std::string& family) {
    AppServiceConnection c;
    c.SocketPath(path);
    c.AppServiceName(service);
    c.PackageFamilyName(family);
    return c.OpenAsync();
}

TEST(AppServiceSocket, OpeningReportsWhyItFailed) {
    TestAppServiceListener listener("svc", "fam");
    EXPECT_EQ(Open(listener.SocketPath(), "svc", "fam"), AppServiceConnectionStatus::Success);
    // A wrong service name and a wrong family name are told apart, while a missing socket file and
    // a 200-character path, longer than sun_path can hold, both read as the app being unavailable.
    EXPECT_EQ(Open(listener.SocketPath(), "other", "fam"),
              AppServiceConnectionStatus::AppServiceUnavailable);
    EXPECT_EQ(Open(listener.SocketPath(), "svc", "other"),
              AppServiceConnectionStatus::AppNotInstalled);
    EXPECT_EQ(Open(listener.SocketPath().parent_path() / "none.sock", "svc", "fam"),
              AppServiceConnectionStatus::AppUnavailable);
    EXPECT_EQ(Open(std::string(200, 'x'), "svc", "fam"),
              AppServiceConnectionStatus::AppUnavailable);
    // Only the good one was handed to the host.
    EXPECT_TRUE(listener.NextAccepted());
}

TEST(AppServiceSocket, APeerOfAnotherUserIsRefused) {
    // Only equal ids pass: (0, 1000) is refused just as (1001, 1000) is, so id 0 gets no
    // exception.
    EXPECT_TRUE(IsPeerAllowed(1000, 1000));
    EXPECT_FALSE(IsPeerAllowed(0, 1000));
    EXPECT_FALSE(IsPeerAllowed(1001, 1000));

    // A listener that serves another user sees this process as a stranger.
    testing::CapturingDebugSink traces;
    // The third argument gives the listener a user id one above this process's, so the handshake
    // fails the credential check; OpenAsync then reports Unknown rather than a specific reason,
    // and the trace names this process's own id.
    TestAppServiceListener listener("svc", "fam", ::geteuid() + 1);
    EXPECT_EQ(Open(listener.SocketPath(), "svc", "fam"), AppServiceConnectionStatus::Unknown);
    EXPECT_NE(
        traces.Text().find("AppService: refused a peer of user id " + std::to_string(::geteuid())),
        std::string::npos);
}

// With root at hand, a real peer of another user: the folders are opened up for the test
// so that only the credential check stands in its way.
TEST(AppServiceSocket, ARealPeerOfAnotherUserIsRefused) {
    // Switching the child to uid 65534 needs root; without it the test is skipped rather than
    // failed.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a peer as another user";
    }
    testing::CapturingDebugSink traces;
    TestAppServiceListener listener("svc", "fam");
    const auto run = listener.SocketPath().parent_path();
    // Without these modes connect would fail, the child would exit 3, and the credential check
    // would never run.
    ASSERT_EQ(::chmod(run.parent_path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(run.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(listener.SocketPath().c_str(), 0666), 0);
    // Encoded before fork, so the child only sends bytes that already exist and allocates nothing.
    const Bytes hello = Encoded(Hello("svc", "fam"));
    const pid_t child = ::fork();
    if (child == 0) {
        // Only plain system calls here: the parent has threads.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(2);
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The copy includes the terminating NUL, hence size + 1.
        std::memcpy(addr.sun_path, listener.SocketPath().c_str(),
                    listener.SocketPath().native().size() + 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::_exit(3);
        }
        // The send result is not needed, because the verdict comes from the recv below.
        [[maybe_unused]] auto w = ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        char byte;
        // Refused: the listener hangs up without a word (unread bytes may make it a reset).
        ::_exit(::recv(fd, &byte, 1, 0) <= 0 ? 0 : 4);
    }
    // The child's exit code carries its verdict: 0 for a hang-up or reset, 2 for a failed id
    // switch, 3 for a failed connect, and 4 for any byte received.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The trace names the child's id, 65534, which ties the refusal to the credential check.
    EXPECT_NE(traces.Text().find("AppService: refused a peer of user id 65534"), std::string::npos);
}

// EnsurePrivateDirectory creates a missing folder with mode 0700 and tightens an existing looser
// one. It fails, with a message in error, for a symlink even when it points to a valid folder, for
// a plain file, and for a folder owned by another user.
TEST(AppServiceSocket, TheRuntimeFolderIsPrivateToItsUser) {
    TemporaryFolder folder;
    std::string error;
    const auto made = folder.Path() / "made";
    ASSERT_TRUE(EnsurePrivateDirectory(made, error)) << error;
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const auto loose = folder.Path() / "loose";
    ::mkdir(loose.c_str(), 0777);
    ::chmod(loose.c_str(), 0755);
    ASSERT_TRUE(EnsurePrivateDirectory(loose, error)) << error;
    ASSERT_EQ(::stat(loose.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const auto link = folder.Path() / "link";
    ASSERT_EQ(::symlink(made.c_str(), link.c_str()), 0);
    // The link points at made, which already passed, so the refusal comes from the link itself.
    EXPECT_FALSE(EnsurePrivateDirectory(link, error));
    EXPECT_NE(error.find("is not a folder"), std::string::npos);

    const auto file = folder.Write("file", "x");
    EXPECT_FALSE(EnsurePrivateDirectory(file, error));

    // Only root can chown the folder to uid 65534, so this case runs only as root.
    if (::geteuid() == 0) {
        const auto foreign = folder.Path() / "foreign";
        ::mkdir(foreign.c_str(), 0700);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(EnsurePrivateDirectory(foreign, error));
        EXPECT_NE(error.find("belongs to another user"), std::string::npos);
    }
}

TEST(AppServiceSocket, ASecondListenerDoesNotTakeOverALiveSocket) {
    TestAppServiceListener first("svc", "fam");
    AppServiceListener::Options options;
    options.socketPath = first.SocketPath();
    AppServiceListener second(options, nullptr);
    std::string error;
    // Start refuses to replace a socket that another listener still answers on, and the open below
    // shows first keeps serving.
    EXPECT_FALSE(second.Start(error));
    EXPECT_NE(error.find("another listener"), std::string::npos);
    EXPECT_EQ(Open(first.SocketPath(), "svc", "fam"), AppServiceConnectionStatus::Success);
}

// Each row pairs a protocol violation, sent after a successful handshake, with a trace text that
// must appear as a substring.
struct BadFrame {
    const char* name;
    Bytes bytes;  // as written on the stream, length prefix included
    const char* trace;
};

// Starts from an encoded Request with id 1 and an empty set. Byte 0 is the kind, bytes 1 to 8 are
// the id, and bytes 9 to 12 are the entry count, so writing byte 9 sets the count and the appended
// bytes supply the entries.
std::vector<BadFrame> BadFrames() {
    Frame request;
    request.kind = FrameKind::Request;
    request.id = 1;
    request.message = ValueSet();
    Bytes unknownTag = *EncodeFrame(request);
    unknownTag[9] = 1;                                      // one entry...
    unknownTag.insert(unknownTag.end(), {0, 0, 0, 0, 42});  // ...with key "" and tag 42
    Bytes boolean2 = *EncodeFrame(request);
    boolean2[9] = 1;
    // Tag 6 takes one byte, and 2 is neither 0 nor 1.
    boolean2.insert(boolean2.end(), {0, 0, 0, 0, 6, 2});
    Bytes duplicate = *EncodeFrame(request);
    duplicate[9] = 2;
    // Two entries, each an empty key (four zero length bytes) with the payload-free tag 0, so the
    // second key repeats the first.
    duplicate.insert(duplicate.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // One byte too many after the set, and below it one byte too few, both under a correct length
    // prefix.
    Bytes trailing = *EncodeFrame(request);
    trailing.push_back(0);
    Bytes truncated = *EncodeFrame(request);
    truncated.pop_back();
    // The size-only rows declare bodies of 0 and 0x7FFFFFFF bytes, both out of bounds; the last
    // row is a well-formed hello sent after the handshake is done.
    return {
        {"unknown tag", Prefixed(unknownTag), "rejected a frame: unknown value tag"},
        {"boolean 2", Prefixed(boolean2), "rejected a frame: boolean byte other than 0 or 1"},
        {"duplicate key", Prefixed(duplicate), "rejected a frame: duplicate key"},
        {"trailing bytes", Prefixed(trailing), "rejected a frame: trailing bytes"},
        {"truncated body", Prefixed(truncated), "rejected a frame: truncated"},
        {"empty frame", {0, 0, 0, 0}, "rejected a frame: frame size out of bounds"},
        {"frame beyond the limit",
         {0xFF, 0xFF, 0xFF, 0x7F},
         "rejected a frame: frame size out of bounds"},
        {"hello on an open connection", Encoded(Hello("svc", "fam")),
         "rejected a frame: handshake frame on an open connection"},
    };
}

// The listener's end meets a client that breaks the protocol after its hello.
TEST(AppServiceSocket, TheListenersEndClosesOnARejectedFrame) {
    // Each row gets its own sink and listener, so a trace or a close from one row cannot satisfy
    // the next.
    for (const auto& row : BadFrames()) {
        testing::CapturingDebugSink traces;
        TestAppServiceListener listener("svc", "fam");
        const int fd = ConnectRaw(listener.SocketPath());
        ASSERT_GE(fd, 0);
        Write(fd, Encoded(Hello("svc", "fam")));
        // NextAccepted yields the listener's side of this raw client once its hello is taken.
        auto accepted = listener.NextAccepted();
        ASSERT_TRUE(accepted) << row.name;
        std::promise<void> closed;
        // The handler is set before the bad bytes go out, so the close cannot happen before anyone
        // listens for it.
        accepted->ServiceClosed([&](AppServiceClosedStatus) { closed.set_value(); });
        Write(fd, row.bytes);
        // The ten-second bound makes a listener that ignores the bad frame fail here instead of
        // hanging.
        EXPECT_EQ(closed.get_future().wait_for(10s), std::future_status::ready) << row.name;
        // The hang-up shows that the listener really closed its socket, not only that it ran the
        // handler.
        EXPECT_TRUE(ReadsToEnd(fd)) << row.name;
        EXPECT_NE(traces.Text().find(row.trace), std::string::npos) << row.name << traces.Text();
        ::close(fd);
        // The listener goes on serving.
        EXPECT_EQ(Open(listener.SocketPath(), "svc", "fam"), AppServiceConnectionStatus::Success);
    }
}

// The client's end meets a listener that breaks the protocol after its answer.
TEST(AppServiceSocket, TheClientsEndClosesOnARejectedFrame) {
    // The roles swap here: a bare listening socket plays the host and AppServiceConnection plays
    // the client, so the same bad rows test the client's side.
    for (const auto& row : BadFrames()) {
        testing::CapturingDebugSink traces;
        TemporaryFolder folder;
        const auto path = folder.Path() / "fake.sock";
        const int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(lfd, 1), 0);
        AppServiceConnection client;
        client.SocketPath(path);
        // OpenAsync blocks until the hello reply arrives, and this thread writes that reply, so
        // the open runs on another thread.
        auto opened = std::async(std::launch::async, [&] { return client.OpenAsync(); });
        const int fd = ::accept(lfd, nullptr, nullptr);
        ASSERT_GE(fd, 0);
        std::uint8_t prefix[4];
        ASSERT_EQ(::recv(fd, prefix, 4, MSG_WAITALL), 4);
        // Only the low byte of the prefix is taken as the length, which holds while the client's
        // hello is under 256 bytes.
        Bytes hello(prefix[0]);
        ASSERT_EQ(::recv(fd, hello.data(), hello.size(), MSG_WAITALL),
                  static_cast<ssize_t>(hello.size()));
        Frame reply;
        // A HelloReply with its default status is enough for OpenAsync to report Success.
        reply.kind = FrameKind::HelloReply;
        Write(fd, Encoded(reply));
        ASSERT_EQ(opened.get(), AppServiceConnectionStatus::Success) << row.name;
        std::promise<void> closed;
        client.ServiceClosed([&](AppServiceClosedStatus) { closed.set_value(); });
        Write(fd, row.bytes);
        EXPECT_EQ(closed.get_future().wait_for(10s), std::future_status::ready) << row.name;
        EXPECT_TRUE(ReadsToEnd(fd)) << row.name;
        EXPECT_NE(traces.Text().find(row.trace), std::string::npos) << row.name << traces.Text();
        // The client ends up closed, not just reporting the close.
        EXPECT_FALSE(client.IsOpen());
        ::close(fd);
        ::close(lfd);
    }
}

// The first frame must be a Hello; a Request in its place makes the listener hang up and trace a
// rejected hello.
TEST(AppServiceSocket, AHelloThatIsNotAHelloIsRefused) {
    testing::CapturingDebugSink traces;
    TestAppServiceListener listener("svc", "fam");
    const int fd = ConnectRaw(listener.SocketPath());
    Frame request;
    request.kind = FrameKind::Request;
    request.message = ValueSet();
    Write(fd, Encoded(request));
    EXPECT_TRUE(ReadsToEnd(fd));
    ::close(fd);
    EXPECT_NE(traces.Text().find("AppService: rejected a hello"), std::string::npos);
}

}  // namespace
}  // namespace mossfeather::platform
