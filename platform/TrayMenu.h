#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mossfeather::platform {

// One entry of a tray context menu: a command, a separator, or a submenu of entries.
struct TrayMenuItem {
    enum class Kind { Command, Separator, Submenu };

    Kind kind = Kind::Command;
    // Command id returned when the item is chosen (commands only; 0 for the others).
    std::uint32_t id = 0;
    std::string text;
    bool radioCheck = false;  // drawn as a radio item
    bool checked = false;
    bool disabled = false;
    // What the menu's owner keeps with a command, read back when it is chosen.
    std::string dataKey;
    std::int64_t dataValue = 0;
    std::vector<TrayMenuItem> items;  // submenus only

    bool operator==(const TrayMenuItem&) const = default;
};

struct TrayMenu {
    std::vector<TrayMenuItem> items;

    // The command item with this id, searched through the submenus; null when none.
    const TrayMenuItem* FindCommand(std::uint32_t id) const;
    bool operator==(const TrayMenu&) const = default;
};

}  // namespace mossfeather::platform
