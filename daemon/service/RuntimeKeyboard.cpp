/*
 * Converts native keyboards into API Keyboard objects and implements KeyboardControl against the
 * live core. FromNative copies a keyboard's identity, layers, keys and application paths into
 * value fields, mapping icons, actions and colours through the helpers above it.
 * NativeKeyboardControl resolves the core on each call, finds the keyboard by device id under the
 * core's shared observer lock and applies the change while that lock is held. Out-of-range
 * coordinates make the LED and key-press calls return quietly, whereas an unknown device id throws
 * once a core exists.
 */
#include "daemon/service/RuntimeKeyboard.h"

#include <mutex>
#include <shared_mutex>
#include <utility>
#include <variant>

#include "api/Utf.h"
#include "daemon/core/KeyboardAction.h"

namespace MossfeatherDaemon {

namespace {

// An absent colour gives a default Color; a present one is fully opaque, with alpha 255.
Color ColorOf(const std::optional<mossfeather::Rgb>& colour) {
    if (!colour) {
        return {};
    }
    return Color{255, colour->r, colour->g, colour->b};
}

// Kind 0 marks a predefined icon and kind 1 a custom one; no icon gives a null pointer.
std::shared_ptr<IMossfeatherIcon> IconOf(const std::optional<mossfeather::KeyIcon>& icon) {
    if (!icon) {
        return nullptr;
    }
    if (const auto* predefined = std::get_if<mossfeather::PredefinedIcon>(&*icon)) {
        // The predefined number is a 32-bit value, widened with its sign.
        const auto id = static_cast<std::int64_t>(static_cast<std::int32_t>(predefined->id));
        // A predefined id with bit pattern 0xFFFFFFFF becomes 0xFFFFFFFFFFFFFFFF, not
        // 0x00000000FFFFFFFF.
        return std::make_shared<MossfeatherIcon>(0, static_cast<std::uint64_t>(id));
    }
    return std::make_shared<MossfeatherIcon>(1, std::get<mossfeather::CustomIcon>(*icon).id);
}

// A null action and any action that is not a macro action both fail the dynamic_cast and become
// type 0 with no codes.
std::shared_ptr<IKeyAction> ActionOf(const mossfeather::KeyboardAction* action) {
    const auto* macros = dynamic_cast<const mossfeather::KeyboardActionMacrosWindows*>(action);
    if (!macros) {
        return std::make_shared<KeyAction>(0, std::vector<std::uint32_t>{});
    }
    // Key codes belong only to a user key combination.
    std::vector<std::uint32_t> codes;
    if (macros->ActionType() == 0) {
        codes = macros->KeyCodes();
    }
    return std::make_shared<KeyAction>(macros->ActionType(), std::move(codes));
}

// Width and height become floats, and each optional part maps to null or a default when absent.
std::shared_ptr<IKey> KeyOf(const mossfeather::KeyConfig& key) {
    KeyFields fields;
    fields.size = Size{static_cast<float>(key.width), static_cast<float>(key.height)};
    fields.icon = IconOf(key.icon);
    fields.orientation = key.orientation;
    fields.action = ActionOf(key.action.get());
    fields.inactiveColor = ColorOf(key.inactiveColor);
    fields.activeColor = ColorOf(key.activeColor);
    return std::make_shared<Key>(std::move(fields));
}

bool IsByte(std::int32_t value) {
    return value >= 0 && value <= 255;
}

// Keeps the low eight bits: 300 gives 44 and -1 gives 255.
std::uint8_t LowByte(std::int32_t value) {
    return static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) & 0xFF);
}

}  // namespace

std::shared_ptr<Keyboard> FromNative(const mossfeather::Keyboard& native,
                                     std::shared_ptr<KeyboardControl> control) {
    KeyboardFields fields;
    fields.id = Utf8ToUtf16(native.DeviceId());
    fields.name = Utf8ToUtf16(native.Name());
    fields.model = native.Model();
    fields.firmwareVersion = native.FirmwareVersion();
    fields.deviceId = native.DeviceId();
    {
        // Held only while the layers are read, so a concurrent active-colour change cannot alter a
        // key mid-copy; empty cells stay null so each key keeps its column.
        const auto model = native.LockModel();  // clients change active colours
        for (const auto& layer : native.Layers()) {
            std::vector<KeyRow> rows;
            rows.reserve(layer->keys.size());
            for (const auto& row : layer->keys) {
                KeyRow keys;
                keys.reserve(row.size());
                for (const auto& cell : row) {
                    keys.push_back(cell ? KeyOf(*cell) : nullptr);
                }
                rows.push_back(std::move(keys));
            }
            fields.layers.push_back(std::make_shared<Layer>(layer->type, std::move(rows)));
        }
    }
    for (const std::string& path : native.AppPaths()) {
        fields.appPaths.push_back(Utf8ToUtf16(path));  // whole: its zero bytes stay
    }
    return std::make_shared<Keyboard>(std::move(fields), std::move(control));
}

