#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// The module registry that stands in for the React Native host: modules register promise
// methods, events and initializers; the page channel calls the methods and carries the
// events to the browser, which runs the JavaScript.
namespace mossfeather {

class JSValue;
using JSValueArray = std::vector<JSValue>;
using JSValueObject = std::map<std::string, JSValue>;

class JSValueDepthError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A JavaScript value: null, boolean, number (a double), string, array or object.
class JSValue {
public:
    JSValue() = default;
    JSValue(std::nullptr_t) {}
    JSValue(bool value) : value_(value) {}
    JSValue(double value) : value_(value) {}
    JSValue(int value) : value_(static_cast<double>(value)) {}
    JSValue(std::int64_t value) : value_(static_cast<double>(value)) {}
    JSValue(std::uint32_t value) : value_(static_cast<double>(value)) {}
    JSValue(std::string value) : value_(std::move(value)) {}
    JSValue(const char* value) : value_(std::string(value)) {}
    JSValue(JSValueArray value) : value_(std::move(value)) {}
    JSValue(JSValueObject value) : value_(std::move(value)) {}

    bool IsNull() const { return std::holds_alternative<std::nullptr_t>(value_); }
    const bool* TryGetBoolean() const { return std::get_if<bool>(&value_); }
    const double* TryGetDouble() const { return std::get_if<double>(&value_); }
    const std::string* TryGetString() const { return std::get_if<std::string>(&value_); }
    const JSValueArray* TryGetArray() const { return std::get_if<JSValueArray>(&value_); }
    const JSValueObject* TryGetObject() const { return std::get_if<JSValueObject>(&value_); }

    // Conversions the modules apply to their arguments.
    // Strings as they are; numbers in their shortest form ("1", "0.5", "NaN");
    // booleans "true"/"false"; null, arrays and objects "".
    std::string AsString() const;
    // Numbers truncated toward zero and saturated at the ends of the range, NaN 0;
    // strings parsed as numbers (0 when they are none); true 1; anything else 0.
    std::int64_t AsInt64() const;
    // JavaScript truthiness: false for null, false, 0, NaN and "".
    bool AsBoolean() const;

    // The member name (objects) or index (arrays); null when absent.
    const JSValue& operator[](const std::string& key) const;
    const JSValue& operator[](std::size_t index) const;

    bool operator==(const JSValue& other) const = default;

    nlohmann::json ToJson() const;
    // Throws JSValueDepthError for arrays and objects nested deeper than kMaxDepth, so
    // that no outside text can make the conversions recurse without bound.
    static JSValue FromJson(const nlohmann::json& json);

    static constexpr int kMaxDepth = 64;

private:
    std::variant<std::nullptr_t, bool, double, std::string, JSValueArray, JSValueObject> value_;
};

// Saturating double -> int64: truncation toward zero, NaN 0.
std::int64_t SaturatingInt64(double value);

// The promise of one module-method call. Copies share one state; the first resolve or
// reject settles it and later ones are ignored. When the last copy goes while it is still
// unsettled, it is rejected with "Promise destroyed.".
class ReactPromise {
public:
    using ResolveFn = std::function<void(const JSValue&)>;
    using RejectFn = std::function<void(const std::string&)>;

    ReactPromise(ResolveFn onResolve, RejectFn onReject);

    void Resolve(const JSValue& value) const;
    void Reject(const std::string& message) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

using EventEmitterFn = std::function<void(JSValueArray)>;
using MethodFn = std::function<void(JSValueArray args, ReactPromise promise)>;

// What one module registers while it is created.
class ReactModuleBuilder {
public:
    void SetName(std::string name) { name_ = std::move(name); }
    void SetEventEmitterName(std::string name) { eventEmitterName_ = std::move(name); }
    void AddInitializer(std::function<void()> initializer);
    void AddMethod(std::string name, MethodFn method);
    // setEmitter receives the function that emits the event; it is called when the module
    // is initialised, before its initializers.
    void AddEvent(std::string name, std::function<void(EventEmitterFn)> setEmitter);

private:
    friend class ReactHost;
    std::string name_;
    std::string eventEmitterName_;
    std::vector<std::function<void()>> initializers_;
    std::vector<std::pair<std::string, MethodFn>> methods_;
    std::vector<std::pair<std::string, std::function<void(EventEmitterFn)>>> events_;
};

// Creates a module: registers it with the builder and returns the object that owns it.
using ModuleProvider = std::function<std::shared_ptr<void>(ReactModuleBuilder&)>;

// The package builder that package providers add their modules to.
class IReactPackageBuilder {
public:
    virtual ~IReactPackageBuilder() = default;
    virtual void AddModule(const std::string& name, ModuleProvider provider) = 0;
};

// Receives every event a module emits: emitter name, event name, arguments.
using EventSink = std::function<void(const std::string&, const std::string&, const JSValueArray&)>;

class ReactHost final : public IReactPackageBuilder {
public:
    struct ModuleInfo {
        std::string name;
        std::string eventEmitterName;
        std::vector<std::string> methods;
        std::vector<std::string> events;
    };

    explicit ReactHost(EventSink sink);
    ~ReactHost() override;
    ReactHost(const ReactHost&) = delete;
    ReactHost& operator=(const ReactHost&) = delete;

    void AddModule(const std::string& name, ModuleProvider provider) override;

    // Creates every module in the order added, then runs their initializers in order.
    void Start();
    // Destroys the modules (in reverse order); calls afterwards are rejected.
    void Stop();

    // Calls a promise method. An unknown module or method rejects the promise.
    void Call(const std::string& module, const std::string& method, JSValueArray args,
              ReactPromise promise);

    std::vector<ModuleInfo> Modules() const;

private:
    struct Module {
        ModuleInfo info;
        std::map<std::string, MethodFn> methods;
        std::shared_ptr<void> object;
    };

    EventSink sink_;
    std::vector<std::pair<std::string, ModuleProvider>> providers_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Module>> modules_;
};

}  // namespace mossfeather
