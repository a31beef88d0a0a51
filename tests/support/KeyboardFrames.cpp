/*
 * Builds frames and payloads a keyboard sends: a type byte, a little-endian 16-bit payload length,
 * then the payload.
 */
#include "tests/support/KeyboardFrames.h"

namespace mossfeather::platform::testing {

std::vector<uint8_t> Frame(uint8_t type, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame = {type, static_cast<uint8_t>(payload.size() & 0xFF),
                                  static_cast<uint8_t>(payload.size() >> 8)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// Version 0x01020304 becomes payload 04 03 02 01 in a type 0 frame.
std::vector<uint8_t> VersionFrame(uint32_t version) {
    return Frame(0, {static_cast<uint8_t>(version), static_cast<uint8_t>(version >> 8),
                     static_cast<uint8_t>(version >> 16), static_cast<uint8_t>(version >> 24)});
}

std::vector<uint8_t> ConfigurationRecord(uint8_t layerCount, uint8_t currentLayer) {
    // Each layer takes 169 zero bytes, so two layers give a record of 2 + 338 = 340 bytes.
    constexpr std::size_t kLayerRecord = 1 + 2 * 4 * 21;
    std::vector<uint8_t> record = {layerCount, currentLayer};
    record.resize(2 + layerCount * kLayerRecord, 0);
    return record;
}

}  // namespace mossfeather::platform::testing
