// Result codes as D-Bus error names, and which callers the daemon serves.
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "api/DaemonBusServer.h"
#include "api/DbusWire.h"

using namespace MossfeatherDaemon;
using namespace MossfeatherDaemon::dbus;

TEST(DaemonBusWire, ResultCodesTravelAsErrorNamesAndBack) {
    // Each pair is a result code and its error name. Named codes have fixed names; any other code
    // becomes "HResult_" plus eight upper-case hex digits, so 0x00000001 is "HResult_00000001".
    const std::pair<std::int32_t, const char*> table[] = {
        {CLASS_E_CLASSNOTAVAILABLE_, "MossfeatherDaemon.Error.ClassNotAvailable"},
        {E_INVALIDARG_, "MossfeatherDaemon.Error.InvalidArgument"},
        {E_FAIL_, "MossfeatherDaemon.Error.Failed"},
        {RPC_S_SERVER_UNAVAILABLE_, "MossfeatherDaemon.Error.ServerUnavailable"},
        {static_cast<std::int32_t>(0x8007001F), "MossfeatherDaemon.Error.HResult_8007001F"},
        {0x00000001, "MossfeatherDaemon.Error.HResult_00000001"},
    };
    for (const auto& [code, name] : table) {
        EXPECT_EQ(ErrorNameOf(code), name);
        // The mapping must hold in both directions: parsing a name gives back the code it came
        // from.
        EXPECT_EQ(CodeOfErrorName(name), code) << name;
        // FromBusError takes the code from the error's name and keeps its message text unchanged.
        const auto back = FromBusError(sdbus::Error(name, "text"));
        EXPECT_EQ(back.code(), code);
        EXPECT_EQ(back.message(), "text");
    }
    // Names that must not parse: seven hex digits, a non-hex digit, an unlisted suffix, and a
    // foreign prefix.
    for (const char* other :
         {"MossfeatherDaemon.Error.HResult_8007001", "MossfeatherDaemon.Error.HResult_8007001G",
          "MossfeatherDaemon.Error.Unknown", "org.example.Error.Failed"}) {
        EXPECT_EQ(CodeOfErrorName(other), std::nullopt) << other;
    }
    // Bus errors with foreign names still get codes. An unknown or failed-to-spawn service counts
    // as server unavailable, an unknown object as disconnected, denied access as access denied,
    // and any other name as E_FAIL_.
    EXPECT_EQ(FromBusError(sdbus::Error("org.freedesktop.DBus.Error.ServiceUnknown", "x")).code(),
              RPC_S_SERVER_UNAVAILABLE_);
    EXPECT_EQ(
        FromBusError(sdbus::Error("org.freedesktop.DBus.Error.Spawn.ChildExited", "x")).code(),
        RPC_S_SERVER_UNAVAILABLE_);
    EXPECT_EQ(FromBusError(sdbus::Error("org.freedesktop.DBus.Error.UnknownObject", "x")).code(),
              RPC_E_DISCONNECTED_);
    EXPECT_EQ(FromBusError(sdbus::Error("org.freedesktop.DBus.Error.AccessDenied", "x")).code(),
              E_ACCESSDENIED_);
    EXPECT_EQ(FromBusError(sdbus::Error("org.example.Error.Odd", "x")).code(), E_FAIL_);
}

TEST(DaemonBusWire, OnlyCallersOfTheDaemonsOwnUserAreServed) {
    // The first argument is the caller's user id as the bus reports it, the second the daemon's. A
    // caller is served only when the two are known and equal.
    EXPECT_TRUE(IsCallerServed(1000u, 1000u));
    EXPECT_TRUE(IsCallerServed(0u, 0u));
    EXPECT_FALSE(IsCallerServed(0u, 1000u));  // not even root
    EXPECT_FALSE(IsCallerServed(1001u, 1000u));
    EXPECT_FALSE(IsCallerServed(std::nullopt, 1000u));  // the bus could not tell
}
