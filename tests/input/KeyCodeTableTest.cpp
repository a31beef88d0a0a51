#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include "daemon/meeting/KeyActions.h"
#include "daemon/meeting/ScanCodeTables.h"
#include "platform/KeyCodes.h"

using namespace mossfeather;
using mossfeather::platform::KeyStroke;
using mossfeather::platform::LinuxKeyCode;

namespace {

// What a usage types through a family's table, as SendKeys makes the stroke.
std::uint16_t KeyOf(const ScanCodeTable& table, std::uint32_t usage) {
    const std::uint32_t code = table[usage];
    return LinuxKeyCode(
        {.scanCode = static_cast<std::uint16_t>(code & 0xFF), .extended = (code >> 8) == 0xE0});
}

}  // namespace

TEST(KeyCodeTable, EveryScanCodeOfTheThreeTablesHasAKey) {
    for (const ScanCodeTable* table :
         {&UsScanCodeTable, &FrenchScanCodeTable, &GermanScanCodeTable}) {
        for (std::uint32_t usage = 0; usage < table->size(); ++usage) {
            if ((*table)[usage] != 0) {
                EXPECT_NE(KeyOf(*table, usage), 0)
                    << "usage 0x" << std::hex << usage << " scan code 0x" << (*table)[usage];
            }
        }
    }
}

TEST(KeyCodeTable, KeysOfTheShortcutsAndUserCombinations) {
    struct Case {
        const ScanCodeTable* table;
        std::uint32_t usage;
        std::uint16_t key;
    };
    const Case cases[] = {
        {&UsScanCodeTable, 0xE0, KEY_LEFTCTRL},
        {&UsScanCodeTable, 0xE1, KEY_LEFTSHIFT},
        {&UsScanCodeTable, 0xE2, KEY_LEFTALT},
        {&UsScanCodeTable, 0x04, KEY_A},
        {&UsScanCodeTable, 0x28, KEY_ENTER},
        {&UsScanCodeTable, 0x45, KEY_F12},
        // The navigation keys whose prefix the tables drop type as navigation keys.
        {&UsScanCodeTable, 0x4A, KEY_HOME},
        {&UsScanCodeTable, 0x49, KEY_INSERT},
        {&UsScanCodeTable, 0x52, KEY_UP},
        {&UsScanCodeTable, 0x59, KEY_END},  // keypad 1, as the same scan code
        {&UsScanCodeTable, 0x68, KEY_F13},
        {&UsScanCodeTable, 0x48, KEY_PAUSE},
        // The daemon's own media rows.
        {&UsScanCodeTable, 0xE8, KEY_NEXTSONG},
        {&UsScanCodeTable, 0xE9, KEY_PREVIOUSSONG},
        {&UsScanCodeTable, 0xEA, KEY_STOPCD},
        {&UsScanCodeTable, 0xEB, KEY_PLAYPAUSE},
        {&UsScanCodeTable, 0xEC, KEY_MUTE},
        {&UsScanCodeTable, 0xED, KEY_VOLUMEUP},
        {&UsScanCodeTable, 0xEE, KEY_VOLUMEDOWN},
        // AZERTY and QWERTZ: the key that carries the letter there.
        {&FrenchScanCodeTable, 0x04, KEY_Q},
        {&FrenchScanCodeTable, 0x10, KEY_SEMICOLON},
        {&GermanScanCodeTable, 0x1C, KEY_Z},
        {&GermanScanCodeTable, 0x1D, KEY_Y},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KeyOf(*c.table, c.usage), c.key) << "usage 0x" << std::hex << c.usage;
    }
}
