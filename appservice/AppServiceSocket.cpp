/*
 * Carries AppService frames over a Unix-domain stream socket, each frame being a 4-byte
 * little-endian length followed by that many body bytes. ConnectAppServiceSocket and
 * AppServiceListener::Accept run the hello exchange synchronously on a blocking socket with a
 * deadline. Only after a Success status do they hand the descriptor to SocketTransport.
 * SocketTransport switches the socket to non-blocking and runs one thread that polls the socket
 * and an eventfd, writes queued frames and passes every complete incoming frame to its FrameSink.
 * Send, Close and that thread share the queue and stopping flag under one mutex, and the eventfd
 * wakes the thread when either changes.
 */
#include "appservice/AppServiceSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "platform/Debug.h"

namespace mossfeather::platform {

namespace {

// Bytes queued for writing on one connection before further sends are refused.
constexpr std::size_t kMaxQueuedBytes = 64u << 20;

// Writes the low 32 bits of size, least significant byte first; e.g. 300 gives 0x2C, 0x01, 0x00,
// 0x00.
void AppendLength(std::vector<std::uint8_t>& out, std::size_t size) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    }
}

// Inverse of AppendLength: 0x2C 0x01 0x00 0x00 reads back as 300.
std::uint32_t ReadLength(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The write's result is discarded; any pending count is enough to make the eventfd readable to
// poll.
void Wake(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

// Zeroes addr and copies the path with its terminating NUL; an empty path or one whose NUL would
// not fit in sun_path gives false, so nothing is ever truncated.
bool FillAddress(const std::filesystem::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string& s = path.native();
    if (s.empty() || s.size() >= sizeof addr.sun_path) {
        return false;
    }
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return true;
}

// Reads one whole frame from a blocking-mode socket, waiting at most until deadline.
bool ReadFrameBefore(int fd, std::chrono::steady_clock::time_point deadline,
                     const CodecLimits& limits, std::vector<std::uint8_t>& body,
                     std::string& error) {
    // Loops until exactly size bytes have arrived, recomputing the time left before each poll so
    // several short reads together cannot exceed the deadline; EINTR retries, while a timeout,
    // hang-up or error sets error and returns false.
    auto readExactly = [&](std::uint8_t* out, std::size_t size) {
        std::size_t got = 0;
        while (got < size) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Remainders under one millisecond truncate to zero here and count as expired.
            if (left.count() <= 0) {
                error = "no answer in time";
                return false;
            }
            pollfd p{fd, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r <= 0) {
                error = r == 0 ? "no answer in time" : std::strerror(errno);
                return false;
            }
            const ssize_t n = ::recv(fd, out + got, size - got, 0);
            if (n == 0) {
                error = "the peer hung up";
                return false;
            }
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    continue;
                }
                error = std::strerror(errno);
                return false;
            }
            got += static_cast<std::size_t>(n);
        }
        return true;
    };
    std::uint8_t prefix[4];
    if (!readExactly(prefix, 4)) {
        return false;
    }
    const std::uint32_t size = ReadLength(prefix);
    // Zero-length frames and ones above the codec limit are refused before body is resized, so a
    // large prefix never allocates more than maxFrameBytes.
    if (size == 0 || size > limits.maxFrameBytes) {
        error = "frame size out of bounds";
        return false;
    }
    body.resize(size);
    return readExactly(body.data(), size);
}

