#pragma once

#include <cstdint>
#include <memory>

#include "daemon/core/Event.h"

namespace mossfeather {

// Decodes the payload of a type-1 frame (the configuration record) for a keyboard model.
// Returns null when the record is rejected.
std::unique_ptr<EventGetConfigResponse> DecodeConfiguration(const uint8_t* payload, uint32_t length,
                                                            int model);

}  // namespace mossfeather
