/*
 * Converts between in-process snapshots and their D-Bus wire structs, and between result codes and
 * D-Bus error names. A keyboard becomes layers of rows of cells. Each cell, icon and action is a
 * vector of zero or one element, which stands in for "absent". Text crosses as raw UTF-16 units or
 * raw bytes and comes back unchanged through the matching From function. Codes map to names
 * through a fixed table with an eight-digit hex fallback. FromBusError also folds the bus's own
 * error names into a few codes.
 */
#include "api/DbusWire.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <utility>

#include "api/Utf.h"

namespace MossfeatherDaemon::dbus {

namespace {

// One known code and the suffix of its error name. Both lookups scan the table in order, so a code
// or name listed twice resolves to its first entry.
struct NamedCode {
    std::int32_t code;
    const char* name;
};

constexpr std::array kNamedCodes = {
    NamedCode{E_FAIL_, "Failed"},
    NamedCode{E_INVALIDARG_, "InvalidArgument"},
    NamedCode{CLASS_E_CLASSNOTAVAILABLE_, "ClassNotAvailable"},
    NamedCode{RPC_E_DISCONNECTED_, "Disconnected"},
    NamedCode{RPC_S_SERVER_UNAVAILABLE_, "ServerUnavailable"},
    NamedCode{JSCRIPT_E_CANTEXECUTE_, "CantExecute"},
    NamedCode{E_ACCESSDENIED_, "AccessDenied"},
};

constexpr std::string_view kHResultPrefix = "HResult_";

// substr clamps to the text's length, so a text shorter than the prefix simply compares unequal;
// nothing is thrown.
bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Fields are laid out in A, R, G, B order to match WireColor, and FromWire reads the same
// positions back.
WireColor ToWire(const Color& c) {
    return WireColor{c.A, c.R, c.G, c.B};
}

Color FromWire(const WireColor& c) {
    return Color{std::get<0>(c), std::get<1>(c), std::get<2>(c), std::get<3>(c)};
}

// An absent icon or action becomes an empty vector and a present one a single-element vector, so
// the wire form never needs a null.
WireKey KeyToWire(const IKey& key) {
    const auto size = key.Size();
    std::vector<WireIcon> icon;
    if (const auto i = key.Icon()) {
        icon.emplace_back(i->Type(), i->Id());
    }
    std::vector<WireAction> action;
    if (const auto a = key.Action()) {
        action.emplace_back(a->Type(), a->Macros());
    }
    return WireKey{WireSize{size.Width, size.Height},
                   std::move(icon),
                   key.Orientation(),
                   std::move(action),
                   ToWire(key.InactiveColor()),
                   ToWire(key.ActiveColor())};
}

std::shared_ptr<IKey> KeyFromWire(const WireKey& wire) {
    KeyFields fields;
    const auto& size = std::get<0>(wire);
    // WireSize carries doubles, so the float size is widened on the way out and narrowed back
    // here.
    fields.size =
        Size{static_cast<float>(std::get<0>(size)), static_cast<float>(std::get<1>(size))};
    // Only the first element is read; any further icon or action entries in the vector are
    // ignored.
    if (const auto& icon = std::get<1>(wire); !icon.empty()) {
        fields.icon = std::make_shared<MossfeatherIcon>(std::get<0>(icon[0]), std::get<1>(icon[0]));
    }
    fields.orientation = std::get<2>(wire);
    if (const auto& action = std::get<3>(wire); !action.empty()) {
        fields.action = std::make_shared<KeyAction>(std::get<0>(action[0]), std::get<1>(action[0]));
    }
    fields.inactiveColor = FromWire(std::get<4>(wire));
    fields.activeColor = FromWire(std::get<5>(wire));
    return std::make_shared<Key>(std::move(fields));
}

}  // namespace

// Copies the code units as they are, with no validation, so U+0000 and unpaired surrogates survive
// the round trip through FromUnits.
Units ToUnits(std::u16string_view text) {
    return Units(text.begin(), text.end());
}

std::u16string FromUnits(const Units& units) {
    return std::u16string(units.begin(), units.end());
}

Bytes ToBytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

std::string FromBytes(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Walks layers, then rows, then keys. A null key becomes an empty cell, so cells keep their
// positions: a row of key, null, key becomes [[k], [], [k]].
WireKeyboard ToWire(IKeyboard& keyboard) {
    std::vector<WireLayer> layers;
    for (const auto& layer : keyboard.Layers()) {
        std::vector<WireRow> rows;
        for (const auto& row : layer->Keys()) {
            WireRow cells;
            cells.reserve(row.size());
            for (const auto& key : row) {
                WireCell cell;
                if (key) {
                    cell.push_back(KeyToWire(*key));
                }
                cells.push_back(std::move(cell));
            }
            rows.push_back(std::move(cells));
        }
        layers.emplace_back(layer->Type(), std::move(rows));
    }
    std::vector<Units> paths;
    for (const auto& path : keyboard.AppPaths()) {
        paths.push_back(ToUnits(path));
    }
    // Any IKeyboard that is not a Keyboard yields null here and falls back to the UTF-8 form of
    // its Id.
    const auto* concrete = dynamic_cast<const Keyboard*>(&keyboard);
    const std::string deviceId = concrete ? concrete->DeviceId() : Utf16ToUtf8(keyboard.Id());
    return WireKeyboard{ToUnits(keyboard.Id()),     ToUnits(keyboard.Name()), keyboard.Model(),
                        keyboard.FirmwareVersion(), std::move(layers),        std::move(paths),
                        ToBytes(deviceId)};
}

std::shared_ptr<Keyboard> FromWire(const WireKeyboard& wire,
                                   std::shared_ptr<KeyboardControl> control) {
    KeyboardFields fields;
    fields.id = FromUnits(std::get<0>(wire));
    fields.name = FromUnits(std::get<1>(wire));
    fields.model = std::get<2>(wire);
    fields.firmwareVersion = std::get<3>(wire);
    for (const auto& layer : std::get<4>(wire)) {
        std::vector<KeyRow> rows;
        for (const auto& row : std::get<1>(layer)) {
            KeyRow keys;
            keys.reserve(row.size());
            for (const auto& cell : row) {
                // An empty cell becomes a null key, undoing ToWire so the keys after it keep their
                // column.
                keys.push_back(cell.empty() ? nullptr : KeyFromWire(cell[0]));
            }
            rows.push_back(std::move(keys));
        }
        fields.layers.push_back(std::make_shared<Layer>(std::get<0>(layer), std::move(rows)));
    }
    for (const auto& path : std::get<5>(wire)) {
        fields.appPaths.push_back(FromUnits(path));
    }
    fields.deviceId = FromBytes(std::get<6>(wire));
    return std::make_shared<Keyboard>(std::move(fields), std::move(control));
}

// Scans the table first. An unknown code is written as eight uppercase hex digits of its unsigned
// bits. For example, if 0x00000010 is not in the table, it becomes kErrorPrefix +
// "HResult_00000010".
std::string ErrorNameOf(std::int32_t code) {
    for (const auto& named : kNamedCodes) {
        if (named.code == code) {
            return std::string(kErrorPrefix) + named.name;
        }
    }
    // The buffer holds eight hex digits plus the terminator. The unsigned cast means a negative
    // code prints as its full eight-digit bit pattern, with no minus sign.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", static_cast<std::uint32_t>(code));
    return std::string(kErrorPrefix) + std::string(kHResultPrefix) + hex;
}

// Inverse of ErrorNameOf. It strips kErrorPrefix, tries the table names, then accepts only
// "HResult_" followed by exactly eight hex digits. from_chars takes either case, so
// "HResult_8007000e" parses, while seven digits, a sign or trailing text return none.
std::optional<std::int32_t> CodeOfErrorName(std::string_view name) {
    if (!StartsWith(name, kErrorPrefix)) {
        return std::nullopt;
    }
    const auto rest = name.substr(std::string_view(kErrorPrefix).size());
    for (const auto& named : kNamedCodes) {
        if (rest == named.name) {
            return named.code;
        }
    }
    if (!StartsWith(rest, kHResultPrefix)) {
        return std::nullopt;
    }
    const auto hex = rest.substr(kHResultPrefix.size());
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
    // The length and end checks reject short, long or partly numeric suffixes. With exactly eight
    // hex digits the value always fits in 32 bits.
    if (hex.size() != 8 || error != std::errc() || end != hex.data() + hex.size()) {
        return std::nullopt;
    }
    // The cast gives back the bit pattern, so "FFFFFFFF" returns -1, undoing the unsigned cast in
    // ErrorNameOf.
    return static_cast<std::int32_t>(value);
}

sdbus::Error ToBusError(const hresult_error& error) {
    return sdbus::Error(ErrorNameOf(error.code()), error.message());
}

// Checks in a fixed order: our own names, then the bus's AccessDenied, then the gone-object names,
// then the unreachable-daemon names. Anything else becomes E_FAIL_, with the original name
// appended to the message.
hresult_error FromBusError(const sdbus::Error& error) {
    const std::string& name = error.getName();
    if (const auto code = CodeOfErrorName(name)) {
        return hresult_error(*code, error.getMessage());
    }
    if (name == kAccessDeniedError) {
        return hresult_error(E_ACCESSDENIED_, error.getMessage());
    }
    static constexpr std::string_view kGone[] = {
        "org.freedesktop.DBus.Error.UnknownObject",
        "org.freedesktop.DBus.Error.UnknownMethod",
        "org.freedesktop.DBus.Error.UnknownInterface",
    };
    for (const auto gone : kGone) {
        if (name == gone) {
            return hresult_error(RPC_E_DISCONNECTED_,
                                 "The daemon's object is gone: " + error.getMessage());
        }
    }
    static constexpr std::string_view kUnavailable[] = {
        "org.freedesktop.DBus.Error.ServiceUnknown",
        "org.freedesktop.DBus.Error.NameHasNoOwner",
        "org.freedesktop.DBus.Error.NoReply",
        "org.freedesktop.DBus.Error.NoServer",
        "org.freedesktop.DBus.Error.Disconnected",
        "org.freedesktop.DBus.Error.Timeout",
        "org.freedesktop.DBus.Error.TimedOut",
        "org.freedesktop.DBus.Error.Spawn.",
        "System.Error.ENOTCONN",
        "System.Error.ECONNRESET",
        "System.Error.ECONNREFUSED",
        "System.Error.ENOENT",
    };
    for (const auto unavailable : kUnavailable) {
        // An entry ending in '.' matches any name with that prefix, so
        // "org.freedesktop.DBus.Error.Spawn." covers every Spawn error. All other entries must
        // match exactly.
        if (unavailable.back() == '.' ? StartsWith(name, unavailable) : name == unavailable) {
            return hresult_error(RPC_S_SERVER_UNAVAILABLE_,
                                 std::string("The daemon ") + kBusName + " cannot be reached: " +
                                     error.getMessage() + " (" + name + ")");
        }
    }
    return hresult_error(E_FAIL_, error.getMessage() + " (" + name + ")");
}

}  // namespace MossfeatherDaemon::dbus
