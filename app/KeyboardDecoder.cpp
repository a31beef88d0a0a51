/*
 * Turns the daemon's keyboard reply, a nested tree of ValueSets, into JSValue arrays and objects
 * for JavaScript. Lists are records with a "count" entry and items keyed "0", "1" and so on; each
 * decoder walks one level and calls the next. A required value that is missing or of the wrong
 * boxed type throws KeyboardDecodeError, which aborts the whole reply. Optional parts become null
 * or an empty array.
 */
#include "app/KeyboardDecoder.h"

#include <string>

#include "api/Utf.h"

namespace mossfeather::KeyboardDecoder {

using platform::Value;
using platform::ValueSet;

namespace {

// The value under key; null values count as missing.
const Value* LookUp(const ValueSet& set, std::u16string_view key) {
    const Value* value = set.Lookup(key);
    // A value boxed as null is treated the same as an absent key, so callers test one pointer.
    return value && !value->IsNull() ? value : nullptr;
}

std::u16string IndexKey(std::uint32_t i) {
    // Only ASCII digits, so widening each char to char16_t is exact.
    const std::string digits = std::to_string(i);
    return std::u16string(digits.begin(), digits.end());
}

std::string Utf8(const std::u16string& text) {
    return MossfeatherDaemon::Utf16ToUtf8(text);
}

// A required number: present and boxed with exactly the type that get reads.
template <auto Get>
auto Required(const ValueSet& set, std::u16string_view key) {
    const Value* value = LookUp(set, key);
    // Get is a Try accessor that gives nullopt for another boxed type, so a value stored as a
    // different number type fails as well.
    const auto number = value ? (value->*Get)() : std::nullopt;
    if (!number) {
        throw KeyboardDecodeError();
    }
    return *number;
}

std::uint32_t RequiredUInt32(const ValueSet& set, std::u16string_view key) {
    return Required<&Value::TryUInt32>(set, key);
}

std::string RequiredString(const ValueSet& set, std::u16string_view key) {
    const Value* value = LookUp(set, key);
    const std::u16string* text = value ? value->TryString() : nullptr;
    if (!text) {
        throw KeyboardDecodeError();
    }
    return Utf8(*text);
}

// A list's item count. A list cannot hold more items than it has entries, so a larger
// count is an error rather than a walk over billions of absent items.
std::uint32_t BoundedCount(const ValueSet& set, std::uint32_t count) {
    // Example: a count of 4000000000 in a set of three entries throws at once.
    if (count > set.Size()) {
        throw KeyboardDecodeError();
    }
    return count;
}

// A record under key: missing gives an empty array, present but not a record throws.
template <typename Decode>
JSValue OptionalRecord(const ValueSet& set, std::u16string_view key, Decode decode) {
    const Value* value = LookUp(set, key);
    if (!value) {
        // An absent record decodes as an empty array, even where a present one decodes to an
        // object.
        return JSValue(JSValueArray{});
    }
    const ValueSet* record = value->TryValueSet();
    if (!record) {
        throw KeyboardDecodeError();
    }
    return decode(*record);
}

}  // namespace

std::optional<JSValue> DecodeKeyboards(const ValueSet& reply) {
    const Value* value = LookUp(reply, u"keyboards");
    const ValueSet* list = value ? value->TryValueSet() : nullptr;
    if (!list) {
        // Nullopt means the reply has no keyboard list, which differs from an empty list.
        return std::nullopt;
    }
    const Value* countValue = LookUp(*list, u"count");
    const auto count = countValue ? countValue->TryUInt32() : std::nullopt;
    // A missing count yields zero keyboards, but an oversized count throws.
    const std::uint32_t n = count ? BoundedCount(*list, *count) : 0;

    JSValueArray keyboards;
    for (std::uint32_t i = 0; i < n; ++i) {
        const Value* item = LookUp(*list, IndexKey(i));
        const ValueSet* record = item ? item->TryValueSet() : nullptr;
        if (!record) {
            // Unlike DecodeIndexedObjects, an item that is not a record is dropped, so the output
            // indices can shift.
            continue;
        }
        JSValueObject keyboard;
        const Value* id = LookUp(*record, u"id");
        keyboard["id"] = id && id->TryString() ? Utf8(*id->TryString()) : "unknown id";
        const Value* name = LookUp(*record, u"name");
        keyboard["name"] = name && name->TryString() ? Utf8(*name->TryString()) : "unknown name";
        const Value* model = LookUp(*record, u"model");
        // A model that is not a uint32 becomes 0 instead of an error.
        keyboard["model"] = JSValue(model ? model->TryUInt32().value_or(0) : 0u);
        keyboard["layers"] = OptionalRecord(*record, u"layers", [](const ValueSet& layers) {
            return DecodeIndexedObjects(layers, DecodeLayer);
        });
        keyboard["appPaths"] = OptionalRecord(*record, u"appPaths", DecodeAppPaths);
        keyboards.emplace_back(std::move(keyboard));
    }
    return JSValue(std::move(keyboards));
}

JSValue DecodeIndexedObjects(const ValueSet& set, const Converter& convert) {
    const std::uint32_t n = BoundedCount(set, RequiredUInt32(set, u"count"));
    JSValueArray items;
    items.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const Value* item = LookUp(set, IndexKey(i));
        const ValueSet* record = item ? item->TryValueSet() : nullptr;
        // A missing or non-record item becomes null, so each output index matches its input index.
        items.push_back(record ? convert(*record) : JSValue());
    }
    return JSValue(std::move(items));
}

