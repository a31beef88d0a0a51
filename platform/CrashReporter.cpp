/*
 * Reports crash events. ParseSentryDsn turns a DSN into a store URL and key. Init checks the
 * options, creates the events folder and, when a DSN is set, starts a sender thread that runs Run.
 * CaptureEvent stamps each event, queues its JSON body for the sender under mutex_, then writes
 * the body to the events folder after releasing the lock. Close stops the sender only after Run
 * has sent everything queued. Captures made before Init or after Close return an empty id.
 */
#include "platform/CrashReporter.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <system_error>
#include <utility>

namespace mossfeather::platform {

namespace {

// False for the empty string, so an empty port or an empty project id is rejected.
bool AllDigits(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Letters, digits and "-._~": what a key, a host or a path segment may hold here.
bool PlainText(std::string_view text) {
    for (const char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (!plain) {
            return false;
        }
    }
    return true;
}

// 32 lowercase hexadecimal digits.
std::string NewEventId() {
    // One generator serves every caller and is seeded once from random_device; the mutex
    // serialises draws because mt19937_64 keeps state between calls.
    static std::mutex mutex;
    static std::mt19937_64 random{std::random_device{}()};
    std::lock_guard lock(mutex);
    char id[33];
    // Each 64-bit draw prints as exactly 16 zero-padded hex digits, so the id is always 32
    // characters and fits id[33] with its terminator.
    std::snprintf(id, sizeof id, "%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    return id;
}

std::string UtcNow() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    // gmtime_r fills the caller's own tm rather than a shared static one, so concurrent captures
    // do not overwrite each other's time.
    gmtime_r(&now, &utc);
    char text[32];
    // Whole seconds in UTC with a trailing Z, in the form YYYY-MM-DDTHH:MM:SSZ: 20 characters,
    // well within text[32].
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace

std::optional<SentryDsn> ParseSentryDsn(std::string_view dsn) {
    std::string_view scheme;
    if (dsn.starts_with("https://")) {
        scheme = "https";
    } else if (dsn.starts_with("http://")) {
        scheme = "http";
    } else {
        return std::nullopt;
    }
    // Skips the scheme name and the three characters of "://" that follow it.
    std::string_view rest = dsn.substr(scheme.size() + 3);
    const std::size_t at = rest.find('@');
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view user = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    // A secret after the colon may be empty but must be plain text; only the part before the colon
    // is kept as the key.
    if (const std::size_t colon = user.find(':'); colon != std::string_view::npos) {
        if (!PlainText(user.substr(colon + 1))) {
            return std::nullopt;
        }
        user = user.substr(0, colon);
    }
    if (user.empty() || !PlainText(user)) {
        return std::nullopt;
    }
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = rest.substr(slash + 1);
    std::string_view host = authority;
    if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        const std::string_view port = authority.substr(colon + 1);
        // The five-digit cap keeps stoul in range, so it cannot throw here. Values 0 to 65535
        // pass; 65536 fails.
        if (!AllDigits(port) || port.size() > 5 || std::stoul(std::string(port)) > 65535) {
            return std::nullopt;
        }
    }
    if (host.empty() || !PlainText(host)) {
        return std::nullopt;
    }
    // The last path segment is the project; the ones before it, a prefix.
    const std::size_t last = path.rfind('/');
    const std::string_view project = last == std::string_view::npos ? path : path.substr(last + 1);
    const std::string_view prefix =
        last == std::string_view::npos ? std::string_view() : path.substr(0, last);
    // An empty path, or a last segment such as 42a, is rejected because the project id must be all
    // digits.
    if (!AllDigits(project)) {
        return std::nullopt;
    }
    std::size_t start = 0;
    while (start < prefix.size()) {
        std::size_t end = prefix.find('/', start);
        end = end == std::string_view::npos ? prefix.size() : end;
        const std::string_view segment = prefix.substr(start, end - start);
        // Dots pass PlainText, so . and .. are refused explicitly. An empty segment comes from a
        // doubled or trailing slash.
        if (segment.empty() || segment == "." || segment == ".." || !PlainText(segment)) {
            return std::nullopt;
        }
        start = end + 1;
    }
    SentryDsn parsed;
    parsed.publicKey = std::string(user);
    parsed.storeUrl = std::string(scheme) + "://" + std::string(authority) + "/";
    if (!prefix.empty()) {
        parsed.storeUrl += std::string(prefix) + "/";
    }
    parsed.storeUrl += "api/" + std::string(project) + "/store/";
    return parsed;
}

// ownedHttp_ is declared before http_, so it already exists when http_ binds to it. With a
// caller's client nothing is owned, and that client must outlive the reporter.
CrashReporter::CrashReporter(HttpClient* http)
    : ownedHttp_(http ? nullptr
                      : std::make_unique<CurlHttpClient>(
                            HttpOptions{.connectTimeout = std::chrono::seconds(5),
                                        .transferTimeout = std::chrono::seconds(10),
                                        .maxBodyBytes = 64u << 10})),
      http_(http ? *http : *ownedHttp_) {}

CrashReporter::~CrashReporter() {
    Close();
}

// Function-local static: it is built on the first call, and its destructor closes reporting at
// process exit.
CrashReporter& CrashReporter::Instance() {
    static CrashReporter reporter;
    return reporter;
}

int CrashReporter::Init(Options options) {
    std::optional<SentryDsn> dsn;
    // An empty DSN is accepted and means capture only: event files are written but nothing is
    // sent.
    if (!options.dsn.empty()) {
        dsn = ParseSentryDsn(options.dsn);
        if (!dsn) {
            return kMalformedDsn;
        }
    }
    if (options.databasePath.empty()) {
        return kDatabaseUnusable;
    }
    std::error_code error;
    // This runs before the lock is taken, so a second Init still checks the DSN and creates the
    // folder before it is refused with kAlreadyInitialized.
    std::filesystem::create_directories(options.databasePath / "events", error);
    if (error) {
        return kDatabaseUnusable;
    }
    std::lock_guard lock(mutex_);
    if (initialized_) {
        return kAlreadyInitialized;
    }
    options_ = std::move(options);
    dsn_ = std::move(dsn);
    initialized_ = true;
    stop_ = false;
    // The sender thread exists only when a DSN is set; Close joins it only when it is joinable.
    if (dsn_) {
        sender_ = std::thread([this] { Run(); });
    }
    Log(-1, "crash reporting started%s\n", dsn_ ? "" : " without sending");
    return 0;
}

int CrashReporter::Close() {
    std::thread sender;
    {
        std::lock_guard lock(mutex_);
        if (!initialized_) {
            return 0;
        }
        initialized_ = false;
        stop_ = true;
        // The thread is moved out under the lock and joined after the lock is released, because
        // Run needs mutex_ to drain the queue.
        sender = std::move(sender_);
    }
    wake_.notify_all();
    if (sender.joinable()) {
        sender.join();  // after sending what was queued
    }
    return 0;
}

bool CrashReporter::Initialized() const {
    std::lock_guard lock(mutex_);
    return initialized_;
}

SentryValue CrashReporter::NewEvent() {
    SentryValue event = SentryValue::object();
    event["event_id"] = NewEventId();
    event["timestamp"] = UtcNow();
    return event;
}

void CrashReporter::SetByKey(SentryValue& object, const char* key, SentryValue value) {
    if (object.is_object()) {
        object[key] = std::move(value);
    }
}

void CrashReporter::Append(SentryValue& list, SentryValue value) {
    if (list.is_array()) {
        list.push_back(std::move(value));
    }
}

std::string CrashReporter::CaptureEvent(SentryValue event) {
    std::unique_lock lock(mutex_);
    if (!initialized_ || !event.is_object()) {
        return {};
    }
    // A missing or non-string event_id gets a fresh one; release and platform are overwritten
    // every time.
    if (!event.contains("event_id") || !event["event_id"].is_string()) {
        event["event_id"] = NewEventId();
    }
    const std::string id = event["event_id"].get<std::string>();
    event["release"] = options_.release;
    event["platform"] = "native";
    // Invalid UTF-8 from a caller's text is replaced, never thrown.
    const std::string body = event.dump(-1, ' ', false, SentryValue::error_handler_t::replace);
    const std::filesystem::path file = options_.databasePath / "events" / (id + ".json");
    const std::filesystem::path databasePath = options_.databasePath;
    if (dsn_) {
        // The public key, the protocol version and the client name go into the query string of
        // each queued URL.
        queue_.push_back({dsn_->storeUrl + "?sentry_version=7&sentry_key=" + dsn_->publicKey +
                              "&sentry_client=mossfeather",
                          body});
        wake_.notify_one();
    }
    // The file is written after unlocking, so disk I/O does not hold up other captures or the
    // sender. The event stays queued even if this write fails.
    lock.unlock();
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << body;
    if (!out) {
        Log(2, "crash report %s not written\n", id.c_str());
    }
    return id;
}

void CrashReporter::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Wakes on a stop request or new work. After a stop it keeps sending until the queue is
        // empty.
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) {
            return;  // stopping, and everything is sent
        }
        Outgoing next = std::move(queue_.front());
        queue_.pop_front();
        // The post runs unlocked so captures can keep queuing meanwhile. A failed post is logged
        // and not retried.
        lock.unlock();
        const HttpResponse response = http_.PostJson(next.url, next.body);
        if (!response.Succeeded()) {
            // Logs status 0 when the request never completed.
            Log(1, "crash report not sent (%ld)\n", response.completed ? response.status : 0L);
        }
        lock.lock();
    }
}

void CrashReporter::Log(int level, const char* format, ...) {
    // Nothing is formatted unless debug is on and a logger was given.
    if (!options_.debug || !options_.logger) {
        return;
    }
    // The logger takes its message as it stands, so it gets the finished text.
    char text[256];
    va_list args;
    va_start(args, format);
    // Text longer than 255 characters is cut off to fit the buffer.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    CallLogger(options_.logger, level, options_.loggerData, text);
}

void CallLogger(SentryLoggerFunction logger, int level, void* userData, const char* message, ...) {
    va_list args;
    va_start(args, message);
    // The logger receives this call's empty variadic tail as its va_list.
    logger(level, message, args, userData);
    va_end(args);
}

}  // namespace mossfeather::platform
