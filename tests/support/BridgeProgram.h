#pragma once

// The bridge program started as the UI host starts it, for the process tests.

#include <stdlib.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/AppServicePeers.h"
#include "tests/support/PipedChild.h"
#include "tests/support/PrivateBus.h"

namespace mossfeather::testing {

// Sets environment variables while it lives (a child started meanwhile inherits them).
class EnvironmentScope {
public:
    explicit EnvironmentScope(std::vector<std::pair<std::string, std::string>> values)
        : values_(std::move(values)) {
        for (const auto& [name, value] : values_) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~EnvironmentScope() {
        for (const auto& [name, value] : values_) {
            ::unsetenv(name.c_str());
        }
    }
    EnvironmentScope(const EnvironmentScope&) = delete;
    EnvironmentScope& operator=(const EnvironmentScope&) = delete;

private:
    std::vector<std::pair<std::string, std::string>> values_;
};

// The bridge program at path on bus, with its AppService in runtimeDir (and, when given, the
// host's service and package family names).
inline std::unique_ptr<PipedChild> StartBridge(const std::string& path, const PrivateBus& bus,
                                               const std::string& runtimeDir,
                                               const std::string& serviceName = "",
                                               const std::string& familyName = "") {
    std::vector<std::pair<std::string, std::string>> values = {
        {"DBUS_SESSION_BUS_ADDRESS", bus.Address()}, {"MOSSFEATHER_RUNTIME_DIR", runtimeDir}};
    if (!serviceName.empty()) {
        values.push_back({"MOSSFEATHER_APPSERVICE_NAME", serviceName});
        values.push_back({"MOSSFEATHER_PACKAGE_FAMILY", familyName});
    }
    EnvironmentScope environment(std::move(values));
    return std::make_unique<PipedChild>(std::vector<std::string>{path});
}

// The bridge program connecting to host.
inline std::unique_ptr<PipedChild> StartBridge(const std::string& path, const PrivateBus& bus,
                                               const TestAppServiceListener& host) {
    return StartBridge(path, bus, host.SocketPath().parent_path().string(), host.ServiceName(),
                       host.FamilyName());
}

}  // namespace mossfeather::testing
