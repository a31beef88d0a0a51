#pragma once

namespace mossfeather::testing {

// A layout file for the kbemu program: a Custom layer whose key at record row 1, position 2
// (slot 3) answers a press of matrix block (column 2, row 1) with a Momentary feedback on
// LED 5, so a key press shows that the link works.
inline constexpr const char* kOneKeyLayoutJson = R"({
  "model": "lumen", "currentLayer": 0,
  "layers": [
    { "type": 0, "keys": [
      { "row": 1, "position": 2, "shape": 0, "slot": 3, "action": 0,
        "colorA": [0, 0, 64], "colorB": [0, 0, 255], "keyCodes": [224, 6] } ] } ]
})";

}  // namespace mossfeather::testing
