#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kbemu {

// A layout that cannot be turned into a configuration record; the message names the field.
class LayoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Keyboard models: lumen has two record rows of four keys, grove three.
constexpr int kModelLumen = 0;
constexpr int kModelGrove = 1;

// Layout JSON:
// {
//   "model": "lumen" | "grove",
//   "currentLayer": 0,
//   "layers": [ { "type": 0, "keys": [ {
//       "row": 0, "position": 0,          record row and position 0..3 in it
//       "shape": 0, "slot": 1,            shape 0..3, slot 0..63
//       "action": 0,                      action type byte
//       "icon": {"predefined": 291} | {"custom": 3} | {"value": 12345},  (absent: no icon)
//       "colorA": [r, g, b], "colorB": [r, g, b, low],  (absent: black; low byte optional)
//       "keyCodes": [4, 0, 5]             up to three key codes
//   } ] } ],
//   "tail": { "locale": 7, "appPaths": ["C:\\app", ...] }   optional; up to 8 paths of
//                                                            at most 128 bytes
// }
// Key positions not listed are empty key records (all zero).
int ModelOf(const nlohmann::json& layout);
int RowsOf(int model);

// The configuration record (payload of the GetConfig answer) described by the layout.
std::vector<uint8_t> BuildConfigRecord(const nlohmann::json& layout);

// Reads a layout JSON file; throws LayoutError when it cannot be read or parsed.
nlohmann::json LoadLayout(const std::string& path);

}  // namespace kbemu
