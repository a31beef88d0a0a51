#pragma once

#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/HttpClient.h"

namespace mossfeather::platform {

// A value of a crash-report event (object, list, string, ...).
using SentryValue = nlohmann::json;
// The logger callback: level (-1 debug, 0 info, 1 warning, 2 error, 3 fatal), a message,
// the arguments that go with it and the user data given with the callback.
using SentryLoggerFunction = void (*)(int level, const char* message, va_list args, void* userData);

// Calls logger with message and an empty argument list.
void CallLogger(SentryLoggerFunction logger, int level, void* userData, const char* message, ...);

// Where a DSN sends events: the store endpoint of its project, and its public key.
struct SentryDsn {
    std::string storeUrl;  // "<scheme>://<host>[:<port>][/<prefix>]/api/<project>/store/"
    std::string publicKey;
};
// A DSN "<http|https>://<public key>[:<secret>]@<host>[:<port>][/<prefix>]/<project id>";
// nothing when it is malformed.
std::optional<SentryDsn> ParseSentryDsn(std::string_view dsn);

// The crash-reporting calls the daemon makes (options, init, close, values, capture), as a
// small layer of our own. Each captured event is written as a JSON file in the database
// folder and, when a DSN is set, posted to the DSN's store endpoint by a sender thread.
// An empty DSN sends nothing.
class CrashReporter {
public:
    struct Options {
        std::string dsn;
        std::string release;
        std::filesystem::path databasePath;
        bool debug = false;
        SentryLoggerFunction logger = nullptr;
        void* loggerData = nullptr;
    };

    // Init results other than 0.
    static constexpr int kMalformedDsn = 1;
    static constexpr int kDatabaseUnusable = 2;
    static constexpr int kAlreadyInitialized = 3;

    // Sends with http; libcurl when null.
    explicit CrashReporter(HttpClient* http = nullptr);
    // Closes if still open.
    ~CrashReporter();
    CrashReporter(const CrashReporter&) = delete;
    CrashReporter& operator=(const CrashReporter&) = delete;

    // The process's reporter.
    static CrashReporter& Instance();

    // 0 when reporting runs; otherwise it stays off and captures do nothing.
    int Init(Options options);
    // Sends what is queued, stops the sender and ends reporting. 0 on success, also when
    // reporting never ran.
    int Close();
    bool Initialized() const;

    // Writes and queues the event (an object, as NewEvent gives); returns its id, "" when
    // reporting is off.
    std::string CaptureEvent(SentryValue event);

    // Values.
    static SentryValue NewObject() { return SentryValue::object(); }
    static SentryValue NewList() { return SentryValue::array(); }
    static SentryValue NewString(std::string_view text) { return SentryValue(std::string(text)); }
    static SentryValue NewEvent();
    static void SetByKey(SentryValue& object, const char* key, SentryValue value);
    static void Append(SentryValue& list, SentryValue value);

private:
    struct Outgoing {
        std::string url;
        std::string body;
    };
    void Run();
    void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    std::unique_ptr<HttpClient> ownedHttp_;
    HttpClient& http_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool initialized_ = false;
    bool stop_ = false;
    Options options_;
    std::optional<SentryDsn> dsn_;
    std::deque<Outgoing> queue_;
    std::thread sender_;
};

}  // namespace mossfeather::platform
