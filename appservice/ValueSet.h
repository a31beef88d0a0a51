#pragma once

// A map from UTF-16 keys to typed values: the messages of the AppService connection.
// Every value keeps its exact type, so a reader that asks for an Int32 never sees a
// UInt32 or a String that happens to hold digits.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace mossfeather::platform {

class ValueSet;

// The value tags, also the type bytes of the wire codec.
enum class ValueType : std::uint8_t {
    Null = 0,
    String = 1,
    Int32 = 2,
    UInt32 = 3,
    UInt64 = 4,
    UInt8 = 5,
    Boolean = 6,
    ValueSet = 7,
};

// One boxed value. A nested ValueSet is shared and immutable once boxed.
class Value {
public:
    Value() = default;  // null
    Value(const ValueSet& set);
    Value(ValueSet&& set);

    ValueType Type() const { return static_cast<ValueType>(v_.index()); }
    bool IsNull() const { return Type() == ValueType::Null; }

    // Each returns the value only when it has exactly that type.
    const std::u16string* TryString() const { return std::get_if<1>(&v_); }
    std::optional<std::int32_t> TryInt32() const { return Get<2>(); }
    std::optional<std::uint32_t> TryUInt32() const { return Get<3>(); }
    std::optional<std::uint64_t> TryUInt64() const { return Get<4>(); }
    std::optional<std::uint8_t> TryUInt8() const { return Get<5>(); }
    std::optional<bool> TryBoolean() const { return Get<6>(); }
    const ValueSet* TryValueSet() const;

    friend bool operator==(const Value& a, const Value& b);

private:
    friend struct PropertyValue;
    using Storage =
        std::variant<std::monostate, std::u16string, std::int32_t, std::uint32_t, std::uint64_t,
                     std::uint8_t, bool, std::shared_ptr<const ValueSet>>;
    explicit Value(Storage v) : v_(std::move(v)) {}

    template <std::size_t I>
    std::optional<std::variant_alternative_t<I, Storage>> Get() const {
        if (auto* p = std::get_if<I>(&v_)) {
            return *p;
        }
        return std::nullopt;
    }

    Storage v_;
};

// The boxing factories.
struct PropertyValue {
    static Value CreateString(std::u16string v) { return Value(Value::Storage(std::move(v))); }
    static Value CreateInt32(std::int32_t v) {
        return Value(Value::Storage(std::in_place_index<2>, v));
    }
    static Value CreateUInt32(std::uint32_t v) {
        return Value(Value::Storage(std::in_place_index<3>, v));
    }
    static Value CreateUInt64(std::uint64_t v) {
        return Value(Value::Storage(std::in_place_index<4>, v));
    }
    static Value CreateUInt8(std::uint8_t v) {
        return Value(Value::Storage(std::in_place_index<5>, v));
    }
    static Value CreateBoolean(bool v) { return Value(Value::Storage(std::in_place_index<6>, v)); }
};

class ValueSet {
public:
    using Map = std::map<std::u16string, Value, std::less<>>;

    // Inserts or replaces.
    void Insert(std::u16string key, Value value) {
        map_.insert_or_assign(std::move(key), std::move(value));
    }
    bool HasKey(std::u16string_view key) const { return map_.find(key) != map_.end(); }
    // Null when the key is missing; a present null value is a Value of type Null.
    const Value* Lookup(std::u16string_view key) const {
        auto it = map_.find(key);
        return it == map_.end() ? nullptr : &it->second;
    }
    bool Remove(std::u16string_view key) {
        auto it = map_.find(key);
        if (it == map_.end()) {
            return false;
        }
        map_.erase(it);
        return true;
    }
    std::size_t Size() const { return map_.size(); }
    bool Empty() const { return map_.empty(); }
    Map::const_iterator begin() const { return map_.begin(); }
    Map::const_iterator end() const { return map_.end(); }

    friend bool operator==(const ValueSet& a, const ValueSet& b) { return a.map_ == b.map_; }

private:
    Map map_;
};

}  // namespace mossfeather::platform
