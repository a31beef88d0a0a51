/*
 * Looks up a command item by id in a tray menu, searching depth-first through submenus.
 */
#include "platform/TrayMenu.h"

namespace mossfeather::platform {

namespace {

const TrayMenuItem* Find(const std::vector<TrayMenuItem>& items, std::uint32_t id) {
    for (const TrayMenuItem& item : items) {
        if (item.kind == TrayMenuItem::Kind::Command && item.id == id) {
            return &item;
        }
        if (item.kind == TrayMenuItem::Kind::Submenu) {
            if (const TrayMenuItem* found = Find(item.items, id)) {
                return found;
            }
        }
    }
    return nullptr;
}

}  // namespace

const TrayMenuItem* TrayMenu::FindCommand(std::uint32_t id) const {
    // Id 0 means no choice, so it never matches; otherwise the first command in item order wins,
    // nested ones included.
    return id == 0 ? nullptr : Find(items, id);
}

}  // namespace mossfeather::platform
