#pragma once

// One AppService connection between the UI host and the bridge. Either end sends
// requests (a ValueSet each) and answers the requests it receives. Several requests may
// be in flight at once: each received request is delivered on one of the connection's
// workers that no other delivery is using (idle workers are reused), so a handler that
// blocks (a file dialog, a firmware flash) stalls no other request. Requests that the end
// marks as answered at once are delivered on the reading thread instead, without a
// hand-off.
//
// A request that its handlers leave unanswered (no response sent once every handler has
// returned and every deferral is complete) is answered with Failure by the connection, so
// the sender never waits forever.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "appservice/AppServiceCodec.h"
#include "appservice/ValueSet.h"

namespace mossfeather::platform {

enum class AppServiceConnectionStatus : std::uint8_t {
    Success = 0,
    AppNotInstalled = 1,        // the listener serves another package family
    AppUnavailable = 2,         // nobody listens
    AppServiceUnavailable = 3,  // the listener serves another AppService
    Unknown = 4,                // the listener hung up or answered nonsense
    NotAuthorized = 5,
};

enum class AppServiceResponseStatus : std::uint8_t {
    Success = 0,
    Failure = 1,  // also: the peer's handlers left the request unanswered
    ResourceLimitsExceeded = 2,
    Unknown = 3,
    RemoteSystemUnavailable = 4,
    MessageSizeTooLarge = 5,
};

enum class AppServiceClosedStatus : std::uint8_t {
    Completed,
    Canceled,
    ResourceLimitsExceeded,
    Unknown
};

struct AppServiceResponse {
    AppServiceResponseStatus Status = AppServiceResponseStatus::Unknown;
    std::optional<ValueSet> Message;  // present with Success
};

// Sending on a connection that is not open, or a request still waiting when the
// connection closes.
class AppServiceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr char kAppServiceClosedMessage[] = "The AppService connection is closed.";

using AppServiceEventToken = std::int64_t;

// --- transport ------------------------------------------------------------------------

// Receives what a transport reads. Calls come from the transport's own thread, one at a
// time.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual void OnFrame(std::span<const std::uint8_t> body) = 0;
    // The peer hung up or the stream broke (reason for the trace; empty for a clean end).
    virtual void OnTransportClosed(AppServiceClosedStatus status, const std::string& reason) = 0;
};

// Carries frame bodies between the two ends.
class FrameTransport {
public:
    virtual ~FrameTransport() = default;
    // Starts reading; the transport holds the sink until it stops.
    virtual void Start(std::shared_ptr<FrameSink> sink) = 0;
    // Queues a body for writing; false once closed (or when the queue is full).
    virtual bool Send(std::vector<std::uint8_t> body) = 0;
    // Stops. After it returns the sink is not called again, unless Close runs on the
    // transport's own thread (then the call in progress is the last).
    virtual void Close() = 0;
};

namespace detail {
struct ConnectionCore;
struct RequestState;
struct DeferralState;
}  // namespace detail

// --- requests -------------------------------------------------------------------------

// Holds a received request open after the handler returns; Complete (or destroying the
// last copy) lets it go.
class AppServiceDeferral {
public:
    void Complete();

private:
    friend class AppServiceRequestReceivedEventArgs;
    explicit AppServiceDeferral(std::shared_ptr<detail::DeferralState> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::DeferralState> s_;
};

class AppServiceRequest {
public:
    const ValueSet& Message() const;
    // Queues the response without waiting for the write. The first response wins: later
    // ones return Failure. MessageSizeTooLarge when the message breaks the codec's limits
    // (the request stays unanswered then).
    AppServiceResponseStatus SendResponseAsync(const ValueSet& message) const;

private:
    friend class AppServiceRequestReceivedEventArgs;
    explicit AppServiceRequest(std::shared_ptr<detail::RequestState> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::RequestState> s_;
};

class AppServiceRequestReceivedEventArgs {
public:
    explicit AppServiceRequestReceivedEventArgs(std::shared_ptr<detail::RequestState> s)
        : s_(std::move(s)) {}
    AppServiceRequest Request() const { return AppServiceRequest(s_); }
    AppServiceDeferral GetDeferral() const;

private:
    std::shared_ptr<detail::RequestState> s_;
};

// --- the connection -------------------------------------------------------------------

class AppServiceConnection {
public:
    using RequestReceivedHandler = std::function<void(AppServiceRequestReceivedEventArgs& args)>;
    using ServiceClosedHandler = std::function<void(AppServiceClosedStatus status)>;
    // Runs on the connection's reader thread: keep it short. error is set (and the
    // response's status Unknown) when the connection closed before the response came.
    using ResponseHandler =
        std::function<void(AppServiceResponse response, std::exception_ptr error)>;

    // A client end, to be named and opened.
    AppServiceConnection();
    // An end that is already open over transport (accepted by a listener, or in memory);
    // it reads once StartReceiving is called.
    AppServiceConnection(std::unique_ptr<FrameTransport> transport, CodecLimits limits = {});
    // Closes the connection (see Close) and waits for the deliveries in progress, except
    // one on the calling thread; no handler runs once it returns.
    ~AppServiceConnection();
    AppServiceConnection(const AppServiceConnection&) = delete;
    AppServiceConnection& operator=(const AppServiceConnection&) = delete;

    void AppServiceName(std::string name) { serviceName_ = std::move(name); }
    const std::string& AppServiceName() const { return serviceName_; }
    void PackageFamilyName(std::string name) { familyName_ = std::move(name); }
    const std::string& PackageFamilyName() const { return familyName_; }
    // Where the client connects; the default is settings::AppServiceSocketPath().
    void SocketPath(std::filesystem::path path) { socketPath_ = std::move(path); }

    // Client: connects, names the AppService and the package family, and waits for the
    // listener's answer. Blocks the caller.
    AppServiceConnectionStatus OpenAsync();
    // Starts delivering what arrives (the listener calls it after its handler has run).
    void StartReceiving();
    // Requests for which answersAtOnce returns true are delivered on the thread that read
    // them: their handlers must not block (nor wait for anything this connection reads).
    // Set it before the connection opens.
    void DeliverOnReader(std::function<bool(const ValueSet& message)> answersAtOnce);

    AppServiceEventToken RequestReceived(RequestReceivedHandler handler);
    // After it returns the handler is not running and will not run again, unless it is
    // removed from inside itself.
    void RequestReceived(AppServiceEventToken token);
    // Raised once, when the peer closes the connection or the connection fails (a
    // rejected frame, a broken stream); not raised by Close.
    AppServiceEventToken ServiceClosed(ServiceClosedHandler handler);
    void ServiceClosed(AppServiceEventToken token);

    // The future throws AppServiceError when the connection is not open or closes before
    // the response arrives.
    std::future<AppServiceResponse> SendMessageAsync(const ValueSet& message);
    void SendMessageAsync(const ValueSet& message, ResponseHandler onResponse);

    // Closes this end: requests still waiting for a response fail, the reader stops.
    // Deliveries in progress run on; their responses are dropped.
    void Close();
    bool IsOpen() const;

private:
    std::shared_ptr<detail::ConnectionCore> core_;
    std::string serviceName_;
    std::string familyName_;
    std::filesystem::path socketPath_;
};

}  // namespace mossfeather::platform