// Sends the whole buffer on a blocking socket, retrying after EINTR; MSG_NOSIGNAL turns a closed
// peer into a false return instead of SIGPIPE.
bool WriteAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Puts the body behind its 4-byte length prefix in one buffer, so the frame can go out in a single
// send.
std::vector<std::uint8_t> Prefixed(const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> out;
    out.reserve(body.size() + 4);
    AppendLength(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

class SocketTransport final : public FrameTransport {
public:
    // Non-blocking mode keeps Run's sends and receives from stalling the I/O thread; the eventfd
    // is what Send and Close use to wake that thread's poll.
    SocketTransport(int fd, CodecLimits limits)
        : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), limits_(limits) {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }

    // Close stops the I/O thread first, and the thread is joined unless the destructor runs on it,
    // where joining would deadlock; the socket and eventfd close only after that.
    ~SocketTransport() override {
        Close();
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id()) {
                thread_.detach();  // the last reference went away on this thread
            } else {
                thread_.join();
            }
        }
        ::close(fd_);
        if (wake_ >= 0) {
            ::close(wake_);
        }
    }

    // Only the first Start before Close launches the thread; the sink is moved into the lambda, so
    // the thread keeps it alive until Run returns.
    void Start(std::shared_ptr<FrameSink> sink) override {
        std::lock_guard lock(mutex_);
        if (stopping_ || thread_.joinable()) {
            return;
        }
        thread_ = std::thread([this, sink = std::move(sink)]() mutable { Run(*sink); });
    }

    bool Send(std::vector<std::uint8_t> body) override {
        std::lock_guard lock(mutex_);
        // The limit counts the 4-byte prefix too, and queued_ covers every byte not yet taken by
        // the socket; a refused frame is dropped and the caller gets false.
        if (stopping_ || queued_ + body.size() + 4 > kMaxQueuedBytes) {
            return false;
        }
        std::vector<std::uint8_t> frame = Prefixed(body);
        if (writing_.empty() && out_.empty()) {
            // Nothing ahead of it: written on the caller's thread, without waking the reader;
            // what the socket does not take at once is left to the reader.
            const ssize_t n = ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            // A complete immediate write leaves queued_ untouched, since those bytes never entered
            // the queue.
            if (n == static_cast<ssize_t>(frame.size())) {
                return true;
            }
            writing_ = std::move(frame);
            // A negative n, such as EAGAIN on a full socket buffer, counts as nothing written, so
            // Run sends the whole frame later.
            written_ = n > 0 ? static_cast<std::size_t>(n) : 0;
            // The full frame size is counted, matching the full size Run subtracts once the frame
            // is finished.
            queued_ += writing_.size();
        } else {
            queued_ += frame.size();
            out_.push_back(std::move(frame));
        }
        // Wakes Run so its next poll asks for POLLOUT now that something is waiting.
        Wake(wake_);
        return true;
    }

    // Only the first call sets stopping_ and wakes Run, which then returns at the top of its loop;
    // later calls return at once without joining.
    void Close() override {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            stopping_ = true;
            Wake(wake_);
        }
        // The peer sees the end at once, whoever still holds this object.
        ::shutdown(fd_, SHUT_RDWR);
        // Inside a sink callback on the I/O thread the join is skipped; Run sees stopping_ once
        // the callback returns.
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
            thread_.join();
        }
    }

