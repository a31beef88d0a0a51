#pragma once

// The daemon's API on the D-Bus session bus: names, the wire forms of snapshots and the
// mapping of result codes to D-Bus error names. Shared by the daemon's adaptor
// (DaemonBusServer) and the clients' proxy (DaemonBusProxy).
//
// Texts that may hold U+0000 or come from a device or a client travel as arrays: UTF-16
// units ("aq") for API strings, UTF-8 bytes ("ay") for device ids. D-Bus strings cannot
// hold U+0000 or invalid UTF-8.

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/DaemonApi.h"
#include "api/Snapshot.h"

namespace MossfeatherDaemon::dbus {

// --- names ---------------------------------------------------------------------------

inline constexpr char kBusName[] = "MossfeatherDaemon.Daemon";

// The activation object: class lookup, activation and the statics.
inline constexpr char kActivationPath[] = "/MossfeatherDaemon";
inline constexpr char kActivationInterface[] = "MossfeatherDaemon.Activation";
inline constexpr char kStaticsInterface[] = "MossfeatherDaemon.DaemonStatics";

// One object per activation: kDaemonPathPrefix followed by a number.
inline constexpr char kDaemonPathPrefix[] = "/MossfeatherDaemon/Daemon/";
inline constexpr char kDaemonInterface[] = "MossfeatherDaemon.Daemon";

// The live keyboard methods, by device id.
inline constexpr char kKeyboardsPath[] = "/MossfeatherDaemon/Keyboards";
inline constexpr char kKeyboardControlInterface[] = "MossfeatherDaemon.KeyboardControl";

inline constexpr char kErrorPrefix[] = "MossfeatherDaemon.Error.";
inline constexpr char kAccessDeniedError[] = "org.freedesktop.DBus.Error.AccessDenied";
inline constexpr std::int32_t E_ACCESSDENIED_ = static_cast<std::int32_t>(0x80070005);

// --- wire forms ----------------------------------------------------------------------

using Units = std::vector<std::uint16_t>;  // UTF-16 text, "aq"
using Bytes = std::vector<std::uint8_t>;   // UTF-8 bytes, "ay"

using WireIcon = sdbus::Struct<std::int32_t, std::uint64_t>;                              // (it)
using WireAction = sdbus::Struct<std::int32_t, std::vector<std::uint32_t>>;               // (iau)
using WireColor = sdbus::Struct<std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t>;  // ARGB
using WireSize = sdbus::Struct<double, double>;
// Size, icon (none or one), orientation, action (none or one), inactive and active colour.
using WireKey = sdbus::Struct<WireSize, std::vector<WireIcon>, std::int32_t,
                              std::vector<WireAction>, WireColor, WireColor>;
using WireCell = std::vector<WireKey>;  // none: the cell holds no key
using WireRow = std::vector<WireCell>;
using WireLayer = sdbus::Struct<std::int32_t, std::vector<WireRow>>;
// Id, name, model, firmware version, layers, application paths, device id.
using WireKeyboard = sdbus::Struct<Units, Units, std::int32_t, std::int32_t, std::vector<WireLayer>,
                                   std::vector<Units>, Bytes>;

Units ToUnits(std::u16string_view text);
std::u16string FromUnits(const Units& units);
Bytes ToBytes(std::string_view text);
std::string FromBytes(const Bytes& bytes);

// A snapshot by value. The device id is the snapshot's own when it is a Keyboard, else
// the UTF-8 form of its Id.
WireKeyboard ToWire(IKeyboard& keyboard);
// A snapshot whose live methods go to control.
std::shared_ptr<Keyboard> FromWire(const WireKeyboard& wire,
                                   std::shared_ptr<KeyboardControl> control);

// --- errors --------------------------------------------------------------------------

// "MossfeatherDaemon.Error.<name>" for a known code, "...Error.HResult_XXXXXXXX" otherwise.
std::string ErrorNameOf(std::int32_t code);
// The code an error name of ours stands for; none for other names.
std::optional<std::int32_t> CodeOfErrorName(std::string_view name);
sdbus::Error ToBusError(const hresult_error& error);
// The failure a client sees for a D-Bus error: our names give their code back; the bus's
// errors for an absent or unstartable daemon give RPC_S_SERVER_UNAVAILABLE_; an object
// that is gone gives RPC_E_DISCONNECTED_; anything else E_FAIL_.
hresult_error FromBusError(const sdbus::Error& error);

}  // namespace MossfeatherDaemon::dbus
