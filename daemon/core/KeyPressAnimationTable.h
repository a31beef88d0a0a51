#pragma once

#include <vector>

#include "daemon/core/LedAnimation.h"

namespace mossfeather {

// The feedback animation of a key press, indexed by the key's action type. Types at or
// beyond its size get no feedback. Built on first use, read-only afterwards.
const std::vector<LedAnimationFactory>& KeyPressAnimationTable();

}  // namespace mossfeather
