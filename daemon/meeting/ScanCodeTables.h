#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "platform/Input.h"

// Scan codes for USB HID keyboard usages, one table per keyboard layout family. Each
// table is indexed by usage and holds a PC/AT set 1 make code: one byte, or 0xE0 in
// the high byte for an extended code; 0 where a usage has no translation.
namespace mossfeather {

using ScanCodeTable = std::array<std::uint32_t, 256>;

enum class KeyboardLayoutFamily { Us, French, German };

// A usage stands for the character its key carries on a US keyboard.
extern const ScanCodeTable UsScanCodeTable;
// AZERTY: the keys that carry A, M, Q, W, Z, ";" and "," sit elsewhere.
extern const ScanCodeTable FrenchScanCodeTable;
// QWERTZ: Y and Z change places.
extern const ScanCodeTable GermanScanCodeTable;

const ScanCodeTable& ScanCodeTableFor(KeyboardLayoutFamily family);

// The stroke that types usage through table; none where no key carries it. A usage whose
// row leaves out the 0xE0 prefix of its make code gets it back as the stroke's extended flag.
std::optional<platform::KeyStroke> UsageStroke(const ScanCodeTable& table, std::uint32_t usage,
                                               bool keyUp = false);

}  // namespace mossfeather
