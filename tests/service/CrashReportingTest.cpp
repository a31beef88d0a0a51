#include "daemon/service/CrashReporting.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/service/DaemonProcess.h"
#include "platform/testing/CapturingDebugSink.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/TemporaryFolder.h"

namespace mossfeather {
namespace {

using platform::CrashReporter;
using platform::testing::CapturingDebugSink;
using testing::TemporaryFolder;

// Sets an environment variable while it lives.
class EnvironmentValue {
public:
    EnvironmentValue(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            previous_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvironmentValue() {
        if (previous_) {
            ::setenv(name_, previous_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> previous_;
};

std::vector<nlohmann::json> StoredEvents(const std::filesystem::path& database) {
    std::vector<nlohmann::json> events;
    for (const auto& entry : std::filesystem::directory_iterator(database / "events")) {
        std::ifstream in(entry.path());
        events.push_back(nlohmann::json::parse(in));
    }
    return events;
}

nlohmann::json ExceptionOf(const std::string& type, const std::string& value) {
    return {{"values", {{{"type", type}, {"value", value}}}}};
}

TEST(CrashReporting, InitFailureIsLoggedAndTheDaemonStillServes) {
    TemporaryFolder folder;
    std::filesystem::create_directories(folder.Path() / "devices");
    EnvironmentValue data("XDG_DATA_HOME", folder.Path().string());
    EnvironmentValue devices("MOSSFEATHER_DEVICE_DIR", (folder.Path() / "devices").string());
    EnvironmentValue dsn("MOSSFEATHER_CRASH_REPORT_DSN", "https://no-project@host");
    EnvironmentValue site("MOSSFEATHER_UPDATE_URL", "http://127.0.0.1:9/appVersion.json");
    testing::PrivateBus bus;  // the tray and the toasts talk to it
    testing::SessionBusScope session(bus.Address());
    CapturingDebugSink debug;

    MossfeatherDaemon::DaemonProcess process;
    EXPECT_EQ(process.CrashReportingResult(), CrashReporter::kMalformedDsn);
    EXPECT_NE(debug.Text().find("[-1] Failed to initialize sentry: 1\n\n"), std::string::npos)
        << debug.Text();

    std::shared_ptr<MossfeatherDaemon::IDaemon> daemon =
        MossfeatherDaemon::ActivateDaemon(process.Runtime());
    EXPECT_TRUE(daemon->Keyboards().empty());
    EXPECT_FALSE(daemon->IsFlashing());
    // The core serves live calls: one for a keyboard that is not there says so.
    try {
        process.Control()->SetLed("absent", 0, 0, 1, 2, 3, 1, 0);
        ADD_FAILURE() << "a call for no keyboard answered as done";
    } catch (const MossfeatherDaemon::hresult_error& e) {
        EXPECT_EQ(e.code(), MossfeatherDaemon::ERROR_DEVICE_NOT_CONNECTED_);
    }
    daemon.reset();
    process.Shutdown();
    EXPECT_EQ(MossfeatherDaemon::Daemon::Alive(), 0);
    EXPECT_FALSE(std::filesystem::exists(folder.Path() / "mossfeather" / "sentry-native"));
}

TEST(CrashReporting, LoggerWritesItsMessageUnchanged) {
    CapturingDebugSink debug;
    platform::CallLogger(&SentryLogger, 2, nullptr, "50%% of %s took %d ms%n");
    platform::CallLogger(&SentryLogger, -1, nullptr, "plain");
    EXPECT_EQ(debug.Text(), "[2] 50%% of %s took %d ms%n\n[-1] plain\n");
}

TEST(CrashReporter, ExceptionIsStoredAndSentToTheProjectsStoreEndpoint) {
    testing::LoopbackHttpServer server;
    std::mutex mutex;
    std::vector<nlohmann::json> bodies;
    std::vector<std::string> keys;
    server.Routes().Post("/api/42/store/",
                         [&](const httplib::Request& request, httplib::Response& response) {
                             std::lock_guard lock(mutex);
                             bodies.push_back(nlohmann::json::parse(request.body));
                             keys.push_back(request.get_param_value("sentry_key"));
                             response.set_content("{}", "application/json");
                         });
    server.Start();
    TemporaryFolder folder;
    CrashReporter reporter;
    const std::string key = "0123456789abcdef0123456789abcdef";
    ASSERT_EQ(reporter.Init(
                  {.dsn = "http://" + key + "@127.0.0.1:" + std::to_string(server.Port()) + "/42",
                   .release = "Mossfeather_1.0.0_test",
                   .databasePath = folder.Path() / "sentry-native",
                   .logger = &SentryLogger}),
              0);

    ReportException("IOException", "Failed to load notification icon with -2147024894", reporter);
    ASSERT_EQ(reporter.Close(), 0);  // sends what is queued first

    const nlohmann::json exception =
        ExceptionOf("IOException", "Failed to load notification icon with -2147024894");
    std::lock_guard lock(mutex);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(keys, std::vector<std::string>{key});
    EXPECT_EQ(bodies[0]["exception"], exception);
    EXPECT_EQ(bodies[0]["release"], "Mossfeather_1.0.0_test");
    const auto stored = StoredEvents(folder.Path() / "sentry-native");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], bodies[0]);
    EXPECT_EQ(stored[0]["event_id"].get<std::string>().size(), 32u);
}

TEST(CrashReporter, DsnFormsAndAnEmptyDsn) {
    struct Case {
        const char* dsn;
        const char* storeUrl;  // null: malformed
    };
    const std::vector<Case> cases = {
        {"https://abc@o1.ingest.example.com/42", "https://o1.ingest.example.com/api/42/store/"},
        {"http://k:secret@host:9000/prefix/7", "http://host:9000/prefix/api/7/store/"},
        {"https://no-project@host", nullptr},
        {"https://key@host/", nullptr},
        {"https://key@host/abc", nullptr},
        {"https://host/42", nullptr},
        {"https://@host/42", nullptr},
        {"https://key@/42", nullptr},
        {"https://key@host:99999/42", nullptr},
        {"https://key@host/../42", nullptr},
        {"https://key@host/42?x=1", nullptr},
        {"ftp://key@host/42", nullptr},
        {"not a dsn", nullptr},
    };
    for (const Case& c : cases) {
        const auto parsed = platform::ParseSentryDsn(c.dsn);
        if (!c.storeUrl) {
            EXPECT_FALSE(parsed) << c.dsn;
            TemporaryFolder folder;
            CrashReporter reporter;
            EXPECT_NE(reporter.Init({.dsn = c.dsn, .databasePath = folder.Path()}), 0) << c.dsn;
            EXPECT_EQ(reporter.CaptureEvent(CrashReporter::NewEvent()), "") << c.dsn;
            continue;
        }
        ASSERT_TRUE(parsed) << c.dsn;
        EXPECT_EQ(parsed->storeUrl, c.storeUrl);
    }

    // No DSN: reports are only kept on disk.
    TemporaryFolder folder;
    CrashReporter reporter;
    ASSERT_EQ(reporter.Init({.databasePath = folder.Path()}), 0);
    ReportException("InvalidStateException", "Failed to get hInstance for notification icon",
                    reporter);
    reporter.Close();
    const auto stored = StoredEvents(folder.Path());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["exception"], ExceptionOf("InvalidStateException",
                                                  "Failed to get hInstance for notification icon"));
}

}  // namespace
}  // namespace mossfeather