JSValue DecodeKeyRows(const ValueSet& grid) {
    return DecodeIndexedObjects(grid, DecodeKeyRow);
}

JSValue DecodeKeyRow(const ValueSet& row) {
    return DecodeIndexedObjects(row, DecodeKey);
}

JSValue DecodeLayer(const ValueSet& layer) {
    JSValueObject out;
    out["type"] = JSValue(RequiredUInt32(layer, u"type"));
    out["keys"] = OptionalRecord(layer, u"keys", DecodeKeyRows);
    return JSValue(std::move(out));
}

JSValue DecodeKey(const ValueSet& key) {
    JSValueObject out;
    // Each required field throws when absent, and the error ends decoding of the whole reply.
    const std::uint32_t sizeX = RequiredUInt32(key, u"sizeX");
    const std::uint32_t sizeY = RequiredUInt32(key, u"sizeY");
    out["size"] = JSValueObject{{"x", JSValue(sizeX)}, {"y", JSValue(sizeY)}};
    out["icon"] = DecodeIcon(LookUp(key, u"icon"));
    out["orientation"] = JSValue(RequiredUInt32(key, u"orientation"));
    out["inactiveColor"] = DecodeColor(LookUp(key, u"inactiveColor"));
    out["activeColor"] = DecodeColor(LookUp(key, u"activeColor"));
    const std::uint32_t actionType = RequiredUInt32(key, u"actionType");
    JSValue macros = OptionalRecord(key, u"actionMacros", DecodeUInt32Array);
    out["action"] = JSValueObject{{"type", JSValue(actionType)}, {"macros", std::move(macros)}};
    return JSValue(std::move(out));
}

JSValue DecodeIcon(const Value* value) {
    const ValueSet* icon = value ? value->TryValueSet() : nullptr;
    if (!icon) {
        return JSValue();
    }
    std::string type = RequiredString(*icon, u"type");
    // The id travels unsigned and is kept as a signed 64-bit number.
    const auto id = static_cast<std::int64_t>(Required<&Value::TryUInt64>(*icon, u"id"));
    return JSValueObject{{"type", JSValue(std::move(type))}, {"id", JSValue(id)}};
}

JSValue DecodeColor(const Value* value) {
    const ValueSet* color = value ? value->TryValueSet() : nullptr;
    if (!color) {
        return JSValue();
    }
    // Each channel must be boxed as a uint8 and is widened for the JSValue.
    const std::uint32_t r = Required<&Value::TryUInt8>(*color, u"r");
    const std::uint32_t g = Required<&Value::TryUInt8>(*color, u"g");
    const std::uint32_t b = Required<&Value::TryUInt8>(*color, u"b");
    return JSValueObject{{"r", JSValue(r)}, {"g", JSValue(g)}, {"b", JSValue(b)}};
}

JSValue DecodeUInt32Array(const ValueSet& list) {
    const std::uint32_t n = BoundedCount(list, RequiredUInt32(list, u"count"));
    JSValueArray items;
    items.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const Value* item = LookUp(list, IndexKey(i));
        const auto number = item ? item->TryUInt32() : std::nullopt;
        if (number) {
            items.emplace_back(*number);
        } else {
            // A missing or non-uint32 item becomes null so later items keep their positions.
            items.emplace_back();
        }
    }
    return JSValue(std::move(items));
}

JSValue DecodeAppPaths(const ValueSet& paths) {
    JSValueArray items;
    // No count is read: the result always has 8 slots. An empty slot is null, while a present
    // record without an appPath string throws.
    for (std::uint32_t i = 0; i < 8; ++i) {
        const Value* item = LookUp(paths, IndexKey(i));
        const ValueSet* record = item ? item->TryValueSet() : nullptr;
        items.push_back(record ? JSValue(RequiredString(*record, u"appPath")) : JSValue());
    }
    return JSValue(std::move(items));
}

}  // namespace mossfeather::KeyboardDecoder
