/*
 * Builds and reads the ValueSet messages exchanged with the bridge: requests carry a "method"
 * string, replies a "result", "keyboards" or failure key, and notifications a "type". The read
 * helpers give an empty string, -1, a fallback or nullopt when a key is absent or holds another
 * type. Lists become sets with a "count" key and items under decimal keys "0", "1" and so on,
 * which ReadIndexedValueSet turns back into pointers. KeyboardList walks keyboards, their layers,
 * the rows of keys and each key's action into nested records, throwing std::runtime_error on a
 * missing keyboard, layer or action.
 */
#include "appservice/BridgeMessages.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace mossfeather::bridge {

namespace {

// Widens the decimal digits of i one char at a time to UTF-16, so 12 becomes u"12"; these strings
// are the item keys of indexed sets.
std::u16string Index(std::size_t i) {
    std::u16string out;
    const std::string digits = std::to_string(i);
    out.assign(digits.begin(), digits.end());
    return out;
}

// A key's size in whole grid units, truncated toward zero; nothing below zero.
std::uint32_t Truncated(float v) {
    // The negated test also sends NaN to 0, since every comparison with NaN is false.
    if (!(v > 0)) {
        return 0;
    }
    // Values at or above the largest u32 saturate; below that the cast truncates, so 2.75 gives 2.
    if (v >= static_cast<float>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(v);
}

// A color whose four channels are all zero counts as unset, and KeyRecord then leaves its key out.
bool IsSet(const MossfeatherDaemon::Color& c) {
    return c.A != 0 || c.R != 0 || c.G != 0 || c.B != 0;
}

ValueSet WithMethod(std::u16string_view method) {
    ValueSet m;
    m.Insert(u"method", PropertyValue::CreateString(std::u16string(method)));
    return m;
}

void PutString(ValueSet& m, std::u16string_view key, std::u16string_view v) {
    m.Insert(std::u16string(key), PropertyValue::CreateString(std::u16string(v)));
}

void PutInt32(ValueSet& m, std::u16string_view key, std::int32_t v) {
    m.Insert(std::u16string(key), PropertyValue::CreateInt32(v));
}

}  // namespace

// --- reading rules ----------------------------------------------------------------------

std::u16string ReadString(const ValueSet& message, std::u16string_view key) {
    const Value* v = message.Lookup(key);
    const std::u16string* s = v ? v->TryString() : nullptr;
    return s ? *s : std::u16string();
}

// A missing key and a value that is not an Int32 both give -1, which callers cannot tell apart
// from a sent -1.
std::int32_t ReadInt32(const ValueSet& message, std::u16string_view key) {
    const Value* v = message.Lookup(key);
    return v ? v->TryInt32().value_or(-1) : -1;
}

// Delegates to the optional overload, so a present value of another type also yields fallback.
bool ReadBoolean(const ValueSet& message, std::u16string_view key, bool fallback) {
    return ReadBoolean(message, key).value_or(fallback);
}

std::optional<std::uint32_t> ReadUInt32(const ValueSet& message, std::u16string_view key) {
    const Value* v = message.Lookup(key);
    return v ? v->TryUInt32() : std::nullopt;
}

std::optional<std::uint64_t> ReadUInt64(const ValueSet& message, std::u16string_view key) {
    const Value* v = message.Lookup(key);
    return v ? v->TryUInt64() : std::nullopt;
}

std::optional<std::uint8_t> ReadUInt8(const ValueSet& message, std::u16string_view key) {
    const Value* v = message.Lookup(key);
    return v ? v->TryUInt8() : std::nullopt;
}

std::optional<bool> ReadBoolean(const ValueSet& message, std::u16string_view key) {
    const Value* v = message.Lookup(key);
    return v ? v->TryBoolean() : std::nullopt;
}

const ValueSet* ReadValueSet(const ValueSet& message, std::u16string_view key) {
    const Value* v = message.Lookup(key);
    return v ? v->TryValueSet() : nullptr;
}

// --- requests -----------------------------------------------------------------------------

ValueSet BridgeRequest::Method(std::u16string_view method) {
    return WithMethod(method);
}

ValueSet BridgeRequest::SimulateKeyPress(std::u16string_view keyboardId,
                                         std::u16string_view executablePath, std::int32_t layer,
                                         std::int32_t x, std::int32_t y) {
    ValueSet m = WithMethod(method::kSimulateKeyPress);
    PutString(m, u"keyboardId", keyboardId);
    PutString(m, u"executablePath", executablePath);
    PutInt32(m, u"layer", layer);
    PutInt32(m, u"x", x);
    PutInt32(m, u"y", y);
    return m;
}

ValueSet BridgeRequest::WithKeyboard(std::u16string_view method, std::u16string_view keyboardId) {
    ValueSet m = WithMethod(method);
    PutString(m, u"keyboardId", keyboardId);
    return m;
}

ValueSet BridgeRequest::SetLed(std::u16string_view keyboardId, std::int32_t x, std::int32_t y,
                               std::int32_t r, std::int32_t g, std::int32_t b,
                               std::int32_t animationType, std::int32_t animationData) {
    ValueSet m = WithKeyboard(method::kSetLed, keyboardId);
    PutInt32(m, u"x", x);
    PutInt32(m, u"y", y);
    PutInt32(m, u"r", r);
    PutInt32(m, u"g", g);
    PutInt32(m, u"b", b);
    PutInt32(m, u"animationType", animationType);
    PutInt32(m, u"animationData", animationData);
    return m;
}

ValueSet BridgeRequest::SetLedActiveColor(std::u16string_view keyboardId, std::int32_t layerType,
                                          std::int32_t x, std::int32_t y, std::int32_t r,
                                          std::int32_t g, std::int32_t b) {
    ValueSet m = WithKeyboard(method::kSetLedActiveColor, keyboardId);
    PutInt32(m, u"layerType", layerType);
    PutInt32(m, u"x", x);
    PutInt32(m, u"y", y);
    PutInt32(m, u"r", r);
    PutInt32(m, u"g", g);
    PutInt32(m, u"b", b);
    return m;
}

ValueSet BridgeRequest::UpdateDevice(std::u16string_view keyboardId, std::u16string_view config) {
    ValueSet m = WithKeyboard(method::kUpdateDevice, keyboardId);
    PutString(m, u"config", config);
    return m;
}

ValueSet BridgeRequest::ResetFirmware(std::u16string_view keyboardId, std::u16string_view model) {
    ValueSet m = WithKeyboard(method::kResetFirmware, keyboardId);
    PutString(m, u"model", model);
    return m;
}

ValueSet BridgeRequest::RecoverDevice(std::u16string_view model) {
    ValueSet m = WithMethod(method::kRecoverDevice);
    PutString(m, u"model", model);
    return m;
}

ValueSet BridgeRequest::SetCancelUpdate(bool cancel) {
    ValueSet m = WithMethod(method::kSetCancelUpdate);
    m.Insert(u"cancel", PropertyValue::CreateBoolean(cancel));
    return m;
}

// --- replies and notifications ------------------------------------------------------------

ValueSet BridgeReply::Result(bool result) {
    ValueSet m;
    m.Insert(u"result", PropertyValue::CreateBoolean(result));
    return m;
}

ValueSet BridgeReply::Result(std::uint32_t result) {
    ValueSet m;
    m.Insert(u"result", PropertyValue::CreateUInt32(result));
    return m;
}

ValueSet BridgeReply::Result(std::u16string result) {
    ValueSet m;
    m.Insert(u"result", PropertyValue::CreateString(std::move(result)));
    return m;
}

ValueSet BridgeReply::Keyboards(ValueSet keyboardList) {
    ValueSet m;
    m.Insert(u"keyboards", Value(std::move(keyboardList)));
    return m;
}

ValueSet BridgeReply::Failed(std::u16string reason) {
    ValueSet m;
    m.Insert(kFailedKey, PropertyValue::CreateString(std::move(reason)));
    return m;
}

ValueSet BridgeNotification::Make(std::u16string_view type) {
    ValueSet m;
    m.Insert(u"type", PropertyValue::CreateString(std::u16string(type)));
    return m;
}

ValueSet BridgeNotification::KeyboardVersionNewer(std::u16string name) {
    ValueSet m = Make(notification::kKeyboardVersionNewer);
    m.Insert(u"name", PropertyValue::CreateString(std::move(name)));
    return m;
}

// --- snapshot records ---------------------------------------------------------------------

ValueSet MakeIndexedValueSet(std::vector<Value> items) {
    // The u32 "count" goes in first and the items are moved in under "0" to count-1, so three
    // items give the keys count, 0, 1 and 2.
    ValueSet set;
    set.Insert(u"count", PropertyValue::CreateUInt32(static_cast<std::uint32_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i) {
        set.Insert(Index(i), std::move(items[i]));
    }
    return set;
}

std::optional<std::vector<const Value*>> ReadIndexedValueSet(const ValueSet& set) {
    // The "count" key takes a slot of its own, so n items need at least n+1 keys; count 3 needs
    // Size() of 4 or more. A missing or non-u32 count fails too.
    const auto count = ReadUInt32(set, u"count");
    // Every item has a key of its own, so a larger count cannot be met.
    if (!count || *count >= set.Size()) {
        return std::nullopt;
    }
    std::vector<const Value*> items;
    items.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
        // Any missing index fails the whole read; the returned pointers point into set and stay
        // valid only as long as it does.
        const Value* item = set.Lookup(Index(i));
        if (!item) {
            return std::nullopt;
        }
        items.push_back(item);
    }
    return items;
}

ValueSet ColorRecord(const MossfeatherDaemon::Color& color) {
    ValueSet set;
    // Only R, G and B are written; alpha is not part of the record.
    set.Insert(u"r", PropertyValue::CreateUInt8(color.R));
    set.Insert(u"g", PropertyValue::CreateUInt8(color.G));
    set.Insert(u"b", PropertyValue::CreateUInt8(color.B));
    return set;
}

ValueSet IconRecord(const MossfeatherDaemon::IMossfeatherIcon& icon) {
    ValueSet set;
    // Type 0 maps to "predefined" and every other value to "custom".
    set.Insert(u"type", PropertyValue::CreateString(icon.Type() == 0 ? u"predefined" : u"custom"));
    set.Insert(u"id", PropertyValue::CreateUInt64(icon.Id()));
    return set;
}

ValueSet MacroList(const std::vector<std::uint32_t>& macros) {
    std::vector<Value> items;
    items.reserve(macros.size());
    for (std::uint32_t m : macros) {
        items.push_back(PropertyValue::CreateUInt32(m));
    }
    return MakeIndexedValueSet(std::move(items));
}

ValueSet KeyRecord(const MossfeatherDaemon::IKey& key) {
    const auto action = key.Action();
    // A key without an action aborts the whole snapshot by throwing.
    if (!action) {
        throw std::runtime_error("key without an action");
    }
    ValueSet set;
    const auto size = key.Size();
    // Width and height go through Truncated, so fractions are dropped and negative sizes become 0.
    set.Insert(u"sizeX", PropertyValue::CreateUInt32(Truncated(size.Width)));
    set.Insert(u"sizeY", PropertyValue::CreateUInt32(Truncated(size.Height)));
    const auto icon = key.Icon();
    // A key without an icon still gets an "icon" entry, holding an empty Value.
    set.Insert(u"icon", icon ? Value(IconRecord(*icon)) : Value());
    set.Insert(u"orientation",
               PropertyValue::CreateUInt32(static_cast<std::uint32_t>(key.Orientation())));
    // Colors are written only when set, so for an all-zero color the key is absent.
    if (IsSet(key.InactiveColor())) {
        set.Insert(u"inactiveColor", ColorRecord(key.InactiveColor()));
    }
    if (IsSet(key.ActiveColor())) {
        set.Insert(u"activeColor", ColorRecord(key.ActiveColor()));
    }
    set.Insert(u"actionType",
               PropertyValue::CreateUInt32(static_cast<std::uint32_t>(action->Type())));
    set.Insert(u"actionMacros", MacroList(action->Macros()));
    return set;
}

ValueSet LayerRecord(MossfeatherDaemon::ILayer& layer) {
    std::vector<Value> rows;
    // Each row becomes an indexed set of cells, where a null key becomes an empty Value that keeps
    // later cells at their index; the rows then form a second indexed set under "keys".
    for (const auto& row : layer.Keys()) {
        std::vector<Value> cells;
        cells.reserve(row.size());
        for (const auto& key : row) {
            cells.push_back(key ? Value(KeyRecord(*key)) : Value());
        }
        rows.push_back(MakeIndexedValueSet(std::move(cells)));
    }
    ValueSet set;
    set.Insert(u"type", PropertyValue::CreateUInt32(static_cast<std::uint32_t>(layer.Type())));
    set.Insert(u"keys", MakeIndexedValueSet(std::move(rows)));
    return set;
}

ValueSet AppPathList(const std::vector<std::u16string>& appPaths) {
    ValueSet set;
    // Always writes exactly kAppPathCount entries, each a set with "appPath"; missing paths become
    // empty strings, paths past that count are dropped, and no "count" key is written.
    for (std::size_t i = 0; i < kAppPathCount; ++i) {
        ValueSet entry;
        entry.Insert(u"appPath",
                     PropertyValue::CreateString(i < appPaths.size() ? appPaths[i] : u""));
        set.Insert(Index(i), std::move(entry));
    }
    return set;
}

ValueSet KeyboardRecord(MossfeatherDaemon::IKeyboard& keyboard) {
    std::vector<Value> layers;
    for (const auto& layer : keyboard.Layers()) {
        // A null layer throws rather than being skipped, so layer indexes always follow the
        // keyboard's own order.
        if (!layer) {
            throw std::runtime_error("keyboard with a missing layer");
        }
        layers.push_back(LayerRecord(*layer));
    }
    ValueSet set;
    set.Insert(u"id", PropertyValue::CreateString(keyboard.Id()));
    set.Insert(u"name", PropertyValue::CreateString(keyboard.Name()));
    set.Insert(u"model", PropertyValue::CreateUInt32(static_cast<std::uint32_t>(keyboard.Model())));
    set.Insert(u"layers", MakeIndexedValueSet(std::move(layers)));
    set.Insert(u"appPaths", AppPathList(keyboard.AppPaths()));
    return set;
}

ValueSet KeyboardList(const std::vector<std::shared_ptr<MossfeatherDaemon::IKeyboard>>& keyboards) {
    std::vector<Value> items;
    for (const auto& keyboard : keyboards) {
        // A null keyboard likewise throws, so the caller gets either the full list or an
        // exception.
        if (!keyboard) {
            throw std::runtime_error("missing keyboard in the list");
        }
        items.push_back(KeyboardRecord(*keyboard));
    }
    return MakeIndexedValueSet(std::move(items));
}

}  // namespace mossfeather::bridge
