/*
 * Builds, once, the table from key action types 0 to 36 to factories. Each call of an entry makes
 * a fresh LED animation for one key press, so no two presses share an animation.
 */
#include "daemon/core/KeyPressAnimationTable.h"

namespace mossfeather {

namespace {

LedAnimationFactory Momentary() {
    return [] { return std::make_unique<LedAnimationMomentary>(232); };
}
LedAnimationFactory Blink() {
    return [] { return std::make_unique<LedAnimationBlink>(50); };
}
LedAnimationFactory Leave() {
    return [] { return std::make_unique<LedAnimationLeaveMeeting>(); };
}
LedAnimationFactory Error() {
    return [] { return std::make_unique<LedAnimationError>(50); };
}

std::vector<LedAnimationFactory> BuildTable() {
    // Most keys flash briefly; a few blink, play the leave animation or show an error.
    std::vector<LedAnimationFactory> table(37, Momentary());
    // These entries replace the default; any index set here must stay below the table's 37
    // entries.
    for (int type : {3, 8, 13, 23}) {
        table[type] = Blink();
    }
    for (int type : {5, 10, 15, 20, 25}) {
        table[type] = Leave();
    }
    table[18] = Error();
    return table;
}

}  // namespace

const std::vector<LedAnimationFactory>& KeyPressAnimationTable() {
    // A function-local static is initialised on the first call only, and the language makes that
    // initialisation thread-safe.
    static const std::vector<LedAnimationFactory> table = BuildTable();
    return table;
}

}  // namespace mossfeather
