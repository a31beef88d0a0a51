#pragma once

// The messages between the UI host and the bridge: requests, replies, notifications and
// the keyboard snapshot records, with the rules by which their values are read. Both
// programs use these, so the two ends agree key for key and type for type.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/DaemonApi.h"
#include "appservice/ValueSet.h"

namespace mossfeather::bridge {

using platform::PropertyValue;
using platform::Value;
using platform::ValueSet;

// --- reading rules ------------------------------------------------------------------
// A value that is missing, null or boxed as another type counts as missing.

std::u16string ReadString(const ValueSet& message, std::u16string_view key);  // ""
std::int32_t ReadInt32(const ValueSet& message, std::u16string_view key);     // -1
// "cancel": true when missing.
bool ReadBoolean(const ValueSet& message, std::u16string_view key, bool fallback);
std::optional<std::uint32_t> ReadUInt32(const ValueSet& message, std::u16string_view key);
std::optional<std::uint64_t> ReadUInt64(const ValueSet& message, std::u16string_view key);
std::optional<std::uint8_t> ReadUInt8(const ValueSet& message, std::u16string_view key);
std::optional<bool> ReadBoolean(const ValueSet& message, std::u16string_view key);
const ValueSet* ReadValueSet(const ValueSet& message, std::u16string_view key);

// --- names ----------------------------------------------------------------------------

namespace method {
inline constexpr char16_t kSimulateKeyPress[] = u"simulateKeyPress";
inline constexpr char16_t kKeyboards[] = u"keyboards";
inline constexpr char16_t kIsFlashing[] = u"isFlashing";
inline constexpr char16_t kResetFirmwareState[] = u"resetFirmwareState";
inline constexpr char16_t kRecoverDeviceState[] = u"recoverDeviceState";
inline constexpr char16_t kFlashingState[] = u"flashingState";
inline constexpr char16_t kSendDebugCommand[] = u"sendDebugCommand";
inline constexpr char16_t kSetLed[] = u"setLed";
inline constexpr char16_t kSetLedActiveColor[] = u"setLedActiveColor";
inline constexpr char16_t kUpdateDevice[] = u"updateDevice";
inline constexpr char16_t kResetFirmware[] = u"resetFirmware";
inline constexpr char16_t kRecoverDevice[] = u"recoverDevice";
inline constexpr char16_t kSelectFile[] = u"selectFile";
inline constexpr char16_t kFirmwareVersion[] = u"firmwareVersion";
inline constexpr char16_t kResetToBootloader[] = u"resetToBootloader";
inline constexpr char16_t kSetCancelUpdate[] = u"setCancelUpdate";
}  // namespace method

namespace notification {
inline constexpr char16_t kKeyboardsUpdated[] = u"keyboardsUpdated";
inline constexpr char16_t kKeyboardVersionNewer[] = u"keyboardVersionNewer";
inline constexpr char16_t kIsFlashingUpdated[] = u"isFlashingUpdated";
inline constexpr char16_t kResetFirmwareStateUpdated[] = u"resetFirmwareStateUpdated";
inline constexpr char16_t kRecoverDeviceStateUpdated[] = u"recoverDeviceStateUpdated";
inline constexpr char16_t kFlashingStateUpdated[] = u"flashingStateUpdated";
inline constexpr char16_t kExit[] = u"exit";
}  // namespace notification

// --- requests (UI host -> bridge) ---------------------------------------------------------

struct BridgeRequest {
    // Just "method": keyboards, isFlashing, the three states, selectFile.
    static ValueSet Method(std::u16string_view method);
    static ValueSet SimulateKeyPress(std::u16string_view keyboardId,
                                     std::u16string_view executablePath, std::int32_t layer,
                                     std::int32_t x, std::int32_t y);
    // sendDebugCommand, firmwareVersion, resetToBootloader.
    static ValueSet WithKeyboard(std::u16string_view method, std::u16string_view keyboardId);
    static ValueSet SetLed(std::u16string_view keyboardId, std::int32_t x, std::int32_t y,
                           std::int32_t r, std::int32_t g, std::int32_t b,
                           std::int32_t animationType, std::int32_t animationData);
    static ValueSet SetLedActiveColor(std::u16string_view keyboardId, std::int32_t layerType,
                                      std::int32_t x, std::int32_t y, std::int32_t r,
                                      std::int32_t g, std::int32_t b);
    static ValueSet UpdateDevice(std::u16string_view keyboardId, std::u16string_view config);
    static ValueSet ResetFirmware(std::u16string_view keyboardId, std::u16string_view model);
    static ValueSet RecoverDevice(std::u16string_view model);
    static ValueSet SetCancelUpdate(bool cancel);
};

// --- replies (bridge -> UI host) -------------------------------------------------------

struct BridgeReply {
    static ValueSet Empty() { return {}; }
    static ValueSet Result(bool result);
    static ValueSet Result(std::uint32_t result);
    static ValueSet Result(std::u16string result);
    static ValueSet Keyboards(ValueSet keyboardList);
    // A live keyboard call (LED, active colour, key press, debug command, bootloader) whose
    // daemon call failed: "error" holds the reason. A daemon that answers never causes it.
    static ValueSet Failed(std::u16string reason);
};

inline constexpr char16_t kFailedKey[] = u"error";

// --- notifications (bridge -> UI host) --------------------------------------------------

struct BridgeNotification {
    static ValueSet Make(std::u16string_view type);
    static ValueSet KeyboardVersionNewer(std::u16string name);
};

// --- snapshot records -------------------------------------------------------------------

// An array: "count" (UInt32) and the items under "0", "1", ...
ValueSet MakeIndexedValueSet(std::vector<Value> items);
// The items of an array, in order; null when "count" is missing or mistyped, or an item
// key is missing.
std::optional<std::vector<const Value*>> ReadIndexedValueSet(const ValueSet& set);

inline constexpr std::size_t kAppPathCount = 8;

// The snapshot records, built from the daemon's objects. They throw
// std::runtime_error for a snapshot that lacks an object it must have (a null layer or key
// action), so the request fails instead of sending a made-up value.
ValueSet KeyboardList(const std::vector<std::shared_ptr<MossfeatherDaemon::IKeyboard>>& keyboards);
ValueSet KeyboardRecord(MossfeatherDaemon::IKeyboard& keyboard);
ValueSet LayerRecord(MossfeatherDaemon::ILayer& layer);
ValueSet KeyRecord(const MossfeatherDaemon::IKey& key);
ValueSet IconRecord(const MossfeatherDaemon::IMossfeatherIcon& icon);
ValueSet ColorRecord(const MossfeatherDaemon::Color& color);
ValueSet MacroList(const std::vector<std::uint32_t>& macros);
// Always "0" to "7" and no "count"; entries past the end of a shorter list are empty.
ValueSet AppPathList(const std::vector<std::u16string>& appPaths);

}  // namespace mossfeather::bridge
