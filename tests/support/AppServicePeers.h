#pragma once

#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "appservice/AppServiceSocket.h"
#include "tests/support/TemporaryFolder.h"

namespace mossfeather::testing {

// A listener in a fresh private folder, as the UI host runs it; Accepted() gives the
// connections it accepts, in order.
class TestAppServiceListener {
public:
    explicit TestAppServiceListener(std::string serviceName = "test.service",
                                    std::string familyName = "Test_family",
                                    uid_t allowedUid = static_cast<uid_t>(-1));
    ~TestAppServiceListener();

    const std::filesystem::path& SocketPath() const { return socketPath_; }
    const std::string& ServiceName() const { return serviceName_; }
    const std::string& FamilyName() const { return familyName_; }
    // Waits (bounded) for the next accepted connection; null when none came.
    std::shared_ptr<platform::AppServiceConnection> NextAccepted();

private:
    TemporaryFolder folder_;
    std::filesystem::path socketPath_;
    std::string serviceName_;
    std::string familyName_;
    struct Queue;
    std::shared_ptr<Queue> accepted_;
    std::unique_ptr<platform::AppServiceListener> listener_;
};

// Sends request and waits (bounded) for the response; a test failure and an empty response
// when none comes.
platform::AppServiceResponse Ask(platform::AppServiceConnection& connection,
                                 const platform::ValueSet& request);

}  // namespace mossfeather::testing