std::unique_ptr<mossfeather::LedAnimation> MakeLedAnimation(std::int32_t animationType,
                                                            std::int32_t animationData) {
    // Only the low byte of animationData is used, so 258 gives a data byte of 2.
    const std::uint8_t data = LowByte(animationData);
    switch (animationType) {
        case 0:
            return std::make_unique<mossfeather::LedAnimationOff>();
        case 1:
            return std::make_unique<mossfeather::LedAnimationSteady>();
        case 2:
            return std::make_unique<mossfeather::LedAnimationBlink>(data);
        case 3:
            return std::make_unique<mossfeather::LedAnimationLike>();
        case 4:
            return std::make_unique<mossfeather::LedAnimationLeaveMeeting>();
        case 5:
            // Tenths of a second on the wire; the product wraps to a byte (26 gives 4).
            return std::make_unique<mossfeather::LedAnimationMomentary>(
                static_cast<std::uint8_t>(data * 10));
        case 6:
            return std::make_unique<mossfeather::LedAnimationError>(data);
        // An unknown type returns null, which SetLed turns into an invalid-argument error.
        default:
            return nullptr;
    }
}

// The function is called on every request, so it may return null until a core exists, and every
// call then does nothing.
NativeKeyboardControl::NativeKeyboardControl(std::function<mossfeather::MossfeatherWindows*()> core)
    : core_(std::move(core)) {}

// Captures the core by reference, so the core must outlive this object.
NativeKeyboardControl::NativeKeyboardControl(mossfeather::MossfeatherWindows& core)
    : core_([&core] { return &core; }) {}

void NativeKeyboardControl::WithKeyboard(const std::string& deviceId,
                                         const std::function<void(mossfeather::Keyboard&)>& work) {
    mossfeather::MossfeatherWindows* core = core_();
    if (!core) {
        return;
    }
    // Held while work runs: a keyboard leaves the list only under the exclusive lock.
    std::shared_lock lock(core->observerLock);
    // The first keyboard with a matching id is used.
    for (mossfeather::Keyboard* keyboard : core->GetKeyboards()) {
        if (keyboard->DeviceId() == deviceId) {
            work(*keyboard);
            return;
        }
    }
    // Never a silent success: the caller (a page racing an unplug) is told.
    throw hresult_error(ERROR_DEVICE_NOT_CONNECTED_,
                        "No keyboard has the id \"" + deviceId + "\".");
}

// Accepts the command and ignores it.
void NativeKeyboardControl::SendDebugCommand(const std::string&) {}

// Only the colour stored in the model changes, under the keyboard's model lock. x picks the column
// and y the row, and each component keeps its low byte, so r = 256 stores 0. An unknown layer type
// or a cell without a key changes nothing.
void NativeKeyboardControl::SetLedActiveColor(const std::string& deviceId, std::int32_t layerType,
                                              std::int32_t x, std::int32_t y, std::int32_t r,
                                              std::int32_t g, std::int32_t b) {
    if (!IsByte(x) || !IsByte(y)) {
        return;
    }
    WithKeyboard(deviceId, [&](mossfeather::Keyboard& keyboard) {
        const auto model = keyboard.LockModel();
        for (const auto& layer : keyboard.Layers()) {
            if (layer->type != layerType) {
                continue;
            }
            // Only the first layer of the type is tried.
            const auto column = static_cast<std::size_t>(x);
            const auto row = static_cast<std::size_t>(y);
            if (row < layer->keys.size() && column < layer->keys[row].size() &&
                layer->keys[row][column]) {
                layer->keys[row][column]->activeColor =
                    mossfeather::Rgb{LowByte(r), LowByte(g), LowByte(b)};
            }
            return;
        }
    });
}

void NativeKeyboardControl::SetLed(const std::string& deviceId, std::int32_t x, std::int32_t y,
                                   std::int32_t r, std::int32_t g, std::int32_t b,
                                   std::int32_t animationType, std::int32_t animationData) {
    // The animation type is checked before the coordinates, so an unknown type throws even when x
    // or y is out of range, and out-of-range coordinates return before the device id is looked up.
    std::unique_ptr<mossfeather::LedAnimation> animation =
        MakeLedAnimation(animationType, animationData);
    if (!animation) {
        throw hresult_error(E_INVALIDARG_, "unknown LED animation type");
    }
    if (!IsByte(x) || !IsByte(y)) {
        return;
    }
    WithKeyboard(deviceId, [&](mossfeather::Keyboard& keyboard) {
        keyboard.SetLed(LowByte(x), LowByte(y), LowByte(r), LowByte(g), LowByte(b),
                        std::move(animation));
    });
}

// Here layer is a layer index, not a type; a negative value becomes a large unsigned index and is
// rejected by the size check.
void NativeKeyboardControl::SimulateKeyPress(const std::string& deviceId, std::int32_t layer,
                                             std::int32_t x, std::int32_t y,
                                             const std::u16string& executablePath) {
    if (!IsByte(x) || !IsByte(y)) {
        return;
    }
    const std::string path = Utf16ToUtf8(executablePath);
    WithKeyboard(deviceId, [&](mossfeather::Keyboard& keyboard) {
        const auto index = static_cast<std::uint32_t>(layer);
        if (index >= keyboard.Layers().size()) {
            return;
        }
        {
            // The path is written under the model lock, which is released before the action runs;
            // LowByte(layer) equals the checked index whenever the keyboard has at most 256
            // layers.
            const auto model = keyboard.LockModel();
            keyboard.Layers()[index]->executablePath = path;
        }
        keyboard.ExecuteKeyAction(LowByte(layer), LowByte(x), LowByte(y));
    });
}

void NativeKeyboardControl::ResetToBootloader(const std::string& deviceId) {
    // An unknown device id throws here like the other calls.
    WithKeyboard(deviceId, [](mossfeather::Keyboard& keyboard) { keyboard.Reset(); });
}

}  // namespace MossfeatherDaemon
