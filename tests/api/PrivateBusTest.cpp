// The private bus that process tests start: its address, its service folders.
#include <gtest/gtest.h>

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/PrivateBus.h"
#include "tests/support/TemporaryFolder.h"

using mossfeather::testing::PrivateBus;
using mossfeather::testing::SessionBusScope;
using mossfeather::testing::TemporaryFolder;

namespace {

// Opens its own connection to the given address and asks the bus driver which names it can start
// on demand.
std::vector<std::string> ActivatableNames(const std::string& address) {
    auto connection = sdbus::createSessionBusConnectionWithAddress(address);
    auto driver = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    std::vector<std::string> names;
    driver->callMethod("ListActivatableNames")
        .onInterface("org.freedesktop.DBus")
        .storeResultsTo(names);
    return names;
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Only the services written for this bus and those in the given folders are activatable. A name
// from the desktop's own service folders must not appear.
TEST(PrivateBus, ServesItsOwnAndTheGivenServiceFoldersOnly) {
    TemporaryFolder extra;
    // Written before the bus exists, so the file is already in place when the bus reads its
    // folders.
    PrivateBus::WriteServiceFile(extra.Path(), "test.Extra", {"/bin/true"});
    PrivateBus bus(
        {.serviceFolders = {extra.Path()}, .services = {{"test.Own", {"/bin/true", "--flag"}}}});

    const auto names = ActivatableNames(bus.Address());
    EXPECT_TRUE(Contains(names, "test.Own"));
    EXPECT_TRUE(Contains(names, "test.Extra"));
    EXPECT_FALSE(Contains(names, "org.freedesktop.Notifications"));
}

TEST(PrivateBus, AServiceWrittenLaterIsFoundWhenItsNameIsAskedFor) {
    PrivateBus bus;
    // Written after the bus has started. The bus must still find the file when the name is first
    // asked for.
    PrivateBus::WriteServiceFile(bus.ServiceFolder(), "test.Late", {"/nonexistent/program"});
    auto connection = sdbus::createSessionBusConnectionWithAddress(bus.Address());
    auto late = sdbus::createProxy(*connection, "test.Late", "/");
    try {
        // Pinging the name makes the bus try to start its program. The program does not exist, so
        // the call must throw.
        late->callMethod("Ping").onInterface("org.freedesktop.DBus.Peer");
        FAIL() << "no program owns the name";
    } catch (const sdbus::Error& e) {
        // Found, and failed to start: not unknown.
        EXPECT_NE(e.getName(), "org.freedesktop.DBus.Error.ServiceUnknown") << e.getMessage();
    }
}

// An argument containing a blank is refused with invalid_argument rather than written into the
// service file.
TEST(PrivateBus, AnArgumentWithABlankIsRefused) {
    TemporaryFolder folder;
    EXPECT_THROW(PrivateBus::WriteServiceFile(folder.Path(), "test.Name", {"/bin/echo", "a b"}),
                 std::invalid_argument);
}

TEST(PrivateBus, SessionBusScopeSetsAndRestoresTheAddress) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/before", 1);
    {
        SessionBusScope scope("unix:path=/during");
        EXPECT_STREQ(::getenv("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/during");
        // An empty address unsets the variable instead of setting it to an empty string.
        SessionBusScope none("");
        EXPECT_EQ(::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
    }
    // The scopes undo in reverse order: "none" restores the "during" address, then "scope"
    // restores "before".
    EXPECT_STREQ(::getenv("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/before");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}
