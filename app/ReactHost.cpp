/*
 * Implements JSValue's conversions, its JSON round trip and the ReactPromise and ReactHost
 * registry. Conversions follow JavaScript's rules for strings, numbers and truthiness. FromJson
 * bounds nesting depth before recursing. A promise's copies share one State that lets only one
 * settlement through. ReactHost runs each provider in Start to build a Module from its builder's
 * registrations and publishes the modules under mutex_. It then wires the emitters and runs the
 * initializers. Call and Modules read the published list, and Stop empties it.
 */
#include "app/ReactHost.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace mossfeather {

namespace {

// A function-local static that operator[] returns for misses, so the reference it hands out stays
// valid.
const JSValue& NullValue() {
    static const JSValue null;
    return null;
}

// std::to_chars without a format writes the shortest text that reads back as the same double, such
// as 0.5 as "0.5" and 1.0 as "1". Sixty-four characters hold any such text.
std::string NumberToString(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "Infinity" : "-Infinity";
    }
    if (value == 0) {
        return "0";  // also -0, as JavaScript writes it
    }
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

}  // namespace

// Casting a double outside int64's range is undefined, so both ends are checked first. For
// example, 3.9 gives 3, -3.9 gives -3 and 1e19 gives the maximum.
std::int64_t SaturatingInt64(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    // 2^63 is exactly representable; anything at or beyond it saturates.
    constexpr double limit = 9223372036854775808.0;
    if (value >= limit) {
        return std::numeric_limits<std::int64_t>::max();
    }
    // -2^63 is exactly the minimum int64, so values at or below it take the minimum.
    if (value <= -limit) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(value);
}

std::string JSValue::AsString() const {
    if (const auto* s = TryGetString()) {
        return *s;
    }
    if (const auto* b = TryGetBoolean()) {
        return *b ? "true" : "false";
    }
    if (const auto* d = TryGetDouble()) {
        return NumberToString(*d);
    }
    return {};
}

std::int64_t JSValue::AsInt64() const {
    if (const auto* d = TryGetDouble()) {
        return SaturatingInt64(*d);
    }
    if (const auto* b = TryGetBoolean()) {
        return *b ? 1 : 0;
    }
    if (const auto* s = TryGetString()) {
        // strtod skips leading whitespace. Only spaces are skipped after the number, so " 42 "
        // gives 42, while "42abc", "42\t" and "" give 0.
        const char* begin = s->c_str();
        char* end = nullptr;
        const double parsed = std::strtod(begin, &end);
        // The whole text, give or take blanks, must be the number.
        while (end && *end == ' ') {
            ++end;
        }
        if (end == begin || *end != '\0') {
            return 0;
        }
        return SaturatingInt64(parsed);
    }
    return 0;
}

bool JSValue::AsBoolean() const {
    if (const auto* b = TryGetBoolean()) {
        return *b;
    }
    if (const auto* d = TryGetDouble()) {
        return *d != 0 && !std::isnan(*d);
    }
    if (const auto* s = TryGetString()) {
        return !s->empty();
    }
    // Arrays and objects, even empty ones, are true.
    return !IsNull();
}

// A missing key, or a value that is not an object, gives the shared null.
const JSValue& JSValue::operator[](const std::string& key) const {
    if (const auto* object = TryGetObject()) {
        const auto it = object->find(key);
        if (it != object->end()) {
            return it->second;
        }
    }
    return NullValue();
}

const JSValue& JSValue::operator[](std::size_t index) const {
    if (const auto* array = TryGetArray(); array && index < array->size()) {
        return (*array)[index];
    }
    return NullValue();
}

nlohmann::json JSValue::ToJson() const {
    if (const auto* b = TryGetBoolean()) {
        return *b;
    }
    if (const auto* d = TryGetDouble()) {
        // JSON has no NaN or infinity; JavaScript's JSON.stringify writes null for them.
        if (!std::isfinite(*d)) {
            return nullptr;
        }
        // Whole numbers below 2^53 in magnitude are written as JSON integers, so 3.0 comes out as
        // 3 and -0 as 0. Larger or fractional values stay doubles.
        if (*d == std::trunc(*d) && std::abs(*d) < 9007199254740992.0) {
            return static_cast<std::int64_t>(*d);
        }
        return *d;
    }
    if (const auto* s = TryGetString()) {
        return *s;
    }
    if (const auto* array = TryGetArray()) {
        nlohmann::json out = nlohmann::json::array();
        for (const JSValue& item : *array) {
            out.push_back(item.ToJson());
        }
        return out;
    }
    if (const auto* object = TryGetObject()) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [key, item] : *object) {
            out[key] = item.ToJson();
        }
        return out;
    }
    return nullptr;
}

namespace {

// depth is 1 at the top. A container is refused only once depth exceeds kMaxDepth, so 64 nested
// arrays convert and a 65th level throws; scalars are accepted at any depth.
JSValue FromJsonAt(const nlohmann::json& json, int depth) {
    if (depth > JSValue::kMaxDepth && (json.is_array() || json.is_object())) {
        throw JSValueDepthError("JSON nested too deeply");
    }
    switch (json.type()) {
        case nlohmann::json::value_t::boolean:
            return JSValue(json.get<bool>());
        case nlohmann::json::value_t::number_integer:
        // Every JSON number becomes a double, so integers beyond 2^53 lose precision.
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            return JSValue(json.get<double>());
        case nlohmann::json::value_t::string:
            return JSValue(json.get<std::string>());
        case nlohmann::json::value_t::array: {
            JSValueArray array;
            array.reserve(json.size());
            for (const auto& item : json) {
                array.push_back(FromJsonAt(item, depth + 1));
            }
            return JSValue(std::move(array));
        }
        case nlohmann::json::value_t::object: {
            JSValueObject object;
            for (const auto& [key, item] : json.items()) {
                object.emplace(key, FromJsonAt(item, depth + 1));
            }
            return JSValue(std::move(object));
        }
        // JSON null, and any other JSON type, becomes null.
        default:
            return JSValue();
    }
}

}  // namespace