private:
    bool Stopping() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    // Each pass moves the next queued frame into writing_, polls the socket and the eventfd, then
    // writes and reads whatever poll reported. POLLOUT is requested only while a frame is being
    // written, since an idle writable socket would otherwise end every poll at once.
    void Run(FrameSink& sink) {
        std::vector<std::uint8_t> in;
        std::vector<std::uint8_t> chunk(64 * 1024);
        for (;;) {
            bool toWrite = false;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) {
                    return;
                }
                if (writing_.empty() && !out_.empty()) {
                    writing_ = std::move(out_.front());
                    out_.pop_front();
                    written_ = 0;
                }
                toWrite = !writing_.empty();
            }
            pollfd fds[2] = {{fd_, static_cast<short>(POLLIN | (toWrite ? POLLOUT : 0)), 0},
                             {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return Broken(sink, std::string("poll failed: ") + std::strerror(errno));
            }
            if (fds[1].revents & POLLIN) {
                // Reading the eventfd resets its counter, so the next poll blocks again until
                // another Wake.
                std::uint64_t count = 0;
                [[maybe_unused]] auto n = ::read(wake_, &count, sizeof count);
            }
            if (fds[0].revents & POLLOUT) {
                // The send happens under the mutex so Send cannot replace writing_ or written_
                // halfway; EAGAIN and EINTR leave both unchanged for the next pass.
                std::unique_lock lock(mutex_);
                const ssize_t n = ::send(fd_, writing_.data() + written_,
                                         writing_.size() - written_, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    lock.unlock();
                    return Broken(sink, std::string("write failed: ") + std::strerror(errno));
                }
                if (n > 0) {
                    written_ += static_cast<std::size_t>(n);
                    // Only a fully written frame is subtracted from queued_ and cleared, which
                    // lets the next pass take the following frame from out_.
                    if (written_ == writing_.size()) {
                        queued_ -= writing_.size();
                        writing_.clear();
                    }
                }
            }
            // POLLHUP and POLLERR also lead to recv, so a hang-up surfaces as a zero read and an
            // error as a failed recv.
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
                if (n == 0) {
                    // A hang-up with buffered bytes means a frame was cut short; one on a frame
                    // boundary is a normal completion, reported only if Close has not run.
                    if (!in.empty()) {
                        return Broken(sink, "the peer hung up in the middle of a frame");
                    }
                    if (!Stopping()) {
                        sink.OnTransportClosed(AppServiceClosedStatus::Completed, "");
                    }
                    return;
                }
                if (n < 0) {
                    // Continuing skips frame parsing, since nothing new was appended.
                    if (errno == EAGAIN || errno == EINTR) {
                        continue;
                    }
                    return Broken(sink, std::string("read failed: ") + std::strerror(errno));
                }
                in.insert(in.end(), chunk.begin(), chunk.begin() + n);
                if (!Frames(sink, in)) {
                    return;
                }
            }
        }
    }

    // Hands every whole frame in `in` to the sink; false when reading must stop.
    bool Frames(FrameSink& sink, std::vector<std::uint8_t>& in) {
        // Example: 20 buffered bytes hold a 10-byte frame and 6 bytes of a frame announcing 8; the
        // first is delivered and pos becomes 14, then only 2 of 8 body bytes are present, so the
        // loop stops and those 6 bytes wait for the next read.
        std::size_t pos = 0;
        while (in.size() - pos >= 4) {
            const std::uint32_t size = ReadLength(in.data() + pos);
            // The announced size is checked as soon as its prefix arrives, so the connection fails
            // without buffering an oversized body.
            if (size == 0 || size > limits_.maxFrameBytes) {
                Broken(sink, "rejected a frame: frame size out of bounds");
                return false;
            }
            if (in.size() - pos - 4 < size) {
                break;
            }
            sink.OnFrame(std::span<const std::uint8_t>(in.data() + pos + 4, size));
            pos += 4 + size;
            // The sink may call Close from OnFrame; checking here stops delivery of the remaining
            // buffered frames.
            if (Stopping()) {
                return false;
            }
        }
        // Consumed bytes are erased once after the loop rather than per frame, so the buffer is
        // shifted only once.
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(pos));
        return true;
    }

    // Reports the failure as Unknown unless Close already ran; each caller returns from Run right
    // after, ending the thread.
    void Broken(FrameSink& sink, const std::string& reason) {
        if (!Stopping()) {
            sink.OnTransportClosed(AppServiceClosedStatus::Unknown,
                                   reason + "; closing the connection");
        }
    }

    int fd_;
    int wake_;
    CodecLimits limits_;
    std::mutex mutex_;
    // Frames waiting behind writing_; Send appends and Run takes from the front, both under
    // mutex_.
    std::deque<std::vector<std::uint8_t>> out_;
    std::vector<std::uint8_t> writing_;  // the frame being written, behind nothing
    // Bytes of writing_ already accepted by the socket.
    std::size_t written_ = 0;
    // Size of writing_ plus every frame in out_, prefixes included, bounded by kMaxQueuedBytes.
    std::size_t queued_ = 0;
    // Set once by Close and never cleared; Start, Send and Run all stop on it.
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

bool EnsurePrivateDirectory(const std::filesystem::path& dir, std::string& error) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot make " + dir.string() + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // lstat does not follow a symlink, so a link to a folder fails the S_ISDIR test rather than
    // being accepted.
    if (::lstat(dir.c_str(), &st) != 0) {
        error = "cannot read " + dir.string() + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = dir.string() + " is not a folder";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        error = dir.string() + " belongs to another user";
        return false;
    }
    // chmod runs only when a group or other bit is set, so a folder already private to this user
    // is left as it is.
    if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
        error = "cannot make " + dir.string() + " private: " + std::strerror(errno);
        return false;
    }
    return true;
}

std::unique_ptr<FrameTransport> MakeSocketTransport(int fd, CodecLimits limits) {
    return std::make_unique<SocketTransport>(fd, limits);
}

