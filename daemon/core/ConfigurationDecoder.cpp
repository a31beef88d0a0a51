#include "daemon/core/ConfigurationDecoder.h"

namespace mossfeather {

// PLACEHOLDER until the real record decoder lands: every type-1 frame becomes a
// configuration with no layers, locale "0" and eight empty application paths.
std::unique_ptr<EventGetConfigResponse> DecodeConfiguration(const uint8_t*, uint32_t, int) {
    return std::make_unique<EventGetConfigResponse>(std::vector<std::unique_ptr<LayerConfig>>{},
                                                    uint8_t{0}, "0", std::vector<std::string>(8));
}

}  // namespace mossfeather