JSValue JSValue::FromJson(const nlohmann::json& json) {
    return FromJsonAt(json, 1);
}

// All copies of a promise share this state. Claim takes the mutex, so among concurrent Resolve and
// Reject calls exactly one runs its callback, and it does so after the lock is released.
struct ReactPromise::State {
    std::mutex mutex;
    bool settled = false;
    ResolveFn onResolve;
    RejectFn onReject;

    // Claims the settlement; true for the first caller only.
    bool Claim() {
        std::lock_guard lock(mutex);
        if (settled) {
            return false;
        }
        settled = true;
        return true;
    }

    // Runs when the last copy is dropped, and no other copy can settle the promise at that point.
    ~State() {
        if (!settled && onReject) {
            onReject("Promise destroyed.");
        }
    }
};

ReactPromise::ReactPromise(ResolveFn onResolve, RejectFn onReject)
    : state_(std::make_shared<State>()) {
    state_->onResolve = std::move(onResolve);
    state_->onReject = std::move(onReject);
}

// The callback runs on the calling thread, outside the state's mutex.
void ReactPromise::Resolve(const JSValue& value) const {
    if (state_->Claim() && state_->onResolve) {
        state_->onResolve(value);
    }
}

void ReactPromise::Reject(const std::string& message) const {
    if (state_->Claim() && state_->onReject) {
        state_->onReject(message);
    }
}

void ReactModuleBuilder::AddInitializer(std::function<void()> initializer) {
    initializers_.push_back(std::move(initializer));
}

void ReactModuleBuilder::AddMethod(std::string name, MethodFn method) {
    methods_.emplace_back(std::move(name), std::move(method));
}

void ReactModuleBuilder::AddEvent(std::string name,
                                  std::function<void(EventEmitterFn)> setEmitter) {
    events_.emplace_back(std::move(name), std::move(setEmitter));
}

ReactHost::ReactHost(EventSink sink) : sink_(std::move(sink)) {}

ReactHost::~ReactHost() {
    Stop();
}

void ReactHost::AddModule(const std::string& name, ModuleProvider provider) {
    providers_.emplace_back(name, std::move(provider));
}

// The providers run without mutex_ held. A module takes its registration name unless the builder
// set one. For a duplicate method name, info.methods lists the name twice while the method map
// keeps only the first.
void ReactHost::Start() {
    std::vector<std::pair<std::shared_ptr<Module>, ReactModuleBuilder>> created;
    for (auto& [name, provider] : providers_) {
        ReactModuleBuilder builder;
        auto module = std::make_shared<Module>();
        module->object = provider(builder);
        module->info.name = builder.name_.empty() ? name : builder.name_;
        module->info.eventEmitterName = builder.eventEmitterName_;
        for (auto& [methodName, method] : builder.methods_) {
            module->info.methods.push_back(methodName);
            module->methods.emplace(methodName, method);
        }
        for (const auto& event : builder.events_) {
            module->info.events.push_back(event.first);
        }
        created.emplace_back(std::move(module), std::move(builder));
    }
    {
        // The modules become visible to Call and Modules before any emitter is set or any
        // initializer runs.
        std::lock_guard lock(mutex_);
        for (const auto& entry : created) {
            modules_.push_back(entry.first);
        }
    }
    // Emitters first, then initializers, each in the order registered.
    for (auto& [module, builder] : created) {
        for (auto& [eventName, setEmitter] : builder.events_) {
            // The emitter captures copies of the sink and the two names but not the module, so
            // holding it does not keep the module alive.
            setEmitter([sink = sink_, emitter = module->info.eventEmitterName,
                        name = eventName](JSValueArray args) { sink(emitter, name, args); });
        }
        for (auto& initializer : builder.initializers_) {
            initializer();
        }
    }
}

// The swap empties the registry under the lock, so a later Call rejects with "Unknown module". The
// references are then dropped newest first, outside the lock, and a module is destroyed only when
// its last reference goes.
void ReactHost::Stop() {
    std::vector<std::shared_ptr<Module>> modules;
    {
        std::lock_guard lock(mutex_);
        modules.swap(modules_);
    }
    while (!modules.empty()) {
        modules.pop_back();
    }
}

void ReactHost::Call(const std::string& module, const std::string& method, JSValueArray args,
                     ReactPromise promise) {
    std::shared_ptr<Module> found;
    {
        std::lock_guard lock(mutex_);
        // Modules are matched by their final info.name, and the first match wins.
        for (const auto& candidate : modules_) {
            if (candidate->info.name == module) {
                found = candidate;
                break;
            }
        }
    }
    if (!found) {
        promise.Reject("Unknown module " + module);
        return;
    }
    const auto it = found->methods.find(method);
    if (it == found->methods.end()) {
        promise.Reject("Unknown method " + module + "." + method);
        return;
    }
    // The method runs outside mutex_, and found keeps its module alive for the whole call, even if
    // Stop runs meanwhile.
    it->second(std::move(args), std::move(promise));
}

// Returns copies of each module's info, taken under the lock.
std::vector<ReactHost::ModuleInfo> ReactHost::Modules() const {
    std::lock_guard lock(mutex_);
    std::vector<ModuleInfo> infos;
    for (const auto& module : modules_) {
        infos.push_back(module->info);
    }
    return infos;
}

}  // namespace mossfeather
