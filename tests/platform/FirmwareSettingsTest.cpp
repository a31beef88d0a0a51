/*
 * Tests the settings functions that read environment variables: the data and assets folders, the
 * compile service base address and its timeout. EnvGuard sets a variable, or unsets it when given
 * nullopt, for its own lifetime. Each guard lives for one loop pass or block, so cases do not see
 * each other's values.
 */
#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "platform/Settings.h"
#include "tests/support/EnvGuard.h"

namespace settings = mossfeather::settings;
using mossfeather::testing::EnvGuard;

namespace {

TEST(FirmwareSettings, DataFolderFollowsXdgOnlyWhenAbsolute) {
    struct Case {
        std::optional<std::string> xdg;
        std::string expected;
    };
    // A relative XDG_DATA_HOME is treated like an unset one: both fall back to HOME plus
    // .local/share, as the second and third cases show.
    const Case cases[] = {
        {"/x/data", "/x/data/mossfeather"},
        {"relative/data", "/home/u/.local/share/mossfeather"},
        {std::nullopt, "/home/u/.local/share/mossfeather"},
    };
    // HOME is fixed for the whole test so the fallback folder is predictable.
    EnvGuard home("HOME", "/home/u");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xdg.value_or("(unset)"));
        EnvGuard xdg("XDG_DATA_HOME", c.xdg);
        EXPECT_EQ(settings::AppDataDirectory(), c.expected);
        // The assets folder is the data folder plus "/assets" in every case.
        EXPECT_EQ(settings::AssetsDirectory(), c.expected + "/assets");
    }
}

TEST(FirmwareSettings, CompileServiceAddressAlwaysEndsInASlash) {
    {
        // With the variable unset, the built-in address is used; only its https scheme and the
        // .invalid part are checked, not its exact value.
        EnvGuard url("MOSSFEATHER_COMPILE_SERVICE_URL", std::nullopt);
        const std::string builtIn = settings::CompileServiceBaseUrl();
        EXPECT_EQ(builtIn.rfind("https://", 0), 0u);
        EXPECT_NE(builtIn.find(".invalid/"), std::string::npos);
    }
    // An override without a trailing slash gets one appended, so ".../api" becomes ".../api/".
    EnvGuard url("MOSSFEATHER_COMPILE_SERVICE_URL", "http://127.0.0.1:8080/api");
    EXPECT_EQ(settings::CompileServiceBaseUrl(), "http://127.0.0.1:8080/api/");
}

// The bound of one exchange with the compile service is never 0, which the HTTP client
// would take as no bound at all.
TEST(FirmwareSettings, CompileServiceTimeoutIsAlwaysABound) {
    const struct {
        std::optional<std::string> value;
        long long expectedMs;
    } cases[] = {
        {std::nullopt, 30000}, {"250", 250}, {"0", 30000}, {"soon", 30000}, {"99999999999", 30000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        EnvGuard timeout("MOSSFEATHER_COMPILE_SERVICE_TIMEOUT_MS", c.value);
        EXPECT_EQ(settings::CompileServiceTimeout().count(), c.expectedMs);
    }
}

}  // namespace
