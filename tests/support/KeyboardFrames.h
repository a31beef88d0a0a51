#pragma once

#include <cstdint>
#include <vector>

namespace mossfeather::platform::testing {

// Frames a keyboard sends, for tests that play the keyboard's side.
std::vector<uint8_t> Frame(uint8_t type, const std::vector<uint8_t>& payload);
std::vector<uint8_t> VersionFrame(uint32_t version);
// A configuration record for a two-row keyboard (model 0): layerCount layers without
// keys, currentLayer active, no locale or application paths.
std::vector<uint8_t> ConfigurationRecord(uint8_t layerCount, uint8_t currentLayer);

}  // namespace mossfeather::platform::testing