// Plain equality of user ids; the listener passes the peer's SO_PEERCRED uid and
// Options::allowedUid.
bool IsPeerAllowed(uid_t peerUid, uid_t allowedUid) {
    return peerUid == allowedUid;
}

SocketConnectResult ConnectAppServiceSocket(const std::filesystem::path& path,
                                            const std::string& serviceName,
                                            const std::string& familyName,
                                            std::chrono::milliseconds timeout,
                                            const CodecLimits& limits) {
    SocketConnectResult result;
    sockaddr_un addr{};
    // An empty path or one too long for sun_path cannot name a listener, so it reads as
    // AppUnavailable.
    if (!FillAddress(path, addr)) {
        result.status = AppServiceConnectionStatus::AppUnavailable;
        return result;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        result.status = AppServiceConnectionStatus::Unknown;
        return result;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int e = errno;
        ::close(fd);
        // Permission errors map to NotAuthorized; any other connect failure, such as no socket at
        // the path, maps to AppUnavailable.
        result.status = e == EACCES || e == EPERM ? AppServiceConnectionStatus::NotAuthorized
                                                  : AppServiceConnectionStatus::AppUnavailable;
        return result;
    }
    Frame hello;
    hello.kind = FrameKind::Hello;
    hello.serviceName = serviceName;
    hello.familyName = familyName;
    auto body = EncodeFrame(hello, limits);
    std::vector<std::uint8_t> reply;
    std::string error;
    // The hello is written and the reply read while the socket is still blocking; timeout bounds
    // only the wait for the reply.
    if (!body || !WriteAll(fd, Prefixed(*body)) ||
        !ReadFrameBefore(fd, std::chrono::steady_clock::now() + timeout, limits, reply, error)) {
        ::close(fd);
        result.status = AppServiceConnectionStatus::Unknown;
        return result;
    }
    auto frame = DecodeFrame(reply, error, limits);
    if (!frame || frame->kind != FrameKind::HelloReply) {
        DebugPrintf("AppService: bad answer to the hello: %s\n",
                    frame ? "not a hello reply" : error.c_str());
        ::close(fd);
        result.status = AppServiceConnectionStatus::Unknown;
        return result;
    }
    // The reply's status byte is cast straight to the enum; any value but Success closes the
    // socket and returns that status with no transport.
    result.status = static_cast<AppServiceConnectionStatus>(frame->status);
    if (result.status != AppServiceConnectionStatus::Success) {
        ::close(fd);
        return result;
    }
    // From here the transport owns the descriptor and closes it.
    result.transport = MakeSocketTransport(fd, limits);
    return result;
}

// --- listener ---------------------------------------------------------------------------

AppServiceListener::AppServiceListener(Options options, AcceptHandler onAccept)
    : options_(std::move(options)), onAccept_(std::move(onAccept)) {
    // -1 is the unset value from Options, replaced by this process's effective user id.
    if (options_.allowedUid == static_cast<uid_t>(-1)) {
        options_.allowedUid = ::geteuid();
    }
}

AppServiceListener::~AppServiceListener() {
    Stop();
}

// mutex_ is held throughout, so Start and Stop cannot overlap; listenFd_ >= 0 marks a running
// listener.
bool AppServiceListener::Start(std::string& error) {
    std::lock_guard lock(mutex_);
    if (listenFd_ >= 0) {
        error = "already listening";
        return false;
    }
    if (!EnsurePrivateDirectory(options_.socketPath.parent_path(), error)) {
        return false;
    }
    sockaddr_un addr{};
    if (!FillAddress(options_.socketPath, addr)) {
        error = "socket path too long: " + options_.socketPath.string();
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // A socket left by a listener that died is replaced; a live one is not.
    struct stat st {};
    // An existing entry at the path is probed with a connect: success means a live listener,
    // failure means a leftover socket that is unlinked so bind can succeed.
    if (::lstat(options_.socketPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            ::close(fd);
            error = options_.socketPath.string() + " exists and is not a socket";
            return false;
        }
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live =
            probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (probe >= 0) {
            ::close(probe);
        }
        if (live) {
            ::close(fd);
            error = "another listener serves " + options_.socketPath.string();
            return false;
        }
        ::unlink(options_.socketPath.c_str());
    }
    // chmod to 0600 comes between bind and listen, so the mode is set before any connection can be
    // queued.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(options_.socketPath.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
        error = std::string("cannot listen on ") + options_.socketPath.string() + ": " +
                std::strerror(errno);
        ::close(fd);
        return false;
    }
    listenFd_ = fd;
    // Stop writes to this eventfd to make Run return.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { Run(); });
    return true;
}

