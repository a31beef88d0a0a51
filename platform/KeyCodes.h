#pragma once

#include <cstdint>

#include "platform/Input.h"

namespace mossfeather::platform {

// The Linux input key code (linux/input-event-codes.h) that types a stroke; 0 when no key
// does. Set 1 scan codes up to F12 are Linux key codes already, keypad included; with the
// 0xE0 prefix (extended) they are the navigation block, the right-hand modifiers, Print
// Screen and the media keys. The keys above F12 and the few virtual keys the daemon sends
// go through tables of their own.
std::uint16_t LinuxKeyCode(const KeyStroke& stroke);

}  // namespace mossfeather::platform
