/*
 * Tests CurlHttpClient against a LoopbackHttpServer whose routes the fixture sets up: a POST echo,
 * a 404, a 3000-byte binary body, a redirect to a target given in the query, a response that
 * breaks off mid-body and a handler that blocks until released. HttpResponse keeps completed,
 * meaning a whole answer arrived whatever its status, apart from Succeeded(), which is false for
 * the 404. BoundPort uses raw sockets to give a port where nothing listens and a listener that
 * never accepts, for the redirect and connect-timeout tests.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/HttpClient.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TemporaryFolder.h"

using namespace std::chrono_literals;
using mossfeather::platform::CurlHttpClient;
using mossfeather::platform::HttpOptions;
using mossfeather::platform::HttpResponse;
using mossfeather::testing::LoopbackHttpServer;

namespace {

// Reads in binary mode so the zero bytes of the binary body survive the comparison.
std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Binary content with zero bytes, longer than one network read.
std::string BinaryBody() {
    std::string body;
    // i % 251 cycles through 0 to 250, so zero bytes appear at 0, 251, 502 and so on; 3000 bytes
    // is one more than the 2999-byte limit used later.
    for (int i = 0; i < 3000; ++i) {
        body.push_back(static_cast<char>(i % 251));
    }
    return body;
}

// Every byte that is not a letter or digit becomes %XX, so a redirect target like "/final" arrives
// as "%2Ffinal" and stays one query value; the unsigned char keeps isalnum defined for bytes above
// 127.
std::string PercentEncoded(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        // Room for '%', two hex digits and the terminator.
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    return out;
}

// A loopback TCP socket bound to a port of its own, listening only when asked.
class BoundPort {
public:
    // The address is zero-filled, so bind asks for port 0 and the system picks a free port;
    // getsockname then writes the chosen port back into address_. Unless listening, connections to
    // it are refused.
    explicit BoundPort(bool listening = false) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address_;
        auto* raw = reinterpret_cast<sockaddr*>(&address_);
        // Any failing step throws, so a constructed BoundPort has a bound socket and a known port.
        if (fd_ < 0 || ::bind(fd_, raw, sizeof address_) != 0 ||
            ::getsockname(fd_, raw, &length) != 0 || (listening && ::listen(fd_, 0) != 0)) {
            throw std::runtime_error("cannot bind a loopback socket");
        }
    }
    ~BoundPort() { ::close(fd_); }
    BoundPort(const BoundPort&) = delete;
    BoundPort& operator=(const BoundPort&) = delete;

    int Port() const { return ntohs(address_.sin_port); }
    // Connects without waiting for the connection to be accepted.
    int ConnectNonBlocking() const {
        // Non-blocking, so connect returns at once even when the handshake cannot finish; its
        // result is not checked and the caller owns and closes the descriptor.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
        return fd;
    }

private:
    int fd_ = -1;
    sockaddr_in address_{};
};

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& routes = server_.Routes();
        // The reply is the request's Content-Type, a bar, then the body, so one string checks both
        // the header the client set and the bytes it sent.
        routes.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
        });
        routes.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("no such job", "text/plain");
        });
        routes.Get("/binary", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(BinaryBody(), "application/octet-stream");
        });
        routes.Get("/final", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("final", "text/plain");
        });
        routes.Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
            // The target comes from the "to" query parameter, so each case chooses where the
            // redirect points.
            res.set_redirect(req.get_param_value("to"));
        });
        routes.Get("/dropped", [](const httplib::Request&, httplib::Response& res) {
            // Announces 100 bytes, writes 7 and returns false, so the response ends early and the
            // client sees a truncated body.
            res.set_content_provider(100, "text/plain",
                                     [](size_t, size_t, httplib::DataSink& sink) {
                                         sink.write("partial", 7);
                                         return false;
                                     });
        });
        // Holds the server thread on released_ until Release sets release_; TearDown releases it
        // so the server can stop after the client gave up.
        routes.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            released_.wait(lock, [this] { return release_; });
            res.set_content("late", "text/plain");
        });
        server_.Start();
    }
    void TearDown() override { Release(); }

    void Release() {
        {
            std::lock_guard lock(mutex_);
            // Set under the mutex before notifying, so the waiting handler cannot miss the change.
            release_ = true;
        }
        released_.notify_all();
    }

    LoopbackHttpServer server_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
};

TEST_F(HttpClientTest, ReturnsEveryStatusWithItsBodyAndPostsJson) {
    CurlHttpClient client;
    const HttpResponse posted = client.PostJson(server_.Url("/echo"), R"({"a":"ü"})");
    EXPECT_TRUE(posted.Succeeded());
    EXPECT_EQ(posted.status, 200);
    // PostJson sends Content-Type application/json and the UTF-8 body unchanged.
    EXPECT_EQ(posted.body, "application/json|{\"a\":\"ü\"}");

    const HttpResponse missing = client.GetText(server_.Url("/missing"));
    // A 404 still completes: an answer arrived, but Succeeded() also needs a success status.
    EXPECT_TRUE(missing.completed);
    EXPECT_FALSE(missing.Succeeded());
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "no such job");
}

TEST_F(HttpClientTest, StreamsTheExactBodyIntoAFile) {
    mossfeather::testing::TemporaryFolder folder;
    // The file starts 5000 bytes long; matching the 3000-byte body afterwards shows GetToFile
    // leaves no old bytes behind, and the returned body stays empty because the content went to
    // the file.
    const auto file = folder.Write("image", std::string(5000, 'o'));  // longer than the body
    const HttpResponse response = CurlHttpClient().GetToFile(server_.Url("/binary"), file);
    EXPECT_TRUE(response.Succeeded());
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(ReadAll(file), BinaryBody());
}

// Non-http targets point at a port where nothing listens: were they tried, the error would
// be a refused connection, not a refused scheme.
TEST_F(HttpClientTest, FollowsRedirectsOnlyToHttpAndHttps) {
    // Nothing listens here, so a client that followed an ftp, ftps or dict redirect would report a
    // refused connection instead of the expected error.
    const BoundPort closed;
    const std::string elsewhere = "127.0.0.1:" + std::to_string(closed.Port());
    struct Case {
        std::string target;
        bool completed;
    };
    const Case cases[] = {
        {server_.Url("/final"), true},
        {"/final", true},
        {"file:///etc/passwd", false},
        {"ftp://" + elsewhere + "/image.hex", false},
        {"ftps://" + elsewhere + "/image.hex", false},
        {"dict://" + elsewhere + "/x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const HttpResponse response =
            CurlHttpClient().GetText(server_.Url("/redirect?to=") + PercentEncoded(c.target));
        EXPECT_EQ(response.completed, c.completed);
        if (c.completed) {
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(response.body, "final");
        } else {
            // Each non-http scheme is rejected with curl's "Unsupported protocol" message.
            EXPECT_EQ(response.error, "Unsupported protocol");
        }
    }
}

TEST_F(HttpClientTest, ExchangesWithoutACompleteAnswerAreNotCompleted) {
    mossfeather::testing::TemporaryFolder folder;
    // Each designated initialiser sets one HttpOptions field and leaves the rest at their
    // defaults.
    CurlHttpClient bounded({.maxBodyBytes = 2999});
    CurlHttpClient impatient({.transferTimeout = 200ms});

    EXPECT_FALSE(CurlHttpClient().GetText(server_.Url("/dropped")).completed);
    // The 3000-byte body is one byte over the 2999 limit, so the transfer is cut short both into
    // memory and into a file.
    EXPECT_FALSE(bounded.GetText(server_.Url("/binary")).completed);
    EXPECT_FALSE(bounded.GetToFile(server_.Url("/binary"), folder.Path() / "f").completed);
    // The slow handler waits until TearDown, so only the 200 ms transfer timeout ends this
    // request.
    EXPECT_FALSE(impatient.GetText(server_.Url("/slow")).completed);
    // A direct ftp address is refused just as a redirect to one is.
    EXPECT_FALSE(CurlHttpClient().GetText("ftp://127.0.0.1/").completed);
}

// A listener whose accept queue is full drops further connection attempts, so only the
// connect timeout ends the wait.
TEST(HttpClient, ConnectTimeoutEndsAConnectionThatIsNeverAccepted) {
    const BoundPort listener(true);
    std::vector<int> fillers;
    // The pending connections occupy the accept queue, so the client's own connection attempt goes
    // unanswered.
    for (int i = 0; i < 4; ++i) {
        fillers.push_back(listener.ConnectNonBlocking());
    }
    // The 60 s transfer timeout is far longer than the 200 ms connect timeout, so the connect
    // limit is what ends the request.
    CurlHttpClient client({.connectTimeout = 200ms, .transferTimeout = 60s});
    const HttpResponse response =
        client.GetText("http://127.0.0.1:" + std::to_string(listener.Port()) + "/");
    EXPECT_FALSE(response.completed);
    EXPECT_EQ(response.error, "Timeout was reached");
    for (int fd : fillers) {
        ::close(fd);
    }
}

}  // namespace
