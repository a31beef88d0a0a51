/*
 * Tests a JavaScript-style value type, a shared promise and a module host. JSValue converts with
 * JavaScript-like rules: numbers truncate toward zero and clamp to the int64 range, NaN gives
 * zero, strings are parsed as numbers, and booleans follow truthiness. JSON round trips keep the
 * value's shape and write non-finite numbers as null. ReactPromise copies share one state that the
 * first Resolve or Reject settles, and the state rejects itself if its last copy goes unsettled.
 * The host test registers two modules, then checks the order of creation and initialization, event
 * delivery to the host's emit callback, and call routing, including the rejections.
 */
#include "app/ReactHost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

using mossfeather::JSValue;
using mossfeather::JSValueArray;
using mossfeather::JSValueObject;
using mossfeather::ReactHost;
using mossfeather::ReactModuleBuilder;
using mossfeather::ReactPromise;

namespace {

// The int64 bounds are what infinite and out-of-range inputs clamp to.
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Fractions truncate toward zero (2.9 gives 2, -2.9 gives -2); a value above 32 bits comes through
// whole; NaN, arrays, null, empty and unparsable strings give 0; a leading space before a numeric
// string is allowed, and " 7.5" also truncates to 7.
TEST(JSValue, ConvertsToInt64ByTruncationWithSaturation) {
    struct Case {
        JSValue value;
        std::int64_t expected;
    };
    const Case cases[] = {
        {JSValue(2.9), 2},
        {JSValue(-2.9), -2},
        {JSValue(4294967297.0), 4294967297},
        {JSValue(kNaN), 0},
        {JSValue(kInf), kMax},
        {JSValue(-kInf), kMin},
        {JSValue(1e300), kMax},
        {JSValue(-1e300), kMin},
        {JSValue(9223372036854775807.0), kMax},  // rounds to 2^63
        {JSValue(true), 1},
        {JSValue(false), 0},
        {JSValue("42"), 42},
        {JSValue(" 7.5"), 7},
        {JSValue("abc"), 0},
        {JSValue(""), 0},
        {JSValue(), 0},
        {JSValue(JSValueArray{JSValue(3)}), 0},
    };
    for (const auto& c : cases) {
        // The cases have no names, so the JSON dump identifies the failing input.
        EXPECT_EQ(c.value.AsInt64(), c.expected) << c.value.ToJson().dump();
    }
}

// Numbers print in shortest form, so 1.0 prints as "1", -0 as "0" and NaN as "NaN"; null prints as
// an empty string.
TEST(JSValue, ConvertsToStringAndBoolean) {
    EXPECT_EQ(JSValue("id-1").AsString(), "id-1");
    EXPECT_EQ(JSValue(1.0).AsString(), "1");
    EXPECT_EQ(JSValue(0.5).AsString(), "0.5");
    EXPECT_EQ(JSValue(-0.0).AsString(), "0");
    EXPECT_EQ(JSValue(kNaN).AsString(), "NaN");
    EXPECT_EQ(JSValue(true).AsString(), "true");
    EXPECT_EQ(JSValue().AsString(), "");

    // Truthiness: false, 0, NaN, the empty string and null are false; any other number, any
    // non-empty string and any object, even an empty one, are true.
    EXPECT_TRUE(JSValue(true).AsBoolean());
    EXPECT_FALSE(JSValue(false).AsBoolean());
    EXPECT_FALSE(JSValue(0.0).AsBoolean());
    EXPECT_FALSE(JSValue(kNaN).AsBoolean());
    EXPECT_TRUE(JSValue(-1.0).AsBoolean());
    EXPECT_FALSE(JSValue("").AsBoolean());
    EXPECT_TRUE(JSValue("false").AsBoolean());  // JavaScript truthiness
    EXPECT_FALSE(JSValue().AsBoolean());
    EXPECT_TRUE(JSValue(JSValueObject{}).AsBoolean());
}

TEST(JSValue, JsonRoundTripKeepsShapeAndWritesNonFiniteAsNull) {
    const JSValue value(JSValueObject{
        {"a", JSValue(JSValueArray{JSValue(1), JSValue(), JSValue("x")})},
        {"b", JSValue(false)},
        {"c", JSValue(2.5)},
    });
    // Equality after FromJson(ToJson) shows that nesting, null and the kinds of the entries all
    // survive.
    EXPECT_EQ(JSValue::FromJson(value.ToJson()), value);
    EXPECT_EQ(value.ToJson().dump(), R"({"a":[1,null,"x"],"b":false,"c":2.5})");
    // JSON has no NaN or infinity, so a non-finite number is written as null.
    EXPECT_TRUE(JSValue(kNaN).ToJson().is_null());
}

// Counts how often each callback ran, so a test can see a promise that settles twice.
struct Outcome {
    int resolved = 0;
    int rejected = 0;
    std::optional<JSValue> value;
    std::string message;
};

// The callbacks hold out by reference, so out must outlive every copy of the promise, including
// the rejection fired when the last copy is destroyed.
ReactPromise Recording(Outcome& out) {
    return ReactPromise(
        [&out](const JSValue& v) {
            ++out.resolved;
            out.value = v;
        },
        [&out](const std::string& m) {
            ++out.rejected;
            out.message = m;
        });
}

TEST(ReactPromise, CopiesShareOneStateThatSettlesOnce) {
    Outcome out;
    {
        ReactPromise promise = Recording(out);
        ReactPromise copy = promise;
        copy.Resolve(JSValue(7));
        // These come after the copy has resolved and must have no effect; the counts below show
        // that only the first Resolve reached the callbacks.
        promise.Reject("late");
        promise.Resolve(JSValue(8));
    }
    EXPECT_EQ(out.resolved, 1);
    EXPECT_EQ(out.rejected, 0);
    EXPECT_EQ(*out.value, JSValue(7));
}

TEST(ReactPromise, LastCopyReleasedUnsettledRejectsWithPromiseDestroyed) {
    Outcome out;
    {
        std::optional<ReactPromise> kept;
        {
            ReactPromise promise = Recording(out);
            // The optional keeps a copy alive past the inner scope, so the shared state is not yet
            // released there.
            kept = promise;
        }
        EXPECT_EQ(out.rejected, 0) << "a copy is still alive";
    }
    EXPECT_EQ(out.rejected, 1);
    EXPECT_EQ(out.message, "Promise destroyed.");
}

TEST(ReactHost, CreatesModulesInOrderBindsEmittersBeforeInitializersAndRoutesCalls) {
    std::vector<std::string> log;
    std::vector<std::tuple<std::string, std::string, JSValueArray>> emitted;
    ReactHost host([&](const std::string& emitter, const std::string& name,
                       const JSValueArray& args) { emitted.emplace_back(emitter, name, args); });
    for (const std::string name : {"First", "Second"}) {
        host.AddModule(name, [&log, name](ReactModuleBuilder& builder) {
            // The slot is shared by the event binding, which fills it, and the initializer, which
            // calls it; it would still be empty if the initializer ran before the binding.
            auto emitter = std::make_shared<mossfeather::EventEmitterFn>();
            log.push_back("create " + name);
            builder.SetName(name);
            builder.SetEventEmitterName("RCTDeviceEventEmitter");
            builder.AddMethod("echo", [](JSValueArray args, ReactPromise p) {
                p.Resolve(args.empty() ? JSValue() : args[0]);
            });
            builder.AddEvent(
                "changed", [emitter](mossfeather::EventEmitterFn fn) { *emitter = std::move(fn); });
            builder.AddInitializer([&log, name, emitter] {
                log.push_back("init " + name);
                (*emitter)({JSValue(name)});
            });
            // Returning the slot as the module's state hands its lifetime to the host.
            return std::shared_ptr<void>(emitter);
        });
    }
    host.Start();
    // Every factory runs before any initializer, and each phase keeps registration order.
    EXPECT_EQ(log, (std::vector<std::string>{"create First", "create Second", "init First",
                                             "init Second"}));
    // Each initializer emitted once, and the host tagged both events with the emitter name the
    // builder set.
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(std::get<0>(emitted[0]), "RCTDeviceEventEmitter");
    EXPECT_EQ(std::get<1>(emitted[0]), "changed");
    EXPECT_EQ(std::get<2>(emitted[1]), JSValueArray{JSValue("Second")});

    const auto modules = host.Modules();
    ASSERT_EQ(modules.size(), 2u);
    EXPECT_EQ(modules[1].name, "Second");
    EXPECT_EQ(modules[1].methods, std::vector<std::string>{"echo"});
    EXPECT_EQ(modules[1].events, std::vector<std::string>{"changed"});

    Outcome echo, unknownModule, unknownMethod;
    host.Call("Second", "echo", {JSValue("hi")}, Recording(echo));
    // An unknown module and an unknown method both reject the promise instead of leaving it
    // unsettled.
    host.Call("Third", "echo", {}, Recording(unknownModule));
    host.Call("First", "nothing", {}, Recording(unknownMethod));
    EXPECT_EQ(*echo.value, JSValue("hi"));
    EXPECT_EQ(unknownModule.rejected, 1);
    EXPECT_EQ(unknownMethod.rejected, 1);

    host.Stop();
    Outcome afterStop;
    // After Stop, every call rejects, even to a method that worked before.
    host.Call("First", "echo", {}, Recording(afterStop));
    EXPECT_EQ(afterStop.rejected, 1);
}

}  // namespace