// Joining while holding mutex_ works because Run never takes it; the socket file is unlinked only
// after the thread has stopped accepting.
void AppServiceListener::Stop() {
    std::lock_guard lock(mutex_);
    if (listenFd_ < 0) {
        return;
    }
    Wake(wakeFd_);
    if (thread_.joinable()) {
        thread_.join();
    }
    ::close(listenFd_);
    ::close(wakeFd_);
    listenFd_ = wakeFd_ = -1;
    ::unlink(options_.socketPath.c_str());
}

void AppServiceListener::Run() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // The wake is checked before accepting, so Stop wins even when a connection is pending at
        // the same moment.
        if (fds[1].revents & POLLIN) {
            return;
        }
        if (fds[0].revents & POLLIN) {
            // The accepted socket stays blocking for the hello exchange; a failed accept is
            // ignored and the loop polls again.
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                Accept(fd);
            }
        }
    }
}

// Runs on the listener thread and blocks it for up to helloTimeout while waiting for the hello, so
// other pending connections wait meanwhile.
void AppServiceListener::Accept(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    // A failed getsockopt refuses the peer just as a uid mismatch does.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 ||
        !IsPeerAllowed(cred.uid, options_.allowedUid)) {
        DebugPrintf("AppService: refused a peer of user id %u\n", static_cast<unsigned>(cred.uid));
        ::close(fd);
        return;
    }
    // When acceptPeer is set, it also decides by the peer's kernel-reported process id.
    if (options_.acceptPeer && !options_.acceptPeer(cred.pid)) {
        DebugPrintf("AppService: refused process %d, which is not the bridge\n",
                    static_cast<int>(cred.pid));
        ::close(fd);
        return;
    }
    std::vector<std::uint8_t> body;
    std::string error;
    if (!ReadFrameBefore(fd, std::chrono::steady_clock::now() + options_.helloTimeout,
                         options_.limits, body, error)) {
        DebugPrintf("AppService: no hello from a peer: %s\n", error.c_str());
        ::close(fd);
        return;
    }
    auto hello = DecodeFrame(body, error, options_.limits);
    // Besides decoding, the frame must be a Hello carrying exactly kAppServiceProtocolVersion;
    // anything else is closed without a reply.
    if (!hello || hello->kind != FrameKind::Hello || hello->version != kAppServiceProtocolVersion) {
        DebugPrintf("AppService: rejected a hello: %s\n",
                    hello ? "not a hello of this protocol" : error.c_str());
        ::close(fd);
        return;
    }
    Frame reply;
    reply.kind = FrameKind::HelloReply;
    auto status = AppServiceConnectionStatus::Success;
    // A family mismatch takes precedence: with both names wrong the peer sees AppNotInstalled.
    if (hello->familyName != options_.familyName) {
        status = AppServiceConnectionStatus::AppNotInstalled;
    } else if (hello->serviceName != options_.serviceName) {
        status = AppServiceConnectionStatus::AppServiceUnavailable;
    }
    reply.status = static_cast<std::uint8_t>(status);
    // The reply goes out for every status so the connecting side learns the outcome; then any
    // status but Success closes the socket.
    if (!WriteAll(fd, Prefixed(*EncodeFrame(reply, options_.limits))) ||
        status != AppServiceConnectionStatus::Success) {
        ::close(fd);
        return;
    }
    auto connection = std::make_shared<AppServiceConnection>(
        MakeSocketTransport(fd, options_.limits), options_.limits);
    if (onAccept_) {
        // An exception from the handler is logged and does not stop the listener; receiving starts
        // either way.
        try {
            onAccept_(connection);
        } catch (const std::exception& e) {
            DebugPrintf("AppService: accept handler failed: %s\n", e.what());
        }
    }
    connection->StartReceiving();
}

}  // namespace mossfeather::platform
